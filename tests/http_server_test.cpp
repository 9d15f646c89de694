#include "http_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "app.h"
#include "entry.h"
#include "errors.h"
#include "http_client.h"
#include "image.h"
#include "log.h"
#include "platform/net.h"
#include "support.h"

using namespace vardeen;
using testing_support::Client;
using testing_support::TempDir;
using testing_support::write_file;

namespace {

// Cuts a span out of an endless a-to-z sequence, so the expected bytes follow from the offset
// alone: pattern(25, 3) is "zab". A body read from the wrong place differs unless it is off by a
// multiple of 26.
std::string pattern(uint64_t start, uint64_t len) {
  std::string s(len, '\0');
  for (uint64_t i = 0; i < len; ++i) s[i] = char('a' + (start + i) % 26);
  return s;
}

// A server with its own data directory and rows of its own: test routes on
// public paths (no access control) and under /api/ (behind it), in the real
// front door.
class HttpServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    write_file(web_ / "index.html", "<p>hej</p>");
    write_file(web_ / "app.js", "let x = 1;");
    write_file(web_ / "logo.png", "\x89PNG");
    write_file(web_ / "sub" / "side.css", "p{}");
    write_file(outside_ / "secret.txt", "secret");
    // The link lies inside the web directory but leads out of it, so a check of the spelled path
    // alone would let secret.txt through.
    std::filesystem::create_directory_symlink(outside_.path(), web_ / "link");
    set_web_dir(web_.path());
    file_ = data_ / "file.bin";
    // Three whole chunks and 17 bytes, so reading in steps of CHUNK ends with a partial piece.
    write_file(file_, pattern(0, 3 * CHUNK + 17));
    image_file_ = data_ / "image.bin";
    write_file(image_file_, pattern(0, 300000));
    Args args;
    args.data = data_.path();
    app_ = std::make_unique<App>(args, ServiceFactory{});
    // The test rows go in front of the program's API rows. Rows are tried in order, so a test path
    // is met before a program row that might match it too.
    RouteTable api = api_rows();
    for (auto& row : api_routes()) api.push_back(std::move(row));
    start(route_table(boot_rows(), std::move(api)));
  }
  // The server stops before the web directory is reset, so no request is running while it changes.
  // set_web_dir is not tied to the App, so the setting would otherwise outlast this test.
  void TearDown() override {
    stop();
    set_web_dir({});
  }

  // Port 0 lets the system pick a free port, which port() reads back. An earlier server must have
  // been stopped first: assigning to a std::thread that is still joinable terminates the process.
  void start(RouteTable routes, HttpLimits limits = {}) {
    server_ = std::make_unique<HttpServer>(*app_, 0, std::move(routes), limits);
    thread_ = std::thread([this] { server_->serve_forever(); });
  }
  // Does nothing when no server is left, so TearDown also works after a test that has destroyed
  // its own. The order is fixed: shutdown makes serve_forever return, join waits for that, and
  // only then may the server go, because the thread still uses it. A test that resets server_
  // itself must have joined thread_ before.
  void stop() {
    if (!server_) return;
    server_->shutdown();
    thread_.join();
    server_.reset();
  }

  RouteTable boot_rows() {
    auto row = [](std::string path, RouteFn fn) {
      return Route{std::move(path), Match::exact, method::GET_HEAD, std::move(fn)};
    };
    return {
        row("/bin/r100",
            [](Handler& h, App&) {
              h._ranged(
                  100,
                  [](uint64_t s, uint64_t n, const PieceSink& sink) {
                    std::string p = pattern(s, n);
                    sink(Piece::of_bytes(p));
                  },
                  "application/x-test");
            }),
        row("/bin/empty",
            [](Handler& h, App&) {
              h._ranged(
                  0, [](uint64_t, uint64_t, const PieceSink&) { ADD_FAILURE() << "reader asked"; },
                  "application/octet-stream");
            }),
        row("/bin/file",
            [this](Handler& h, App&) {
              h._ranged(std::filesystem::file_size(file_), Handler::_file_reader(file_), "x/y");
            }),
        row("/bin/big",
            [](Handler& h, App&) {
              // 256 MiB made up on the fly: more than any socket buffer holds.
              h._ranged(
                  256ull << 20,
                  [](uint64_t, uint64_t n, const PieceSink& sink) {
                    std::string piece = pattern(0, CHUNK);
                    for (uint64_t done = 0; done < n; done += CHUNK)
                      sink(Piece::of_bytes(
                          std::string_view(piece).substr(0, std::min<uint64_t>(CHUNK, n - done))));
                  },
                  "application/octet-stream");
            }),
        row("/bin/short",
            [](Handler& h, App&) {
              h._ranged(
                  100,
                  [](uint64_t s, uint64_t, const PieceSink& sink) {
                    std::string p = pattern(s, 50);
                    sink(Piece::of_bytes(p));
                  },
                  "x/y");
            }),
        // Announces more than its file holds: the file piece comes back short.
        row("/bin/short-file",
            [this](Handler& h, App&) {
              h._ranged(
                  1000,
                  [this](uint64_t, uint64_t, const PieceSink& sink) {
                    File f(file_);
                    sink(Piece::of_file(f, 3 * CHUNK + 17 - 100, 1000));
                    ADD_FAILURE() << "the stream went on after its file ended";
                  },
                  "x/y");
            }),
        // Stored bytes, a zero run larger than any send buffer, and inline
        // bytes, as an image's reader hands them over.
        row("/bin/image",
            [this](Handler& h, App&) {
              auto img =
                  std::make_shared<IsoImage>(image_file_.string(), std::make_unique<Entry>("", true), "UDF");
              auto e = std::make_shared<Entry>("f", false, IMAGE_ENTRY_SIZE);
              e->extents = {{1000, 100000}, {Extent::NO_OFFSET, 150000}, {200000, 50000}};
              h._ranged(
                  e->size,
                  [img, e](uint64_t s, uint64_t n, const PieceSink& sink) {
                    img->iter_range(*e, s, n, 65536).for_each(sink);
                  },
                  "application/octet-stream");
            }),
        row("/bin/throw", [](Handler&, App&) { throw Error("kaboom æ"); }),
        row("/bin/throw-odd", [](Handler&, App&) { throw 42; }),
        // The JSON library's own failures: English texts that quote the data.
        row("/bin/throw-json",
            [](Handler&, App&) {
              [[maybe_unused]] int n = Json{{"a", "Sup3rS3cret"}}["a"].get<int>();
            }),
        row("/bin/throw-json-parse",
            [](Handler&, App&) {
              [[maybe_unused]] Json j = Json::parse("{\"admin_password\": \"Sup3rS3cret");
            }),
        row("/bin/throw-early",
            [](Handler& h, App&) {
              h._ranged(
                  100, [](uint64_t, uint64_t, const PieceSink&) { throw IoError("kan ikke åbne"); }, "x/y");
            }),
        row("/bin/throw-late",
            [](Handler& h, App&) {
              h._ranged(
                  100,
                  [](uint64_t, uint64_t, const PieceSink& sink) {
                    sink(Piece::of_bytes("abc"));
                    throw IoError("læsefejl");
                  },
                  "x/y");
            }),
        row("/bin/query",
            [](Handler& h, App&) {
              Json q = Json::object();
              for (auto& [k, v] : h.query) q[k] = v;
              h._json(Json{{"path", h.path}, {"query", q}});
            }),
        row("/bin/client",
            [](Handler& h, App&) {
              h._json(Json{{"local", h._local()}, {"client", h.client_address}});
            }),
        Route{"/bin/echo/", Match::prefix, method::GET_HEAD,
              [](Handler& h, App&) {
                h._json(Json{{"rest", h.rest}});
              }},
    };
  }

  RouteTable api_rows() {
    return {
        {"/api/json", Match::exact, method::ANY,
         [](Handler& h, App&) {
           h._json(Json{{"got", h._body_json()}});
         }},
        // A later row with the same path takes the methods an earlier one refused.
        {"/api/only-post", Match::exact, method::POST, [](Handler& h, App&) { h._send(200, "post"); }},
        {"/api/only-post", Match::exact, method::ANY, [](Handler& h, App&) { h._send(200, "andet"); }},
        {"/api/echo/", Match::prefix, method::ANY,
         [](Handler& h, App&) {
           h._json(Json{{"rest", h.rest}});
         }},
    };
  }

  // Must equal the summed extent lengths in /bin/image, and image_bytes must join the same spans;
  // change the three together.
  static constexpr uint64_t IMAGE_ENTRY_SIZE = 300000;
  // What /bin/image holds.
  std::string image_bytes() {
    std::string all = pattern(0, 300000);
    return all.substr(1000, 100000) + std::string(150000, '\0') + all.substr(200000, 50000);
  }

  uint16_t port() const { return server_->port(); }
  // Waits until the server has closed every connection it accepted (the
  // positive sign that it is done with a client); false after a generous
  // bound.
  bool server_idle() {
    // The steady clock is used so that a change of the system's time can neither shorten nor
    // stretch the 30 seconds.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (server_->connections() > 0) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }
  // Counts only HTTP lines newer than id, so what other parts of the program log meanwhile does
  // not disturb a test.
  size_t error_lines_since(int64_t id) {
    size_t n = 0;
    for (auto& e : events_since(id))
      if (e.src == "HTTP") ++n;
    return n;
  }
  // Gives a mark to take before a request, for events_since to count from afterwards. It relies on
  // the newest event standing last, and an empty log gives 0.
  int64_t last_event() {
    auto ev = events_since(0);
    return ev.empty() ? 0 : ev.back().id;
  }

  // The order matters for destruction, which runs backwards: the server goes before the App it
  // refers to, and the App before the directory that holds its data.
  TempDir data_, web_, outside_;
  std::filesystem::path file_, image_file_;
  std::unique_ptr<App> app_;
  std::unique_ptr<HttpServer> server_;
  std::thread thread_;
};

