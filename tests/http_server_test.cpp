#include "http_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "app.h"
#include "errors.h"
#include "support.h"

using namespace vardeen;
using testing_support::TempDir;
using testing_support::write_file;

namespace {

// A blocking loopback client that speaks raw bytes, optionally from another
// loopback source address.
class Client {
 public:
  explicit Client(uint16_t port, const char* source = nullptr) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (source) {
      sockaddr_in src{};
      src.sin_family = AF_INET;
      inet_pton(AF_INET, source, &src.sin_addr);
      EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&src), sizeof src), 0);
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    timeval tv{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~Client() { close(); }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  void send(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      ASSERT_GT(n, 0);
      data.remove_prefix(size_t(n));
    }
  }
  // Reads one answer: its head, then Content-Length bytes of body (none
  // when `head_only`, as for HEAD). Empty status when the connection ended.
  struct Answer {
    int status = 0;
    std::string head;
    std::string body;
    std::string header(const std::string& name) const {
      std::string lname = name + ": ";
      auto pos = head.find("\r\n" + lname);
      if (pos == std::string::npos) return "<none>";
      pos += 2 + lname.size();
      return head.substr(pos, head.find("\r\n", pos) - pos);
    }
  };
  Answer read_answer(bool head_only = false) {
    Answer a;
    size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos)
      if (!fill()) return a;
    a.head = buf_.substr(0, end + 2);
    buf_.erase(0, end + 4);
    a.status = std::stoi(a.head.substr(9, 3));
    std::string cl = a.header("Content-Length");
    size_t len = head_only || cl == "<none>" ? 0 : std::stoul(cl);
    while (buf_.size() < len)
      if (!fill()) break;
    a.body = buf_.substr(0, std::min(len, buf_.size()));
    buf_.erase(0, a.body.size());
    return a;
  }
  // True when the server has closed the connection (reads EOF).
  bool closed_by_peer() {
    while (fill()) {
    }
    return eof_;
  }
  Answer request(const std::string& method, const std::string& target, const std::string& extra = "",
                 const std::string& body = "") {
    send(method + " " + target + " HTTP/1.1\r\nHost: x\r\n" + extra + "\r\n" + body);
    return read_answer(method == "HEAD");
  }

  bool read_some() { return fill(); }

 private:
  bool fill() {
    char tmp[65536];
    ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n <= 0) {
      eof_ = n == 0;
      return false;
    }
    buf_.append(tmp, size_t(n));
    return true;
  }
  int fd_ = -1;
  std::string buf_;
  bool eof_ = false;
};

std::string pattern(uint64_t start, uint64_t len) {
  std::string s(len, '\0');
  for (uint64_t i = 0; i < len; ++i) s[i] = char('a' + (start + i) % 26);
  return s;
}

