#include "platform/https.h"

#include <curl/curl.h>

#include <exception>
#include <memory>
#include <mutex>

#include "errors.h"

namespace vardeen {

namespace {

// libcurl's failures in the administrator's words; libcurl's own text
// follows after a colon.
struct CurlText {
  CURLcode code;
  const char* text;
};
constexpr CurlText CURL_TEXTS[] = {
    {CURLE_COULDNT_RESOLVE_HOST, "værten findes ikke"},
    {CURLE_COULDNT_RESOLVE_PROXY, "proxyen findes ikke"},
    {CURLE_COULDNT_CONNECT, "ingen forbindelse til serveren"},
    {CURLE_OPERATION_TIMEDOUT, "serveren svarede ikke inden for tidsfristen"},
    {CURLE_PEER_FAILED_VERIFICATION, "serverens certifikat kunne ikke godkendes"},
    {CURLE_SSL_CONNECT_ERROR, "den sikre forbindelse kunne ikke oprettes"},
    {CURLE_SSL_CACERT_BADFILE, "de betroede rodcertifikater kunne ikke læses"},
    {CURLE_TOO_MANY_REDIRECTS, "for mange omdirigeringer"},
    {CURLE_UNSUPPORTED_PROTOCOL, "omdirigeret til en adresse uden https"},
    {CURLE_ABORTED_BY_CALLBACK, "afbrudt"},
    {CURLE_PARTIAL_FILE, "serveren afbrød overførslen"},
    {CURLE_RECV_ERROR, "forbindelsen blev afbrudt"},
    {CURLE_GOT_NOTHING, "serveren sendte intet svar"},
};

std::string curl_failure(CURLcode rc, const char* detail, const std::string& url) {
  const char* text = "overførslen mislykkedes";
  for (const auto& t : CURL_TEXTS)
    if (t.code == rc) text = t.text;
  std::string out = std::string(text) + " (" + url + ")";
  out += ": ";
  out += *detail ? detail : curl_easy_strerror(rc);
  return out;
}

// One download in progress: where its bytes go and what stopped it.
struct Transfer {
  uint64_t cap;
  const std::function<void(std::string_view)>& put;
  const std::atomic<bool>& stopping;
  uint64_t got = 0;
  bool too_large = false;
  std::exception_ptr failure;  // thrown by `put`; must not cross libcurl
};

size_t on_body(char* p, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  size_t n = size * count;
  if (n > t.cap - t.got) {
    t.too_large = true;
    return CURL_WRITEFUNC_ERROR;
  }
  try {
    t.put(std::string_view(p, n));
  } catch (...) {
    t.failure = std::current_exception();
    return CURL_WRITEFUNC_ERROR;
  }
  t.got += n;
  return n;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Transfer*>(user)->stopping ? 1 : 0;
}

}  // namespace

void init_https() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) throw Error("HTTPS-klienten kunne ikke startes");
  });
}

uint64_t https_get(const HttpsGet& req, const std::atomic<bool>& stopping,
                   const std::function<void(std::string_view)>& put) {
  const std::string& url = req.url;
  std::unique_ptr<CURL, void (*)(CURL*)> h(curl_easy_init(), curl_easy_cleanup);
  if (!h) throw Error("HTTPS-klienten kunne ikke startes");
  Transfer t{req.cap, put, stopping, 0, false, nullptr};
  char detail[CURL_ERROR_SIZE] = {};
  CURL* c = h.get();
  long timeout_s = long(req.timeout.count());
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(c, CURLOPT_USERAGENT, req.user_agent.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, long(req.max_redirects));
  curl_easy_setopt(c, CURLOPT_FAILONERROR, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!req.ca_file.empty()) {
    curl_easy_setopt(c, CURLOPT_CAINFO, req.ca_file.c_str());
    curl_easy_setopt(c, CURLOPT_CAPATH, static_cast<char*>(nullptr));
  }
  // The time-outs are per read: a stalled server is cut after the time-out,
  // a steady stream only by the size cap.
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, timeout_s);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, timeout_s);
  // A server that trickles a byte a second passes the per-read time-out;
  // this ends it.
  curl_easy_setopt(c, CURLOPT_TIMEOUT, long(req.total.count()));
  curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, curl_off_t(req.cap));
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, detail);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);

  CURLcode rc = curl_easy_perform(c);
  if (t.failure) std::rethrow_exception(t.failure);
  if (t.too_large || rc == CURLE_FILESIZE_EXCEEDED)
    throw Error("filen er større end " + std::to_string(req.cap) + " bytes (" + url + ")");
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  // libcurl lets some error statuses through (401, 407), and a redirect it
  // cannot follow (no Location) ends as the answer; only a 2xx body is the
  // file.
  if (rc == CURLE_HTTP_RETURNED_ERROR || (rc == CURLE_OK && (status < 200 || status >= 300)))
    throw Error("serveren svarede med status " + std::to_string(status) + " (" + url + ")");
  // libcurl itself fails a body shorter than its Content-Length
  // (CURLE_PARTIAL_FILE, "serveren afbrød overførslen").
  if (rc != CURLE_OK) throw Error(curl_failure(rc, detail, url));
  return t.got;
}

}  // namespace vardeen