// A client that sends its request head a byte at a time, each byte well
// within the idle time, as a slow-head attack does; it takes in whatever the
// server answers and closes once the server has closed.
class SlowHead {
 public:
  SlowHead(uint16_t port, const std::string& source) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in src{};
    src.sin_family = AF_INET;
    inet_pton(AF_INET, source.c_str(), &src.sin_addr);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&src), sizeof src), 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  }
  ~SlowHead() {
    if (fd_ >= 0) ::close(fd_);
  }
  SlowHead(const SlowHead&) = delete;
  SlowHead& operator=(const SlowHead&) = delete;

  // Sends the next byte of a head that never ends; false once the server
  // has closed the connection.
  bool trickle() {
    if (fd_ < 0) return false;
    char buf[4096];
    for (;;) {
      ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0) {
        answer_.append(buf, size_t(n));
        continue;
      }
      if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
        ::close(fd_);
        fd_ = -1;
        return false;
      }
      break;
    }
    static const std::string head = "GET /bin/r100 HTTP/1.1\r\nHost: localhost\r\nX-Slow: ";
    char next = sent_ < head.size() ? head[sent_] : 'a';
    ++sent_;
    ::send(fd_, &next, 1, MSG_NOSIGNAL);
    return true;
  }
  const std::string& answer() const { return answer_; }

 private:
  int fd_ = -1;
  size_t sent_ = 0;
  std::string answer_;
};

// One row for both the raw client and curl. first and length pick the slice of pattern that makes
// up the expected body; a 416 row expects no body at all.
struct RangeCase {
  const char* range;  // nullptr: no header
  int status;
  const char* content_range;
  uint64_t length;
  uint64_t first;
};

// For 100 bytes, an end past the last byte is cut to 99, so 50-1000 gives 50 bytes, and a suffix
// longer than the resource gives the whole. A start at or past 100, a reversed range and a suffix
// of 0 give 416. A header that is not one single bytes= range is ignored and answered with 200. A
// number too large for 64 bits counts as very large, not as malformed: as a start it gives 416, as
// an end it is cut to 99.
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
  // The whole table runs over one connection, so a body longer or shorter than its Content-Length
  // would also upset the next row.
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
  // A machine without curl fails this test instead of skipping it.
  ASSERT_TRUE(testing_support::have_tool("curl")) << "curl";
  for (const auto& rc : RANGE_CASES) {
    SCOPED_TRACE(rc.range ? rc.range : "(none)");
    // "-D -" writes the head to standard output in front of the body, so both land in r.out and
    // are parted at the first blank line.
    std::vector<std::string> argv = {"curl", "-s", "-D", "-", "--max-time", "10"};
    if (rc.range) argv.insert(argv.end(), {"-H", std::string("Range: ") + rc.range});
    argv.push_back("http://127.0.0.1:" + std::to_string(port()) + "/bin/r100");
    auto r = testing_support::run(argv);
    ASSERT_EQ(r.status, 0) << r.err;
    auto sep = r.out.find("\r\n\r\n");
    ASSERT_NE(sep, std::string::npos);
    // The status code starts at offset 9, right after "HTTP/1.1 ".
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
  // With no bytes at all, 0- already starts at the end and -5 has no last bytes to give, so both
  // are 416, while the request without a range is a plain 200.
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
  // Both ends of a range are included, so the length is (2 * CHUNK + 5) - (CHUNK - 5) + 1 = CHUNK
  // + 11.
  EXPECT_EQ(part.body, pattern(CHUNK - 5, CHUNK + 11));
}

TEST_F(HttpServerTest, ShortResourceClosesTheConnection) {
  Client c(port());
  c.send("GET /bin/short HTTP/1.1\r\nHost: localhost\r\n\r\n");
  auto a = c.read_answer();
  EXPECT_EQ(a.header("Content-Length"), "100");
  EXPECT_EQ(a.body, pattern(0, 50));
  EXPECT_TRUE(c.closed_by_peer());
}

TEST_F(HttpServerTest, EveryAnswerCarriesServerAndDate) {
  Client c(port());
  // Covers a static page, a stream, a page not found, an unknown API call and a route that throws.
  for (const char* target : {"/", "/bin/r100", "/nothing", "/api/x", "/bin/throw"}) {
    SCOPED_TRACE(target);
    auto a = c.request("GET", target);
    // rfind with position 0 looks only at the start of the text, so a result of 0 means "begins
    // with".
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
    // The client reads no body after HEAD, so body bytes sent by mistake would stay in its buffer
    // and spoil the answer to the request further down.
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
    // The path itself can be served, so the 501 comes from the method alone.
    auto a = c.request(m, "/");
    EXPECT_EQ(a.status, 501);
  }
}