// A server with its own data directory and test routes on the public paths.
class HttpServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    write_file(web_ / "index.html", "<p>hej</p>");
    write_file(web_ / "app.js", "let x = 1;");
    write_file(web_ / "logo.png", "\x89PNG");
    write_file(web_ / "sub" / "side.css", "p{}");
    write_file(outside_ / "secret.txt", "secret");
    std::filesystem::create_directory_symlink(outside_.path(), web_ / "link");
    set_web_dir(web_.path());
    file_ = data_ / "file.bin";
    write_file(file_, pattern(0, 3 * CHUNK + 17));
    Args args;
    args.data = data_.path();
    app_ = std::make_unique<App>(args, ServiceFactory{});
    server_ = std::make_unique<HttpServer>(app_.get(), 0, [this](Handler& h) { route(h); });
    thread_ = std::thread([this] { server_->serve_forever(); });
  }
  void TearDown() override {
    server_->shutdown();
    thread_.join();
    server_->close();
    set_web_dir({});
  }

  void route(Handler& h) {
    std::string p = h.path;
    if (p == "/bin/r100") {
      return h._ranged(
          100, [](uint64_t s, uint64_t n, const Handler::Sink& sink) { sink(pattern(s, n)); },
          "application/x-test");
    }
    if (p == "/bin/empty") {
      return h._ranged(
          0, [](uint64_t, uint64_t, const Handler::Sink&) { ADD_FAILURE() << "reader asked"; },
          "application/octet-stream");
    }
    if (p == "/bin/file")
      return h._ranged(std::filesystem::file_size(file_), Handler::_file_reader(file_), "x/y");
    if (p == "/bin/big") {
      // 256 MiB made up on the fly: more than any socket buffer holds.
      return h._ranged(
          256ull << 20,
          [](uint64_t s, uint64_t n, const Handler::Sink& sink) {
            std::string piece = pattern(0, CHUNK);
            for (uint64_t done = 0; done < n; done += CHUNK)
              sink(std::string_view(piece).substr(0, std::min<uint64_t>(CHUNK, n - done)));
            (void)s;
          },
          "application/octet-stream");
    }
    if (p == "/bin/short") {
      return h._ranged(
          100, [](uint64_t s, uint64_t, const Handler::Sink& sink) { sink(pattern(s, 50)); }, "x/y");
    }
    if (p == "/bin/throw") throw Error("kaboom æ");
    if (p == "/bin/throw-late") {
      return h._ranged(
          100,
          [](uint64_t, uint64_t, const Handler::Sink& sink) {
            sink("abc");
            throw IoError("læsefejl");
          },
          "x/y");
    }
    if (p == "/bin/json") return h._json(Json{{"got", h._body_json()}});
    if (p == "/bin/query") {
      Json q = Json::object();
      for (auto& [k, v] : h.query) q[k] = v;
      return h._json(Json{{"path", h.path}, {"query", q}});
    }
    if (p == "/bin/client") return h._json(Json{{"local", h._local()}, {"client", h.client_address}});
    h._send(404, "Ikke fundet");
  }

  uint16_t port() const { return server_->port(); }
  size_t error_lines_since(int64_t id) {
    size_t n = 0;
    for (auto& e : events_since(id))
      if (e.src == "HTTP") ++n;
    return n;
  }
  int64_t last_event() {
    auto ev = events_since(0);
    return ev.empty() ? 0 : ev.back().id;
  }

  TempDir data_, web_, outside_;
  std::filesystem::path file_;
  std::unique_ptr<App> app_;
  std::unique_ptr<HttpServer> server_;
  std::thread thread_;
};

struct RangeCase {
  const char* range;  // nullptr: no header
  int status;
  const char* content_range;
  uint64_t length;
  uint64_t first;
};

const RangeCase RANGE_CASES[] = {
    {nullptr, 200, "<none>", 100, 0},
    {"bytes=0-", 206, "bytes 0-99/100", 100, 0},
    {"bytes=0-0", 206, "bytes 0-0/100", 1, 0},
    {"bytes=10-19", 206, "bytes 10-19/100", 10, 10},
    {"bytes=50-1000", 206, "bytes 50-99/100", 50, 50},
    {"bytes=-30", 206, "bytes 70-99/100", 30, 70},
    {"bytes=-1000", 206, "bytes 0-99/100", 100, 0},
    {"bytes=-0", 416, "bytes */100", 0, 0},
    {"bytes=100-", 416, "bytes */100", 0, 0},
    {"bytes=20-10", 416, "bytes */100", 0, 0},
    {"bytes=-", 200, "<none>", 100, 0},
    {"bytes=0-9,20-29", 200, "<none>", 100, 0},
    {"Bytes=0-9", 200, "<none>", 100, 0},
    {" bytes=5-6 ", 206, "bytes 5-6/100", 2, 5},
    {"bytes=99999999999999999999999-", 416, "bytes */100", 0, 0},
    {"bytes=0-99999999999999999999999", 206, "bytes 0-99/100", 100, 0},
    {"items=0-5", 200, "<none>", 100, 0},
};

}  // namespace

