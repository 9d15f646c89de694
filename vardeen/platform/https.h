// HTTPS downloads: one GET, its body handed on as it arrives. libcurl with
// the system's trusted roots on POSIX, WinHTTP with the system's
// certificate store on Windows.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace vardeen {

struct HttpsGet {
  std::string url;  // https:// only; redirects too
  std::string user_agent;
  // For connecting and for each read: a stalled server is cut after this
  // long, a steady stream only by `total` and `cap`.
  std::chrono::seconds timeout{60};
  // For the whole transfer.
  std::chrono::seconds total{1800};
  // Largest body taken.
  uint64_t cap = 0;
  // Redirects followed; more is a loop.
  int max_redirects = 10;
  // A file of trusted root certificates to use instead of the system's
  // (tests); not honoured on Windows, which trusts its certificate store.
  std::string ca_file;
};

// Sets up the client's library; call once on the main thread before any
// other thread downloads. Throws Error when it cannot.
void init_https();

// GETs `req.url` and hands the body to `put` as it arrives; gives up soon
// after `stopping` turns true. Answers the body's length. Throws Error in
// Danish naming the URL for a failed transfer ("værten findes ikke (URL):
// ..."), a final status other than 2xx ("serveren svarede med status 404
// (URL)"), a body above the cap ("filen er større end N bytes (URL)"), a
// body shorter than its Content-Length ("serveren afbrød overførslen
// (URL): ..." from libcurl, "serveren sendte 10 af 20 bytes (URL)" from
// WinHTTP), and lets whatever `put` throws pass.
uint64_t https_get(const HttpsGet& req, const std::atomic<bool>& stopping,
                   const std::function<void(std::string_view)>& put);

}  // namespace vardeen