TEST_F(HttpServerTest, ExpectContinueGetsInterimAnswerFirst) {
  Client c(port());
  std::string body = "{\"a\": 1}";
  c.send("POST /api/json HTTP/1.1\r\nHost: localhost\r\nExpect: 100-continue\r\nContent-Length: " +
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
  auto ok = c.request("POST", "/api/json", "Content-Length: " + std::to_string(body.size()) + "\r\n", body);
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "{\"got\": \"x\"}");
  Client d(port());
  // Only the head is sent. The announced length is one byte past the limit, and the refusal has to
  // come from that number without waiting for a body.
  auto big =
      d.request("POST", "/api/json", "Content-Length: " + std::to_string(JSON_BODY_LIMIT + 1) + "\r\n");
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
  // A hundred nested arrays are valid JSON, so the 500 for them shows a limit on depth and not a
  // syntax error.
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
        c.request("POST", "/api/json", "Content-Length: " + std::to_string(cs.body.size()) + "\r\n", cs.body);
    EXPECT_EQ(a.status, cs.status);
    // Cases without an answer text check only the status and the content type.
    if (!cs.answer.empty()) {
      EXPECT_EQ(a.body, cs.answer);
    }
    EXPECT_EQ(a.header("Content-Type"), "application/json; charset=utf-8");
  }
}

TEST_F(HttpServerTest, BadContentLengthIsRefusedAndClosed) {
  for (const char* cl : {"-1", "abc", "1x", "99999999999999999999999", "+2", "1, 2"}) {
    SCOPED_TRACE(cl);
    Client c(port());
    c.send(std::string("POST /api/json HTTP/1.1\r\nHost: localhost\r\nContent-Length: ") + cl + "\r\n\r\n");
    auto a = c.read_answer();
    EXPECT_EQ(a.status, 400);
    EXPECT_EQ(a.body, "Ugyldig forespørgsel");
    EXPECT_TRUE(c.closed_by_peer());
  }
}

TEST_F(HttpServerTest, EmptyContentLengthCountsAsNone) {
  Client c(port());
  // Nothing is left of these values once the blanks are trimmed, which is the same as sending no
  // header, while the malformed values of the test above give 400.
  for (const char* cl : {"Content-Length: \r\n", "Content-Length:\r\n", "content-length: \t\r\n"}) {
    SCOPED_TRACE(cl);
    auto a = c.request("POST", "/api/json", cl);
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, "{\"got\": {}}");
  }
  // Still in step: no byte after the head was taken for a body.
  EXPECT_EQ(c.request("GET", "/bin/r100").status, 200);
}

TEST_F(HttpServerTest, MalformedRequestsAreRefusedAndClosed) {
  struct Case {
    std::string request;
    int status;  // 0: closed without an answer
  };
  const Case cases[] = {
      {"GARBAGE\r\n\r\n", 400},
      {"GET / HTTP/9.9\r\n\r\n", 400},
      {"GET /\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nNo colon here\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nHost: localhost\r\nX: " + std::string(100000, 'a') + "\r\n\r\n", 431},
      {"GET / HTTP/1.1\r\nHost: localhost\r\nX: " + std::string(100000, 'a'), 431},  // a head that never ends
      {"GET * HTTP/1.1\r\nHost: localhost\r\n\r\n", 0},                              // names no path
      {std::string("\0\1\2\3\r\n\r\n", 8), 400},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.request.substr(0, 40));
    Client c(port());
    c.send(cs.request);
    auto a = c.read_answer();
    EXPECT_EQ(a.status, cs.status);
    if (cs.status != 0) {
      EXPECT_EQ(a.body, "Ugyldig forespørgsel");
      EXPECT_EQ(a.header("Content-Type"), "text/plain; charset=utf-8");
    }
    EXPECT_TRUE(c.closed_by_peer());
  }
  Client ok(port());
  EXPECT_EQ(ok.request("GET", "/").status, 200);
}

TEST_F(HttpServerTest, RequestSplitAtEveryByteGivesTheSameAnswer) {
  std::string req = "GET /bin/query?a=1&b=x+y HTTP/1.1\r\nHost: localhost\r\nRange: bytes=0-1\r\n\r\n";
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
  c.send("GET /bin/r100 HTTP/1.1\r\nHost: localhost\r\n\r\nGET /nothing HTTP/1.1\r\nHost: localhost\r\n\r\n");
  EXPECT_EQ(c.read_answer().status, 200);
  EXPECT_EQ(c.read_answer().status, 404);
  // A body the route never read is skipped, the next request still parses.
  c.send(
      "POST /nothing HTTP/1.1\r\nHost: localhost\r\nContent-Length: 5\r\n\r\nhelloGET /bin/r100 "
      "HTTP/1.1\r\nHost: "
      "localhost\r\n\r\n");
  EXPECT_EQ(c.read_answer().status, 404);
  EXPECT_EQ(c.read_answer().status, 200);
  auto last = c.request("GET", "/bin/r100", "Connection: close\r\n");
  EXPECT_EQ(last.status, 200);
  EXPECT_TRUE(c.closed_by_peer());
}

TEST_F(HttpServerTest, Http10ClosesUnlessKeepAlive) {
  Client c(port());
  // Under HTTP/1.0 a connection closes after the answer unless the client asks to keep it, the
  // reverse of HTTP/1.1.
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

  // What the JSON library throws is told in Danish, and nothing of the data
  // reaches the answer or the log.
  for (auto [target, text] : {std::pair{"/bin/throw-json", "en JSON-værdi har en forkert type"},
                              std::pair{"/bin/throw-json-parse", "ugyldig JSON ved tegn 32"}}) {
    SCOPED_TRACE(target);
    mark = last_event();
    auto j = c.request("GET", target);
    EXPECT_EQ(j.status, 500);
    EXPECT_EQ(j.body, std::string("{\"error\": \"") + text + "\"}");
    EXPECT_EQ(j.body.find("Sup3rS3cret"), std::string::npos);
    auto logged = events_since(mark);
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].msg, std::string("fejl i GET ") + target + ": " + text);
  }
}

TEST_F(HttpServerTest, FailureAfterHeadersClosesInsteadOfSecondAnswer) {
  int64_t mark = last_event();
  Client c(port());
  c.send("GET /bin/throw-late HTTP/1.1\r\nHost: localhost\r\n\r\n");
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
    c.send("GET /bin/big HTTP/1.1\r\nHost: localhost\r\n\r\n");
    // Take the first bytes of the stream, then vanish mid-answer.
    ASSERT_TRUE(c.read_some());
  }
  // Once the server is done with that connection, whatever it logs is there.
  ASSERT_TRUE(server_idle());
  EXPECT_EQ(error_lines_since(mark), 0u);
  Client again(port());
  EXPECT_EQ(again.request("GET", "/bin/r100").status, 200);
}

TEST_F(HttpServerTest, PathAndQueryDecoding) {
  struct Case {
    const char* target;
    const char* json;
  };
  // For a repeated name the first value wins, and names with an empty value or none are left out:
  // a=1&a=2&b=&c leaves only a = 1. A plus is a space and %2B a plus, only the first equals sign
  // splits, a fragment is cut off, and a byte that is not UTF-8 becomes U+FFFD.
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
  // In a path a plus stays a plus, and an escape that is not two hex digits stays as written.
  EXPECT_EQ(decode_path("/a+b%20c%zz%e6"), "/a+b c%zz\xEF\xBF\xBD");
}