TEST_F(HttpServerTest, RangeTable) {
  Client c(port());
  for (const auto& rc : RANGE_CASES) {
    SCOPED_TRACE(rc.range ? rc.range : "(none)");
    auto a = c.request("GET", "/bin/r100", rc.range ? std::string("Range: ") + rc.range + "\r\n" : "");
    EXPECT_EQ(a.status, rc.status);
    EXPECT_EQ(a.header("Content-Range"), rc.content_range);
    EXPECT_EQ(a.header("Content-Length"), std::to_string(rc.length));
    EXPECT_EQ(a.body, rc.status == 416 ? "" : pattern(rc.first, rc.length));
    if (rc.status != 416) {
      EXPECT_EQ(a.header("Accept-Ranges"), "bytes");
      EXPECT_EQ(a.header("Cache-Control"), "<none>");
      EXPECT_EQ(a.header("Content-Type"), "application/x-test");
    }
  }
}

TEST_F(HttpServerTest, RangeTableThroughCurl) {
  ASSERT_TRUE(testing_support::have_tool("curl")) << "curl";
  for (const auto& rc : RANGE_CASES) {
    SCOPED_TRACE(rc.range ? rc.range : "(none)");
    std::vector<std::string> argv = {"curl", "-s", "-D", "-", "--max-time", "10"};
    if (rc.range) argv.insert(argv.end(), {"-H", std::string("Range: ") + rc.range});
    argv.push_back("http://127.0.0.1:" + std::to_string(port()) + "/bin/r100");
    auto r = testing_support::run(argv);
    ASSERT_EQ(r.status, 0) << r.err;
    auto sep = r.out.find("\r\n\r\n");
    ASSERT_NE(sep, std::string::npos);
    EXPECT_EQ(r.out.substr(9, 3), std::to_string(rc.status));
    EXPECT_EQ(r.out.substr(sep + 4), rc.status == 416 ? "" : pattern(rc.first, rc.length));
    if (rc.status == 206 || rc.status == 416) {
      EXPECT_NE(r.out.find(std::string("Content-Range: ") + rc.content_range + "\r\n"), std::string::npos);
    }
  }
}

TEST_F(HttpServerTest, EmptyResourceNeverAsksTheReader) {
  Client c(port());
  auto a = c.request("GET", "/bin/empty");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.header("Content-Length"), "0");
  for (const char* r : {"bytes=0-", "bytes=-5"}) {
    auto b = c.request("GET", "/bin/empty", std::string("Range: ") + r + "\r\n");
    EXPECT_EQ(b.status, 416) << r;
    EXPECT_EQ(b.header("Content-Range"), "bytes */0") << r;
  }
}

TEST_F(HttpServerTest, FileReaderStreamsAcrossChunks) {
  Client c(port());
  uint64_t size = 3 * CHUNK + 17;
  auto whole = c.request("GET", "/bin/file");
  EXPECT_EQ(whole.body, pattern(0, size));
  // A range that starts inside one chunk and ends inside another.
  auto part =
      c.request("GET", "/bin/file",
                "Range: bytes=" + std::to_string(CHUNK - 5) + "-" + std::to_string(2 * CHUNK + 5) + "\r\n");
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, pattern(CHUNK - 5, CHUNK + 11));
}

TEST_F(HttpServerTest, ShortResourceClosesTheConnection) {
  Client c(port());
  c.send("GET /bin/short HTTP/1.1\r\nHost: x\r\n\r\n");
  auto a = c.read_answer();
  EXPECT_EQ(a.header("Content-Length"), "100");
  EXPECT_EQ(a.body, pattern(0, 50));
  EXPECT_TRUE(c.closed_by_peer());
}

