// A raw HTTP/1.1 client for tests over loopback, and a server with the
// program's real route table on a data directory of its own.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "app.h"
#include "http_server.h"
#include "support.h"

namespace testing_support {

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
  // Keeps the system from holding much of what this client sends, so a large
  // send waits for the server to read.
  void limit_send_buffer(int bytes) { ::setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes); }
  // Ends the sending side; the answers can still be read.
  void finish_sending() { ::shutdown(fd_, SHUT_WR); }
  // Ends the connection with a reset instead of an orderly close.
  void reset() {
    linger hard{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    close();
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
    send(method + " " + target + " HTTP/1.1\r\nHost: localhost\r\n" + extra + "\r\n" + body);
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

// A server as the program runs it: an App with the real library (its
// fetcher reaches no download host in tests) and no network services, and
// the program's route table on a free loopback port.
class RunningServer {
 public:
  RunningServer() : RunningServer(vardeen::route_table()) {}
  explicit RunningServer(vardeen::RouteTable routes) {
    vardeen::Args args;
    args.data = data.path().string();
    vardeen::ServiceFactory f;
    f.library = vardeen::ServiceFactory::real().library;
    app = std::make_unique<vardeen::App>(args, f);
    server = std::make_unique<vardeen::HttpServer>(*app, 0, std::move(routes));
    thread_ = std::thread([this] { server->serve_forever(); });
  }
  ~RunningServer() {
    server->shutdown();
    thread_.join();
    server.reset();
    app.reset();
  }
  RunningServer(const RunningServer&) = delete;
  RunningServer& operator=(const RunningServer&) = delete;

  uint16_t port() const { return server->port(); }
  std::filesystem::path images() const { return app->cfg.images_dir; }
  std::filesystem::path bin() const { return app->cfg.bin_dir; }

  TempDir data;
  std::unique_ptr<vardeen::App> app;
  std::unique_ptr<vardeen::HttpServer> server;

 private:
  std::thread thread_;
};

}  // namespace testing_support