// The checks come in a fixed order. A local client passes even when a password is set. For the
// others web_remote decides first, so while it is off the right password still gives 403. Only
// then are the credentials looked at: the scheme must be spelled "Basic" with its capital, and
// Base64 without its closing padding is refused with 401.
TEST_F(HttpServerTest, AccessControl) {
  struct Case {
    const char* source;
    bool web_remote;
    const char* password;
    const char* auth;  // Authorization header or nullptr
    int status;        // 404 means let through (no API call of that name)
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
    // The settings change under a running server and have to count from the next request on,
    // without a restart.
    app_->cfg.update({{"web_remote", cs.web_remote}, {"admin_password", cs.password}});
    // The source address is fixed when the socket is bound, so each case needs a client of its
    // own. Another loopback address plays the remote client.
    Client c(port(), cs.source);
    auto a =
        c.request("GET", "/api/nothing", cs.auth ? std::string("Authorization: ") + cs.auth + "\r\n" : "");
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
  // With these settings the same client gets 403 on a path outside the public prefixes.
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
  // A path is judged after it is decoded and resolved. sub/../index.html ends up inside and is
  // served, while an escaped "..", the link, and the absolute path left after /static/ by a double
  // slash lead outside. A directory is not served either, with or without its closing slash.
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
      // The file system would end a name at its NUL byte.
      {"/static/index.html%00.png", 404, nullptr},
      {"/index.html%00", 404, nullptr},
      {"/static/sub/side.css%00", 404, nullptr},
  };
  Client c(port());
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.target);
    auto a = c.request("GET", cs.target);
    EXPECT_EQ(a.status, cs.status);
    if (cs.ctype) {
      EXPECT_EQ(a.header("Content-Type"), cs.ctype);
      EXPECT_EQ(a.header("Cache-Control"), "no-store");
      EXPECT_EQ(a.header("X-Frame-Options"), "DENY");
      EXPECT_EQ(a.header("Content-Security-Policy"),
                "default-src 'self'; img-src 'self' data:; object-src 'none'; base-uri 'none'; "
                "frame-ancestors 'none'");
    } else {
      // A path that leads outside gets the same text as a missing file, so the answer does not
      // tell whether something exists there.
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
  HttpServer first(app, 0);
  // The first server is still alive and holds the port, and the failure has to show in the
  // constructor, before a thread is started.
  EXPECT_THROW(HttpServer(app, first.port()), Error);
  // Cut to 16 bits, 70000 would become 4464 and -1 would become 65535, both valid ports, so the
  // range has to be checked on the number as given.
  EXPECT_THROW(HttpServer(app, 70000), Error);
  EXPECT_THROW(HttpServer(app, -1), Error);
}

TEST_F(HttpServerTest, RowsAreWalkedInOrder) {
  struct Case {
    const char* method;
    const char* target;
    int status;
    const char* body;
  };
  // The 405 depends on the public path and not on a row: /boot.ipxe has no row in this fixture,
  // where a GET finds nothing, and DELETE on it is still 405. Under /api/ a row that refuses the
  // method just passes the request on to the next one.
  const Case cases[] = {
      {"GET", "/bin/echo/a/b%20c", 200, "{\"rest\": \"a/b c\"}"},
      {"GET", "/bin/echo/", 200, "{\"rest\": \"\"}"},
      {"GET", "/bin/echo", 404, "Ikke fundet"},   // the row's prefix is "/bin/echo/"
      {"GET", "/bin/r100/", 404, "Ikke fundet"},  // an exact row
      {"POST", "/api/only-post", 200, "post"},
      {"GET", "/api/only-post", 200, "andet"},  // refused by the first row, taken by the next
      {"DELETE", "/api/only-post", 200, "andet"},
      {"PUT", "/api/echo/x/y", 200, "{\"rest\": \"x/y\"}"},
      {"GET", "/api/nothing", 404, "{\"error\": \"Ukendt API-kald\"}"},
      // Booting clients only fetch, whatever rows lie under their prefixes.
      {"POST", "/bin/r100", 405, "Kun GET"},
      {"PUT", "/bin/echo/x", 405, "Kun GET"},
      {"DELETE", "/boot.ipxe", 405, "Kun GET"},
      {"GET", "/boot.ipxe2", 404, "Ikke fundet"},
      // No row sees a NUL byte.
      {"GET", "/bin/echo/a%00b", 404, "Ikke fundet"},
      {"GET", "/api/echo/%00", 404, "Ikke fundet"},
  };
  Client c(port());
  for (const auto& cs : cases) {
    SCOPED_TRACE(std::string(cs.method) + " " + cs.target);
    auto a = c.request(cs.method, cs.target);
    EXPECT_EQ(a.status, cs.status);
    EXPECT_EQ(a.body, cs.body);
  }
}

TEST_F(HttpServerTest, EveryPublicPrefixIsOpenToRemoteClients) {
  // The program's own table: dropping a prefix would lock every PXE client out.
  stop();
  // The fixture's own test rows are gone from here on, so the paths below meet the program's real
  // routes.
  start(route_table());
  app_->cfg.update({{key::WEB_REMOTE, false}, {key::ADMIN_PASSWORD, "hemmelig"}});
  Client c(port(), "127.0.0.2");
  EXPECT_EQ(c.request("GET", "/api/state").status, 403) << "access control must be on for this client";
  EXPECT_EQ(c.request("GET", "/").status, 403);
  for (const char* path :
       {"/boot.ipxe", "/menu.ipxe?mac=x", "/iso/x.iso/casper/vmlinuz", "/bin/undionly.kpxe",
        "/win/x.iso/boot.wim", "/esxi/x.iso/boot.cfg", "/nbd/x.iso/vardeen.cpio"}) {
    SCOPED_TRACE(path);
    auto get = c.request("GET", path);
    // No image lies in the data directory and the App has no services, so the status is left open.
    // What counts is that an answer came at all (0 would mean a closed connection) and that access
    // control did not stop it.
    EXPECT_NE(get.status, 0);
    EXPECT_NE(get.status, 401);
    EXPECT_NE(get.status, 403);
    EXPECT_EQ(get.header("WWW-Authenticate"), "<none>");
    auto post = c.request("POST", path);
    EXPECT_EQ(post.status, 405);
    EXPECT_EQ(post.body, "Kun GET");
  }
}