TEST_F(HttpServerTest, EveryAnswerCarriesServerAndDate) {
  Client c(port());
  for (const char* target : {"/", "/bin/r100", "/nothing", "/api/x", "/bin/throw"}) {
    SCOPED_TRACE(target);
    auto a = c.request("GET", target);
    EXPECT_EQ(a.header("Server").rfind("Vardeen", 0), 0u);
    EXPECT_TRUE(a.header("Date").ends_with(" GMT"));
    EXPECT_NE(a.header("Content-Length"), "<none>");
  }
}

TEST_F(HttpServerTest, HeadMatchesGetWithoutBody) {
  for (const char* target : {"/", "/bin/r100", "/nothing", "/bin/throw"}) {
    SCOPED_TRACE(target);
    Client c(port());
    auto get = c.request("GET", target);
    auto head = c.request("HEAD", target);
    EXPECT_EQ(head.status, get.status);
    EXPECT_EQ(head.header("Content-Length"), std::to_string(get.body.size()));
    EXPECT_EQ(head.header("Content-Type"), get.header("Content-Type"));
    EXPECT_TRUE(head.body.empty());
    // The connection is still in step: a further request works.
    EXPECT_EQ(c.request("GET", "/bin/r100").status, 200);
  }
}

TEST_F(HttpServerTest, OtherMethodsGet501) {
  for (const char* m : {"OPTIONS", "PATCH", "TRACE", "BREW"}) {
    SCOPED_TRACE(m);
    Client c(port());
    auto a = c.request(m, "/");
    EXPECT_EQ(a.status, 501);
  }
}

TEST_F(HttpServerTest, ExpectContinueGetsInterimAnswerFirst) {
  Client c(port());
  std::string body = "{\"a\": 1}";
  c.send("POST /bin/json HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n");
  auto interim = c.read_answer();
  EXPECT_EQ(interim.status, 100);
  c.send(body);
  auto a = c.read_answer();
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "{\"got\": {\"a\": 1}}");
}

TEST_F(HttpServerTest, JsonBodyLimit) {
  Client c(port());
  // Exactly the limit: a JSON text padded with spaces is read whole.
  std::string body = "\"x\"" + std::string(JSON_BODY_LIMIT - 3, ' ');
  auto ok = c.request("POST", "/bin/json", "Content-Length: " + std::to_string(body.size()) + "\r\n", body);
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "{\"got\": \"x\"}");
  Client d(port());
  auto big =
      d.request("POST", "/bin/json", "Content-Length: " + std::to_string(JSON_BODY_LIMIT + 1) + "\r\n");
  EXPECT_EQ(big.status, 500);
  EXPECT_EQ(big.body, "{\"error\": \"for stor forespørgsel\"}");
  EXPECT_EQ(big.header("Content-Type"), "application/json; charset=utf-8");
}

TEST_F(HttpServerTest, JsonBodyEdgeCases) {
  struct Case {
    std::string body;
    int status;
    std::string answer;
  };
  const Case cases[] = {
      {"", 200, "{\"got\": {}}"},
      {"[1,2]", 200, "{\"got\": [1, 2]}"},
      {"{\"navn\":\"Søren\"}", 200, "{\"got\": {\"navn\": \"Søren\"}}"},
      {"{bad", 500, ""},
      {std::string(100, '[') + std::string(100, ']'), 500, ""},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.body);
    Client c(port());
    auto a =
        c.request("POST", "/bin/json", "Content-Length: " + std::to_string(cs.body.size()) + "\r\n", cs.body);
    EXPECT_EQ(a.status, cs.status);
    if (!cs.answer.empty()) {
      EXPECT_EQ(a.body, cs.answer);
    }
    EXPECT_EQ(a.header("Content-Type"), "application/json; charset=utf-8");
  }
}