// A page of a foreign site whose name was turned to point at this server
// (DNS rebinding) reads no boot route: the WinPE start script carries the
// share's password. Boot clients name the server as their URLs do, by its
// address, or send no Host at all.
TEST_F(HttpServerTest, PublicPathsRefuseAForeignHost) {
  stop();
  start(route_table());
  const std::vector<std::string> own = vardeen::host_names();
  ASSERT_FALSE(own.empty());
  const std::string first = own.front().substr(0, own.front().find('.'));
  app_->cfg.update({{key::WEB_NAMES, "pxe.school.lan, alias"}});
  // The store takes only an IPv4 address now; a name as an older file held it.
  app_->cfg._set_unchecked(key::SERVER_IP, "boot-server.example");
  struct Case {
    std::string host;  // "-": no Host header (HTTP/1.0)
    bool refused;
    std::string absolute = "";     // "http://host": the target in absolute form
    std::string second_host = "";  // a second Host line
    int status = 403;              // when refused
  };
  const Case cases[] = {
      {"-", false},
      {"198.18.0.9:8080", false},
      {"127.0.0.1", false},
      {"[::1]:8080", false},
      {"localhost", false},
      {own.front(), false},
      {own.back() + ":8080", false},
      {first + ".local", false},
      {"PXE.school.lan:8080", false},
      {"alias", false},
      {"boot-server.example:8080", false},  // the server address setting, as the URLs name it
      {"evil.example", true},
      {"evil.example:8080", true},
      {"localhost.evil.example", true},
      {"pxe.school.lan.evil.example", true},
      {"school.lan", true},
      // More than one Host line is refused, whichever comes first.
      {"127.0.0.1", true, "", "evil.example", 400},
      {"evil.example", true, "", "127.0.0.1", 400},
      {"localhost", true, "", "localhost", 400},
      // An absolute-form target's host is the one checked, in place of the
      // Host line; a http URI without a host, or with a user, is no request.
      {"127.0.0.1", true, "http://evil.example"},
      {"127.0.0.1", true, "HTTP://evil.example:8080"},
      {"localhost", true, "https://evil.example"},
      {"-", true, "http://evil.example"},
      {"evil.example", false, "http://127.0.0.1:8080"},
      {"127.0.0.1", false, "http://PXE.school.lan"},
      {"127.0.0.1", true, "http://", "", 400},
      {"127.0.0.1", true, "http://127.0.0.1@evil.example", "", 400},
  };
  for (const char* path :
       {"/boot.ipxe", "/menu.ipxe?mac=x", "/iso/x.iso/casper/vmlinuz", "/bin/undionly.kpxe",
        "/win/x.iso/vardeen.cmd", "/esxi/x.iso/boot.cfg", "/nbd/x.iso/vardeen.cpio"}) {
    for (const auto& cs : cases) {
      SCOPED_TRACE(std::string(path) + " Host: " + cs.host + " " + cs.absolute + " Host: " + cs.second_host);
      Client c(port(), "127.0.0.2");
      std::string head = "GET " + cs.absolute + path;
      if (cs.host == "-")
        head += " HTTP/1.0\r\n";
      else
        head += " HTTP/1.1\r\nHost: " + cs.host + "\r\n";
      if (!cs.second_host.empty()) head += "Host: " + cs.second_host + "\r\n";
      c.send(head + "\r\n");
      auto a = c.read_answer();
      ASSERT_NE(a.status, 0);
      if (cs.refused) {
        EXPECT_EQ(a.status, cs.status);
        if (cs.status == 403) {
          EXPECT_EQ(a.body, "Forespørgslen kommer fra en anden side og er afvist");
        } else {
          EXPECT_EQ(a.body, cs.second_host.empty() ? "Ugyldig forespørgsel"
                                                   : "Forespørgslen har mere end én Host-linje");
          EXPECT_TRUE(c.closed_by_peer());
        }
        EXPECT_EQ(a.header("Content-Type"), "text/plain; charset=utf-8");
      } else {
        EXPECT_NE(a.status, 403);
      }
    }
  }
  // A refused request's body is never read as the next request.
  Client c(port());
  c.send(
      "GET /boot.ipxe HTTP/1.1\r\nHost: evil.example\r\nContent-Length: 38\r\n\r\nGET /boot.ipxe "
      "HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(c.read_answer().status, 403);
  EXPECT_TRUE(c.closed_by_peer());
}

TEST_F(HttpServerTest, UnreadBodyThenResetEndsOnlyThatConnection) {
  // A request announces a body the route never reads; after the answer the
  // client resets instead of sending it. From any address, without a
  // password, on whatever answer.
  app_->cfg.update({{key::WEB_REMOTE, false}, {key::ADMIN_PASSWORD, "hemmelig"}});
  struct Case {
    const char* source;
    const char* target;
    int status;
  };
  const Case cases[] = {
      {"127.0.0.2", "/bin/r100", 200}, {"127.0.0.2", "/boot.ipxe", 404}, {"127.0.0.1", "/nothing", 404},
      {"127.0.0.2", "/", 403},         {"127.0.0.2", "/api/state", 403},
  };
  int64_t mark = last_event();
  for (const auto& cs : cases) {
    SCOPED_TRACE(std::string(cs.source) + " " + cs.target);
    Client c(port(), cs.source);
    c.send(std::string("GET ") + cs.target + " HTTP/1.1\r\nHost: localhost\r\nContent-Length: 10\r\n\r\n");
    EXPECT_EQ(c.read_answer().status, cs.status);
    c.reset();
    ASSERT_TRUE(server_idle());
  }
  EXPECT_EQ(error_lines_since(mark), 0u);
  Client after(port());
  EXPECT_EQ(after.request("GET", "/bin/r100").status, 200);
}

TEST_F(HttpServerTest, UnsupportedMethodIsAnsweredWithoutItsBody) {
  {
    // The client holds its body back until it hears "100 Continue".
    Client c(port());
    c.send(
        "PATCH /api/json HTTP/1.1\r\nHost: localhost\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n");
    auto a = c.read_answer();
    EXPECT_EQ(a.status, 501);
    EXPECT_EQ(a.body, "Ikke understøttet metode");
    EXPECT_TRUE(c.closed_by_peer());
  }
  {
    // A body left unread is never taken for the next request.
    std::string inner = "GET /bin/r100 HTTP/1.1\r\nHost: localhost\r\n\r\n";
    Client c(port());
    c.send("BREW / HTTP/1.1\r\nHost: localhost\r\nContent-Length: " + std::to_string(inner.size()) +
           "\r\n\r\n" + inner);
    EXPECT_EQ(c.read_answer().status, 501);
    EXPECT_TRUE(c.closed_by_peer());
    EXPECT_EQ(c.read_answer().status, 0);
  }
  {
    // Without a body the connection stays.
    Client c(port());
    EXPECT_EQ(c.request("OPTIONS", "/").status, 501);
    EXPECT_EQ(c.request("GET", "/bin/r100").status, 200);
  }
}

TEST_F(HttpServerTest, RefusedRequestWithABodyOnItsWayStillGetsItsAnswer) {
  // The server answers before it has read the body and closes; the bytes
  // still arriving must not turn its close into a reset that destroys the
  // answer.
  // More than the system's buffers between client and server hold, so the
  // client is still sending when the answer comes.
  std::string body(900 * 1024, 'b');
  Client c(port());
  c.limit_send_buffer(16384);
  c.send("BREW / HTTP/1.1\r\nHost: localhost\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
         body);
  c.finish_sending();
  auto a = c.read_answer();
  EXPECT_EQ(a.status, 501);
  EXPECT_EQ(a.body, "Ikke understøttet metode");
  EXPECT_TRUE(c.closed_by_peer());
}

TEST_F(HttpServerTest, FailureBeforeTheFirstByteFollowsTheErrorRule) {
  struct Case {
    const char* target;
    const char* error;
  };
  const Case cases[] = {
      {"/bin/throw-early", "kan ikke åbne"},  // a stream's head was waiting, not sent
      {"/bin/throw-odd", "ukendt fejl"},      // a thrown value that is no exception class
  };
  // One client runs both cases, because a connection stays usable after a failure that came before
  // the first byte was sent.
  Client c(port());
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.target);
    // Taken anew for each case, so that each one finds exactly one event of its own.
    int64_t mark = last_event();
    auto a = c.request("GET", cs.target);
    EXPECT_EQ(a.status, 500);
    EXPECT_EQ(a.body, std::string("{\"error\": \"") + cs.error + "\"}");
    auto ev = events_since(mark);
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].msg, std::string("fejl i GET ") + cs.target + ": " + cs.error);
    EXPECT_EQ(c.request("GET", "/bin/r100").status, 200);
  }
}

TEST_F(HttpServerTest, ImagePiecesStreamFromFileAndZeros) {
  Client c(port());
  std::string want = image_bytes();
  auto whole = c.request("GET", "/bin/image");
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body.size(), want.size());
  // Compared inside EXPECT_TRUE so that a difference does not print 300000 bytes.
  EXPECT_TRUE(whole.body == want);
  // From stored bytes across the whole zero run into the next extent.
  auto part = c.request("GET", "/bin/image", "Range: bytes=99990-250009\r\n");
  // The 150020 bytes are the last 10 of the first extent, the 150000 zeros and the first 10 of the
  // third, so the range crosses both borders.
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.header("Content-Range"), "bytes 99990-250009/300000");
  EXPECT_TRUE(part.body == want.substr(99990, 150020));
  auto head = c.request("HEAD", "/bin/image");
  EXPECT_EQ(head.header("Content-Length"), "300000");
  EXPECT_EQ(c.request("GET", "/bin/r100").body, pattern(0, 100)) << "the connection is still in step";
}

TEST_F(HttpServerTest, FileEndingBeforeItsPieceStopsTheStream) {
  Client c(port());
  c.send("GET /bin/short-file HTTP/1.1\r\nHost: localhost\r\n\r\n");
  auto a = c.read_answer();
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.header("Content-Length"), "1000");
  EXPECT_EQ(a.body, pattern(3 * CHUNK + 17 - 100, 100));
  EXPECT_TRUE(c.closed_by_peer());
}

// Past the budget a connection is turned away at once; a freed place is
// taken again.
TEST_F(HttpServerTest, ConnectionsPastTheBudgetAreTurnedAway) {
  // Limits are given to the constructor, so the running server has to be replaced. The port may
  // change with it, which is why clients are made only after start.
  stop();
  start(route_table(boot_rows(), api_routes()), HttpLimits{.max_connections = 2});
  auto first = std::make_unique<Client>(port());
  Client second(port());
  // Connecting succeeds as soon as the system has queued the connection, perhaps before the server
  // has taken it. Without this wait the third client might be counted ahead of one of the first
  // two.
  ASSERT_TRUE(testing_support::eventually([&] { return server_->connections() == 2; }));
  Client third(port());
  // No request has been sent: the 503 comes on its own when the connection is taken.
  auto a = third.read_answer();
  EXPECT_EQ(a.status, 503);
  EXPECT_EQ(a.body, "Serveren er optaget");
  EXPECT_TRUE(third.closed_by_peer());
  EXPECT_EQ(second.request("GET", "/bin/r100").status, 200) << "the admitted ones are served";
  // This is the reset of the unique_ptr, which destroys the client and closes in an orderly way,
  // not Client::reset with its hard end.
  first.reset();
  ASSERT_TRUE(testing_support::eventually([&] { return server_->connections() == 1; }));
  Client fourth(port());
  EXPECT_EQ(fourth.request("GET", "/bin/r100").body, pattern(0, 100));
}

// One client address cannot take every place: past its own budget it is
// turned away while other clients are still let in.
TEST_F(HttpServerTest, OneClientCannotTakeEveryPlace) {
  stop();
  start(route_table(boot_rows(), api_routes()),
        HttpLimits{.max_connections = 10, .max_per_client = 2, .own_reserve = 2});
  Client a(port()), b(port());
  ASSERT_TRUE(testing_support::eventually([&] { return server_->connections() == 2; }));
  Client c(port());
  auto refused = c.read_answer();
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.header("Server").rfind("Vardeen/", 0), 0u);
  Client other(port(), "127.0.0.2");
  EXPECT_EQ(other.request("GET", "/bin/r100").status, 200) << "another client still gets in";
}

// A client that says nothing, or stops reading a long answer, loses its
// connection after the idle time instead of holding a thread for ever.
TEST_F(HttpServerTest, SilentAndStalledClientsAreClosed) {
  stop();
  start(route_table(boot_rows(), api_routes()), HttpLimits{.idle_timeout = std::chrono::milliseconds(300)});
  Client silent(port());
  // closed_by_peer is true only for an orderly end. If the server kept the connection, the
  // client's own timeout of 10 seconds would make recv fail and the result false.
  EXPECT_TRUE(silent.closed_by_peer());
  Client half(port());
  // The blank line that ends the head is missing, so the server goes on waiting for the rest.
  half.send("GET /bin/r100 HTTP/1.1\r\nHost: localhost\r\n");
  EXPECT_TRUE(half.closed_by_peer()) << "an unfinished head";
  {
    Client stalled(port());
    stalled.send("GET /bin/big HTTP/1.1\r\nHost: localhost\r\n\r\n");
    // The client reads nothing, so it could not see the close itself; the server's count of
    // connections shows it instead.
    ASSERT_TRUE(testing_support::eventually([&] { return server_->connections() == 0; }))
        << "the stream to a client that reads nothing must end";
  }
  Client fresh(port());
  EXPECT_EQ(fresh.request("GET", "/bin/r100").status, 200);
}

TEST_F(HttpServerTest, KeepAliveConnectionsWhileTheServerStops) {
  Client busy(port()), idle(port()), streaming(port());
  ASSERT_EQ(busy.request("GET", "/bin/r100").status, 200);
  ASSERT_EQ(idle.request("GET", "/bin/r100").status, 200);
  streaming.send("GET /bin/big HTTP/1.1\r\nHost: localhost\r\n\r\n");
  ASSERT_TRUE(streaming.read_some());
  server_->shutdown();
  thread_.join();
  // A request on a kept connection is still answered; the connection then
  // closes, since no further request would be.
  auto a = busy.request("GET", "/bin/r100");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, pattern(0, 100));
  EXPECT_TRUE(busy.closed_by_peer());
  // The server going away ends idle connections and streams, and waits for
  // their threads, so none outlives the App it serves.
  server_.reset();
  EXPECT_TRUE(idle.closed_by_peer());
  EXPECT_TRUE(streaming.closed_by_peer());
}

// Twenty addresses that trickle request heads hold every place others may
// take; this machine itself still gets the web interface from the places
// kept for it, and no more than those.
TEST_F(HttpServerTest, SlowHeadsFromManyAddressesLeaveTheOwnReserve) {
  stop();
  // Each address stays below its own cap: only the table as a whole is full.
  start(route_table(boot_rows(), api_rows()),
        HttpLimits{.max_connections = 42, .max_per_client = 3, .own_reserve = 2});
  std::vector<std::unique_ptr<SlowHead>> slow;
  for (int i = 0; i < 40; ++i) {
    slow.push_back(std::make_unique<SlowHead>(port(), "127.0.0." + std::to_string(2 + i % 20)));
    for (int k = 0; k < 10; ++k) slow.back()->trickle();
  }
  ASSERT_TRUE(testing_support::eventually([&] { return server_->connections() == 40; }));
  Client foreign(port(), "127.0.0.22");
  EXPECT_EQ(foreign.read_answer().status, 503) << "the places for others are taken";
  Client own(port());
  auto a = own.request("GET", "/");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "<p>hej</p>");
  Client own_second(port());
  auto b = own_second.request("GET", "/api/echo/x");
  EXPECT_EQ(b.status, 200);
  EXPECT_EQ(b.body, "{\"rest\": \"x\"}");
  // The reserve lies inside max_connections: the table never grows past it.
  Client own_third(port());
  EXPECT_EQ(own_third.read_answer().status, 503);
  EXPECT_EQ(server_->connections(), 42u);
}