TEST_F(HttpServerTest, BadContentLengthIsRefusedAndClosed) {
  for (const char* cl : {"-1", "abc", "1x", "99999999999999999999999"}) {
    SCOPED_TRACE(cl);
    Client c(port());
    c.send(std::string("POST /bin/json HTTP/1.1\r\nHost: x\r\nContent-Length: ") + cl + "\r\n\r\n");
    auto a = c.read_answer();
    EXPECT_EQ(a.status, 400);
    EXPECT_TRUE(c.closed_by_peer());
  }
}

TEST_F(HttpServerTest, MalformedRequestsNeverHurtTheServer) {
  const std::string cases[] = {
      "GARBAGE\r\n\r\n",
      "GET / HTTP/9.9\r\n\r\n",
      "GET /\r\n\r\n",
      "GET / HTTP/1.1\r\nNo colon here\r\n\r\n",
      "GET / HTTP/1.1\r\nHost: x\r\nX: " + std::string(100000, 'a') + "\r\n\r\n",
      "GET * HTTP/1.1\r\nHost: x\r\n\r\n",
      std::string("\0\1\2\3\r\n\r\n", 8),
  };
  for (const auto& req : cases) {
    SCOPED_TRACE(req.substr(0, 40));
    Client c(port());
    c.send(req);
    c.read_answer();
    EXPECT_TRUE(c.closed_by_peer());
  }
  Client ok(port());
  EXPECT_EQ(ok.request("GET", "/").status, 200);
}

TEST_F(HttpServerTest, RequestSplitAtEveryByteGivesTheSameAnswer) {
  std::string req = "GET /bin/query?a=1&b=x+y HTTP/1.1\r\nHost: x\r\nRange: bytes=0-1\r\n\r\n";
  for (size_t cut = 1; cut < req.size(); ++cut) {
    SCOPED_TRACE(cut);
    Client c(port());
    c.send(req.substr(0, cut));
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    c.send(req.substr(cut));
    auto a = c.read_answer();
    ASSERT_EQ(a.status, 200);
    ASSERT_EQ(a.body, "{\"path\": \"/bin/query\", \"query\": {\"a\": \"1\", \"b\": \"x y\"}}");
  }
}

TEST_F(HttpServerTest, PipelinedAndKeptAliveRequests) {
  Client c(port());
  c.send("GET /bin/r100 HTTP/1.1\r\nHost: x\r\n\r\nGET /nothing HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(c.read_answer().status, 200);
  EXPECT_EQ(c.read_answer().status, 404);
  // A body the route never read is skipped, the next request still parses.
  c.send(
      "POST /nothing HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhelloGET /bin/r100 HTTP/1.1\r\nHost: "
      "x\r\n\r\n");
  EXPECT_EQ(c.read_answer().status, 404);
  EXPECT_EQ(c.read_answer().status, 200);
  auto last = c.request("GET", "/bin/r100", "Connection: close\r\n");
  EXPECT_EQ(last.status, 200);
  EXPECT_TRUE(c.closed_by_peer());
}

TEST_F(HttpServerTest, Http10ClosesUnlessKeepAlive) {
  Client c(port());
  c.send("GET /bin/r100 HTTP/1.0\r\n\r\n");
  EXPECT_EQ(c.read_answer().status, 200);
  EXPECT_TRUE(c.closed_by_peer());
}

TEST_F(HttpServerTest, ErrorRuleLogsAndAnswers500) {
  int64_t mark = last_event();
  Client c(port());
  auto a = c.request("GET", "/bin/throw?x=1");
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.body, "{\"error\": \"kaboom æ\"}");
  auto ev = events_since(mark);
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].src, "HTTP");
  EXPECT_EQ(ev[0].msg, "fejl i GET /bin/throw: kaboom æ");
  // The connection stays usable.
  EXPECT_EQ(c.request("GET", "/bin/r100").status, 200);
}

TEST_F(HttpServerTest, FailureAfterHeadersClosesInsteadOfSecondAnswer) {
  int64_t mark = last_event();
  Client c(port());
  c.send("GET /bin/throw-late HTTP/1.1\r\nHost: x\r\n\r\n");
  auto a = c.read_answer();
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "abc");
  EXPECT_TRUE(c.closed_by_peer());
  EXPECT_EQ(error_lines_since(mark), 1u);
}