// Heads that arrive a byte at a time, each byte within the idle time, are
// cut at the head deadline (408), and a client that waited for a place then
// gets one.
TEST_F(HttpServerTest, SlowHeadsAreCutAtTheHeadDeadline) {
  stop();
  const auto deadline = std::chrono::milliseconds(1500);
  start(route_table(boot_rows(), api_routes()), HttpLimits{.max_connections = 20,
                                                           .max_per_client = 1,
                                                           .own_reserve = 0,
                                                           .idle_timeout = std::chrono::milliseconds(1000),
                                                           .head_deadline = deadline});
  std::vector<std::unique_ptr<SlowHead>> slow;
  for (int i = 2; i <= 21; ++i)
    slow.push_back(std::make_unique<SlowHead>(port(), "127.0.0." + std::to_string(i)));
  ASSERT_TRUE(testing_support::eventually([&] { return server_->connections() == 20; }));
  Client::Answer fresh;
  // Far more than the deadline plus the server's close; the trickle goes on
  // all the while, so only the deadline can free a place.
  auto bound = std::chrono::steady_clock::now() + deadline + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < bound) {
    for (auto& s : slow) s->trickle();
    Client c(port(), "127.0.0.22");
    fresh = c.request("GET", "/bin/r100");
    if (fresh.status == 200) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  EXPECT_EQ(fresh.status, 200) << "a fresh client is served once the slow heads are cut";
  EXPECT_EQ(fresh.body, pattern(0, 100));
  for (auto& s : slow) {
    while (std::chrono::steady_clock::now() < bound && s->trickle())
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(s->answer().substr(0, 12), "HTTP/1.1 408");
    EXPECT_NE(s->answer().find("Forespørgslen blev ikke sendt færdig i tide"), std::string::npos);
  }
  // A head that comes in one piece, then a pause on a kept connection as
  // long as the idle time allows, is not cut.
  Client kept(port());
  EXPECT_EQ(kept.request("GET", "/bin/r100").status, 200);
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  EXPECT_EQ(kept.request("GET", "/bin/r100").status, 200);
}

// Wrong passwords from one address lock that address out after
// FAILED_LOGINS_PER_MINUTE of them: the right password too is then refused
// with 429, one log line names the address, and every other address is
// served as before.
TEST_F(HttpServerTest, FailedPasswordsLockOutTheAddress) {
  app_->cfg.update({{key::WEB_REMOTE, true}, {key::ADMIN_PASSWORD, "hemmelig"}});
  const std::string right = "Authorization: Basic dXNlcjpoZW1tZWxpZw==\r\n";  // user:hemmelig
  const std::string wrong = "Authorization: Basic eDpmb3JrZXJ0\r\n";          // x:forkert
  const int limit = int(FAILED_LOGINS_PER_MINUTE);
  struct Case {
    const char* source;
    int attempts;     // requests before the right password
    bool with_guess;  // they carry a wrong password (else no Authorization)
    bool locked;      // the address ends up locked out
  };
  const Case cases[] = {
      {"127.0.0.30", 1, true, false},          {"127.0.0.31", limit - 1, true, false},
      {"127.0.0.32", limit, true, true},       {"127.0.0.33", limit + 5, true, true},
      {"127.0.0.34", 3 * limit, false, false},  // asking without a password guesses nothing
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(std::string(cs.source) + " attempts=" + std::to_string(cs.attempts) +
                 (cs.with_guess ? " wrong" : " none"));
    int64_t mark = last_event();
    Client c(port(), cs.source);
    for (int i = 0; i < cs.attempts; ++i) {
      auto a = c.request("GET", "/api/nothing", cs.with_guess ? wrong : "");
      EXPECT_EQ(a.status, cs.with_guess && i >= limit ? 429 : 401) << "attempt " << i + 1;
    }
    auto a = c.request("GET", "/api/nothing", right);
    if (cs.locked) {
      EXPECT_EQ(a.status, 429);
      EXPECT_EQ(a.body, "For mange forkerte adgangskoder fra denne adresse – prøv igen om 5 minutter");
      int retry = std::atoi(a.header("Retry-After").c_str());
      EXPECT_GT(retry, 0);
      EXPECT_LE(retry, LOGIN_LOCKOUT.count());
      EXPECT_EQ(a.header("WWW-Authenticate"), "<none>");
      EXPECT_EQ(c.request("GET", "/", "").status, 429) << "without a password too";
      // Another address, right after: served at once.
      Client other(port(), "127.0.0.40");
      EXPECT_EQ(other.request("GET", "/api/nothing", right).status, 404);
    } else {
      EXPECT_EQ(a.status, 404);
      EXPECT_EQ(a.body, "{\"error\": \"Ukendt API-kald\"}");
    }
    auto ev = events_since(mark);
    if (cs.locked) {
      ASSERT_EQ(ev.size(), 1u);
      EXPECT_EQ(ev[0].src, "WEB");
      EXPECT_EQ(ev[0].msg, std::string("for mange forkerte adgangskoder fra ") + cs.source +
                               " – adressen er spærret i 5 minutter");
    } else {
      EXPECT_TRUE(ev.empty());
    }
  }
  // The machine itself is never asked, so never locked out.
  Client local(port());
  for (int i = 0; i < 2 * limit; ++i) ASSERT_EQ(local.request("GET", "/api/nothing", wrong).status, 404);
}

// The lock-out's clock, window and memory, with the time handed in.
TEST(LoginThrottle, WindowLockOutAndForgetting) {
  using namespace std::chrono_literals;
  using Clock = LoginThrottle::Clock;
  LoginThrottle t(LoginThrottle::Budget{.failures = 3, .window = 60s, .lockout = 300s, .addresses = 3});
  const Clock::time_point t0{};
  enum Op { FAIL, CHECK };
  struct Step {
    const char* address;
    int at;  // seconds after t0
    Op op;
    int expect;  // FAIL: 1 when this failure locks; CHECK: seconds left, -1 when free
  };
  const Step steps[] = {
      // Three failures within a minute lock out for the lock-out time.
      {"a", 0, FAIL, 0},
      {"a", 10, FAIL, 0},
      {"a", 20, CHECK, -1},
      {"a", 20, FAIL, 1},
      {"a", 20, CHECK, 300},
      {"a", 21, FAIL, 0},  // no second lock (and no second log line)
      {"a", 319, CHECK, 1},
      {"a", 320, CHECK, -1},  // served its time: a clean slate
      {"a", 321, FAIL, 0},
      {"a", 322, FAIL, 0},
      {"a", 323, FAIL, 1},
      // Failures further apart than the window never add up.
      {"b", 0, FAIL, 0},
      {"b", 59, FAIL, 0},
      {"b", 60, FAIL, 0},  // a new window starts here
      {"b", 61, FAIL, 0},
      {"b", 62, FAIL, 1},
      // Another address is never touched by a lock.
      {"c", 62, CHECK, -1},
      // A flood of addresses: the table keeps its size, and the address
      // that failed longest ago is forgotten first.
      {"d", 400, FAIL, 0},
      {"d", 401, FAIL, 0},
      {"e", 402, FAIL, 0},  // forgets "b" (last failed at 62)
      {"f", 403, FAIL, 0},  // forgets "a" (last failed at 323), though locked
      {"a", 403, CHECK, -1},
      {"d", 404, FAIL, 1},
      {"g", 405, FAIL, 0},  // forgets "e"
      {"d", 405, CHECK, 299},
  };
  for (const auto& st : steps) {
    SCOPED_TRACE(std::string(st.address) + " at " + std::to_string(st.at) +
                 (st.op == FAIL ? " fail" : " check"));
    auto now = t0 + std::chrono::seconds(st.at);
    if (st.op == FAIL) {
      EXPECT_EQ(t.failed(st.address, now), st.expect == 1);
    } else {
      auto left = t.locked(st.address, now);
      EXPECT_EQ(left ? int(std::chrono::duration_cast<std::chrono::seconds>(*left).count()) : -1, st.expect);
    }
    EXPECT_LE(t.size(), 3u);
  }
}

// A request head that comes whole, announcing a body the client then
// trickles a byte at a time within the idle time: the server answers and
// drains the body to keep the connection, and no deadline bounds the drain.
// Four such connections from four addresses hold every place of a public
// boot route for as long as the body lasts (a megabyte at a byte per idle
// time is for ever), so the head deadline alone does not end the attack.
TEST_F(HttpServerTest, SlowBodiesAfterAWholeHeadDoNotHoldPlacesForEver) {
  stop();
  const auto deadline = std::chrono::milliseconds(500);
  start(route_table(boot_rows(), api_routes()), HttpLimits{.max_connections = 4,
                                                           .max_per_client = 1,
                                                           .own_reserve = 0,
                                                           .idle_timeout = std::chrono::milliseconds(1000),
                                                           .head_deadline = deadline});
  std::vector<std::unique_ptr<Client>> slow;
  for (int i = 2; i <= 5; ++i) {
    std::string source = "127.0.0." + std::to_string(i);
    slow.push_back(std::make_unique<Client>(port(), source.c_str()));
    slow.back()->send("GET /bin/r100 HTTP/1.1\r\nHost: localhost\r\nContent-Length: 100000\r\n\r\n");
    ASSERT_EQ(slow.back()->read_answer().status, 200);
  }
  ASSERT_TRUE(testing_support::eventually([&] { return server_->connections() == 4; }));
  Client::Answer fresh;
  // Many head deadlines and idle times; the trickle goes on all the while.
  auto bound = std::chrono::steady_clock::now() + deadline + std::chrono::seconds(8);
  while (std::chrono::steady_clock::now() < bound) {
    for (auto& s : slow) s->send("x");
    Client c(port(), "127.0.0.22");
    fresh = c.request("GET", "/bin/r100");
    if (fresh.status == 200) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  EXPECT_EQ(fresh.status, 200) << "four slow bodies kept every place";
}

// Connections that never send a byte are held for the whole idle time (a
// minute by default): the head deadline starts only at the first byte. A
// flood of silent connections that reconnect when cut is cheaper than the
// slow heads the deadline ends, and a fresh client meets 503 all the while.
TEST_F(HttpServerTest, SilentNewConnectionsAreCutByTheHeadDeadline) {
  stop();
  const auto deadline = std::chrono::milliseconds(500);
  start(route_table(boot_rows(), api_routes()), HttpLimits{.max_connections = 4,
                                                           .max_per_client = 1,
                                                           .own_reserve = 0,
                                                           .idle_timeout = std::chrono::milliseconds(30000),
                                                           .head_deadline = deadline});
  std::vector<std::unique_ptr<Client>> silent;
  for (int i = 2; i <= 5; ++i) {
    std::string source = "127.0.0." + std::to_string(i);
    silent.push_back(std::make_unique<Client>(port(), source.c_str()));
  }
  ASSERT_TRUE(testing_support::eventually([&] { return server_->connections() == 4; }));
  Client::Answer fresh;
  auto bound = std::chrono::steady_clock::now() + deadline + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < bound) {
    Client c(port(), "127.0.0.22");
    fresh = c.request("GET", "/bin/r100");
    if (fresh.status == 200) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  EXPECT_EQ(fresh.status, 200) << "four silent connections kept every place for the idle time";
}

// The deadlines bound only what a client owes the server: a body the route
// itself reads (an upload) may take longer than the head deadline, a kept
// connection may wait the idle time between requests, and a body the route
// leaves unread is still drained in time when it comes at once. A silent
// new connection is closed without an answer, as a browser's unused
// connection expects.
TEST_F(HttpServerTest, DeadlinesLeaveReadBodiesAndKeptConnectionsAlone) {
  stop();
  const auto deadline = std::chrono::milliseconds(300);
  start(route_table(boot_rows(), api_rows()),
        HttpLimits{.idle_timeout = std::chrono::milliseconds(5000), .head_deadline = deadline});
  {
    Client c(port());
    const std::string body = "{\"a\": \"" + std::string(400, 'x') + "\"}";
    c.send("POST /api/json HTTP/1.1\r\nHost: localhost\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n\r\n");
    for (size_t at = 0; at < body.size(); at += 100) {
      std::this_thread::sleep_for(deadline / 2);
      c.send(body.substr(at, 100));
    }
    auto a = c.read_answer();
    EXPECT_EQ(a.status, 200) << "a body the route reads is not cut by the head deadline";
    EXPECT_EQ(a.body, "{\"got\": " + body + "}");
    std::this_thread::sleep_for(deadline * 2);
    EXPECT_EQ(c.request("GET", "/bin/r100").status, 200) << "a pause between requests waits the idle time";
    auto unread = c.request("GET", "/bin/r100", "Content-Length: 5000\r\n", std::string(5000, 'y'));
    EXPECT_EQ(unread.status, 200);
    EXPECT_EQ(c.request("GET", "/bin/r100").body, pattern(0, 100)) << "a drained body keeps the connection";
  }
  Client silent(port());
  EXPECT_TRUE(silent.closed_by_peer());
  EXPECT_EQ(silent.read_answer().status, 0) << "nothing was asked, so nothing is answered";
}

// The per-address cap and the own reserve shrink with a low connection cap
// (a low open-file limit), so one address or this machine never takes the
// places of many others, and a browser still gets its few.
TEST(HttpLimits, PlacesScaleWithTheConnectionCap) {
  struct Row {
    size_t places, per_client, own_reserve;
  };
  const Row rows[] = {
      {MAX_HTTP_CONNECTIONS, MAX_HTTP_PER_CLIENT, OWN_RESERVE},
      {261, 16, 16},
      {100, 8, 16},
      {20, 8, 5},
      {4, 4, 1},
      {1, 1, 0},
  };
  for (const auto& row : rows) {
    auto got = http_limits(row.places);
    EXPECT_EQ(got.max_connections, row.places);
    EXPECT_EQ(got.max_per_client, row.per_client) << row.places << " places";
    EXPECT_EQ(got.own_reserve, row.own_reserve) << row.places << " places";
    EXPECT_EQ(got.head_deadline, HttpLimits{}.head_deadline);
  }
}