TEST_F(HttpServerTest, BrokenConnectionIsSilent) {
  int64_t mark = last_event();
  {
    Client c(port());
    c.send("GET /bin/big HTTP/1.1\r\nHost: x\r\n\r\n");
    // Take the first bytes of the stream, then vanish mid-answer.
    ASSERT_TRUE(c.read_some());
  }
  // Give the connection thread time to hit the broken pipe.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(error_lines_since(mark), 0u);
  Client again(port());
  EXPECT_EQ(again.request("GET", "/bin/r100").status, 200);
}

TEST_F(HttpServerTest, PathAndQueryDecoding) {
  struct Case {
    const char* target;
    const char* json;
  };
  const Case cases[] = {
      {"/bin/query", "{\"path\": \"/bin/query\", \"query\": {}}"},
      {"/bin/query?a=1&a=2&b=&c&d=%C3%A6+%2B",
       "{\"path\": \"/bin/query\", \"query\": {\"a\": \"1\", \"d\": \"æ +\"}}"},
      {"/bin/query?x=%ff#frag", "{\"path\": \"/bin/query\", \"query\": {\"x\": \"\xEF\xBF\xBD\"}}"},
      {"/bin/%71uery?k=v=w", "{\"path\": \"/bin/query\", \"query\": {\"k\": \"v=w\"}}"},
  };
  Client c(port());
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.target);
    auto a = c.request("GET", cs.target);
    EXPECT_EQ(a.body, cs.json);
  }
  EXPECT_EQ(decode_path("/a+b%20c%zz%e6"), "/a+b c%zz\xEF\xBF\xBD");
}

TEST_F(HttpServerTest, AccessControl) {
  struct Case {
    const char* source;
    bool web_remote;
    const char* password;
    const char* auth;  // Authorization header or nullptr
    int status;        // 404 means let through (no API call is known)
  };
  // "user:hemmelig" and "x:forkert" in Base64.
  const Case cases[] = {
      {"127.0.0.1", false, "hemmelig", nullptr, 404},
      {"127.0.0.2", false, "", nullptr, 403},
      {"127.0.0.2", false, "hemmelig", "Basic dXNlcjpoZW1tZWxpZw==", 403},
      {"127.0.0.2", true, "", nullptr, 404},
      {"127.0.0.2", true, "hemmelig", nullptr, 401},
      {"127.0.0.2", true, "hemmelig", "Basic dXNlcjpoZW1tZWxpZw==", 404},
      {"127.0.0.2", true, "hemmelig", "Basic OmhlbW1lbGln", 404},
      {"127.0.0.2", true, "hemmelig", "basic dXNlcjpoZW1tZWxpZw==", 401},
      {"127.0.0.2", true, "hemmelig", "Basic eDpmb3JrZXJ0", 401},
      {"127.0.0.2", true, "hemmelig", "Basic !!!", 401},
      {"127.0.0.2", true, "hemmelig", "Basic aGVtbWVsaWc=", 401},
      {"127.0.0.2", true, "hemmelig", "Basic dXNlcjpoZW1tZWxpZw", 401},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(std::string(cs.source) + " remote=" + (cs.web_remote ? "on" : "off") + " pw=" + cs.password +
                 " auth=" + (cs.auth ? cs.auth : "-"));
    app_->cfg.update({{"web_remote", cs.web_remote}, {"admin_password", cs.password}});
    Client c(port(), cs.source);
    auto a = c.request("GET", "/api/state", cs.auth ? std::string("Authorization: ") + cs.auth + "\r\n" : "");
    EXPECT_EQ(a.status, cs.status);
    if (cs.status == 403) {
      EXPECT_EQ(a.header("Content-Type"), "text/html; charset=utf-8");
      EXPECT_NE(a.body.find("Webadgang er slået fra."), std::string::npos);
    }
    if (cs.status == 401) {
      EXPECT_EQ(a.body, "Adgangskode påkrævet");
      EXPECT_EQ(a.header("WWW-Authenticate"), "Basic realm=\"Vardeen\"");
    }
    if (cs.status == 404) {
      EXPECT_EQ(a.body, "{\"error\": \"Ukendt API-kald\"}");
    }
  }
}

TEST_F(HttpServerTest, PublicPathsNeedNoAccess) {
  app_->cfg.update({{"web_remote", false}, {"admin_password", "hemmelig"}});
  Client c(port(), "127.0.0.2");
  auto a = c.request("GET", "/bin/client");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "{\"local\": false, \"client\": \"127.0.0.2\"}");
  Client local(port());
  EXPECT_EQ(local.request("GET", "/bin/client").body, "{\"local\": true, \"client\": \"127.0.0.1\"}");
}

TEST_F(HttpServerTest, StaticFilesStayInsideTheWebDirectory) {
  struct Case {
    const char* target;
    int status;
    const char* ctype;
  };
  const Case cases[] = {
      {"/", 200, "text/html; charset=utf-8"},
      {"/index.html", 200, "text/html; charset=utf-8"},
      {"/static/index.html", 200, "text/html; charset=utf-8"},
      {"/static/app.js", 200, "text/javascript; charset=utf-8"},
      {"/static/logo.png", 200, "image/png"},
      {"/static/sub/side.css", 200, "text/css; charset=utf-8"},
      {"/static/sub/../index.html", 200, "text/html; charset=utf-8"},
      {"/static/../config.json", 404, nullptr},
      {"/static/%2e%2e/config.json", 404, nullptr},
      {"/static/%2E%2E%2Fconfig.json", 404, nullptr},
      {"/static//etc/passwd", 404, nullptr},
      {"/static/link/secret.txt", 404, nullptr},
      {"/static/sub", 404, nullptr},
      {"/static/", 404, nullptr},
      {"/static/missing.js", 404, nullptr},
      {"/other", 404, nullptr},
  };
  Client c(port());
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.target);
    auto a = c.request("GET", cs.target);
    EXPECT_EQ(a.status, cs.status);
    if (cs.ctype) {
      EXPECT_EQ(a.header("Content-Type"), cs.ctype);
      EXPECT_EQ(a.header("Cache-Control"), "no-store");
    } else {
      EXPECT_EQ(a.body, "Ikke fundet");
    }
  }
  EXPECT_EQ(c.request("GET", "/").body, "<p>hej</p>");
}

TEST(HttpServer, PortInUseOrOutOfRangeFails) {
  TempDir d;
  Args args;
  args.data = d.path();
  App app(args, ServiceFactory{});
  HttpServer first(&app, 0);
  EXPECT_THROW(HttpServer(&app, first.port()), Error);
  EXPECT_THROW(HttpServer(&app, 70000), Error);
  EXPECT_THROW(HttpServer(&app, -1), Error);
}

TEST(HttpJson, PythonStyleSeparatorsAndText) {
  struct Case {
    Json value;
    const char* text;
  };
  const Case cases[] = {
      {Json::object(), "{}"},
      {Json{{"a", 1}, {"b", Json::array({true, nullptr, 2.5})}}, "{\"a\": 1, \"b\": [true, null, 2.5]}"},
      {Json{{"æ", "ø – å"}}, "{\"æ\": \"ø – å\"}"},
      {Json{{"q", "\"\\\n\t\x01"}}, "{\"q\": \"\\\"\\\\\\n\\t\\u0001\"}"},
      {Json::array({Json::array(), Json::object()}), "[[], {}]"},
  };
  for (const auto& cs : cases) EXPECT_EQ(json_text(cs.value), cs.text);
}
