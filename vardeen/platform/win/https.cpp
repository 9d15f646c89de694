/*
 * Fetches one https address with WinHTTP's blocking calls and passes the body on in pieces as they
 * arrive, so the whole body is never held here. The address is split first, then session,
 * connection and request are opened in that order, since each needs the one before. The body is
 * read only after a 2xx status, and its length is compared with the announced one at the end.
 * Failures leave as Error with a Danish text and the address or the system's reason, and the
 * handles close as the stack unwinds.
 */
#include "platform/https.h"

#include <windows.h>
#include <winhttp.h>

#include <chrono>
#include <memory>

#include "errors.h"
#include "platform/win/wide.h"

namespace vardeen {

namespace {

// WinHTTP's failures in the administrator's words; the system's own text
// follows after a colon.
struct WinHttpText {
  DWORD code;
  const char* text;
};
constexpr WinHttpText WINHTTP_TEXTS[] = {
    {ERROR_WINHTTP_NAME_NOT_RESOLVED, "værten findes ikke"},
    {ERROR_WINHTTP_CANNOT_CONNECT, "ingen forbindelse til serveren"},
    {ERROR_WINHTTP_TIMEOUT, "serveren svarede ikke inden for tidsfristen"},
    {ERROR_WINHTTP_SECURE_FAILURE, "serverens certifikat kunne ikke godkendes"},
    {ERROR_WINHTTP_SECURE_CHANNEL_ERROR, "den sikre forbindelse kunne ikke oprettes"},
    {ERROR_WINHTTP_REDIRECT_FAILED, "for mange omdirigeringer"},
    {ERROR_WINHTTP_UNRECOGNIZED_SCHEME, "omdirigeret til en adresse uden https"},
    {ERROR_WINHTTP_OPERATION_CANCELLED, "afbrudt"},
    {ERROR_WINHTTP_CONNECTION_ERROR, "forbindelsen blev afbrudt"},
    {ERROR_WINHTTP_INVALID_SERVER_RESPONSE, "serveren sendte intet svar"},
};

// WinHTTP keeps the texts of its own codes in its module, not the system's.
std::string winhttp_message(DWORD code) {
  HMODULE module = ::GetModuleHandleW(L"winhttp.dll");
  wchar_t* buf = nullptr;
  // With ALLOCATE_BUFFER the call stores the address of a buffer of its own in `buf`, hence the
  // cast; that buffer must go back through LocalFree. IGNORE_INSERTS leaves placeholders in the
  // text alone, as no arguments are passed for them.
  DWORD n = module ? ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_HMODULE |
                                          FORMAT_MESSAGE_IGNORE_INSERTS,
                                      module, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr)
                   : 0;
  // Codes that are not WinHTTP's own have no text in its module and get the system's.
  if (n == 0 || !buf) return system_message(code);
  std::wstring text(buf, n);
  ::LocalFree(buf);
  // Message texts usually end in a line break, which would split the one-line error.
  while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' '))
    text.pop_back();
  return narrow(text);
}

// Callers pass GetLastError() directly as the argument, so it is read before any other call can
// replace it. A code missing from the table keeps the general text.
[[noreturn]] void fail(DWORD code, const std::string& url) {
  const char* text = "overførslen mislykkedes";
  for (const auto& t : WINHTTP_TEXTS)
    if (t.code == code) text = t.text;
  throw Error(std::string(text) + " (" + url + "): " + winhttp_message(code));
}

// Keep it as a local: a copy would close the same handle twice. Locals are destroyed in reverse
// order, so the request closes before its connection, and that before the session.
struct InternetHandle {
  HINTERNET h = nullptr;
  ~InternetHandle() {
    if (h) ::WinHttpCloseHandle(h);
  }
};

}  // namespace

void init_https() {}

// `put` runs on the calling thread, and its view holds only during the call because the buffer is
// reused. After a throw, the pieces already handed over are a partial body.
uint64_t https_get(const HttpsGet& req, const std::atomic<bool>& stopping,
                   const std::function<void(std::string_view)>& put) {
  const std::string& url = req.url;
  std::wstring wurl = widen(url);
  // Lengths of -1: the parts are pointers into `wurl`.
  URL_COMPONENTS parts{};
  parts.dwStructSize = sizeof parts;
  parts.dwHostNameLength = DWORD(-1);
  parts.dwUrlPathLength = DWORD(-1);
  parts.dwExtraInfoLength = DWORD(-1);
  if (!::WinHttpCrackUrl(wurl.c_str(), DWORD(wurl.size()), 0, &parts))
    throw Error("ugyldig adresse (" + url + ")");
  if (parts.nScheme != INTERNET_SCHEME_HTTPS) fail(ERROR_WINHTTP_UNRECOGNIZED_SCHEME, url);
  std::wstring host(parts.lpszHostName, parts.dwHostNameLength);
  std::wstring path(parts.lpszUrlPath, parts.dwUrlPathLength);
  if (parts.lpszExtraInfo) path.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
  if (path.empty()) path = L"/";

  InternetHandle session{::WinHttpOpen(widen(req.user_agent).c_str(), WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY,
                                       WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0)};
  if (!session.h) {
    // Before Windows 8.1 there is no automatic proxy type.
    session.h = ::WinHttpOpen(widen(req.user_agent).c_str(), WINHTTP_ACCESS_TYPE_DEFAULT_PROXY,
                              WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0);
  }
  if (!session.h) throw Error("HTTPS-klienten kunne ikke startes: " + system_message(::GetLastError()));
  // The limit applies separately to resolving, connecting, sending and receiving, not to the
  // transfer as a whole.
  int timeout_ms = int(std::chrono::duration_cast<std::chrono::milliseconds>(req.timeout).count());
  ::WinHttpSetTimeouts(session.h, timeout_ms, timeout_ms, timeout_ms, timeout_ms);
  // Redirects stay on https, and only so many.
  DWORD policy = WINHTTP_OPTION_REDIRECT_POLICY_DISALLOW_HTTPS_TO_HTTP;
  ::WinHttpSetOption(session.h, WINHTTP_OPTION_REDIRECT_POLICY, &policy, sizeof policy);
  DWORD redirects = DWORD(req.max_redirects);
  ::WinHttpSetOption(session.h, WINHTTP_OPTION_MAX_HTTP_AUTOMATIC_REDIRECTS, &redirects, sizeof redirects);

  InternetHandle connection{::WinHttpConnect(session.h, host.c_str(), parts.nPort, 0)};
  if (!connection.h) fail(::GetLastError(), url);
  InternetHandle request{::WinHttpOpenRequest(connection.h, L"GET", path.c_str(), nullptr, WINHTTP_NO_REFERER,
                                              WINHTTP_DEFAULT_ACCEPT_TYPES, WINHTTP_FLAG_SECURE)};
  if (!request.h) fail(::GetLastError(), url);
  // Certificates are checked against the system's store (WinHTTP's
  // default; no security flag is lowered here).
  if (!::WinHttpSendRequest(request.h, WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA, 0, 0, 0) ||
      !::WinHttpReceiveResponse(request.h, nullptr))
    fail(::GetLastError(), url);

  DWORD status = 0, size = sizeof status;
  if (!::WinHttpQueryHeaders(request.h, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                             WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX))
    fail(::GetLastError(), url);
  // Allowed redirects have been followed by now, so a 3xx left here is a failure too.
  if (status < 200 || status >= 300)
    throw Error("serveren svarede med status " + std::to_string(status) + " (" + url + ")");

  // Counted from the arrival of the headers. It and `stopping` are looked at only between reads,
  // so a read that waits delays both.
  auto deadline = std::chrono::steady_clock::now() + req.total;
  uint64_t got = 0;
  auto buf = std::make_unique<char[]>(65536);
  for (;;) {
    if (stopping) fail(ERROR_WINHTTP_OPERATION_CANCELLED, url);
    if (std::chrono::steady_clock::now() > deadline) fail(ERROR_WINHTTP_TIMEOUT, url);
    DWORD n = 0;
    if (!::WinHttpReadData(request.h, buf.get(), 65536, &n)) fail(::GetLastError(), url);
    if (n == 0) break;
    // `got` never exceeds `cap`, so the subtraction cannot wrap. With a cap of 100000 and 65536
    // received, 34464 bytes still fit; a longer piece throws before `put` sees it.
    if (n > req.cap - got)
      throw Error("filen er større end " + std::to_string(req.cap) + " bytes (" + url + ")");
    put(std::string_view(buf.get(), n));
    got += n;
  }
  // A connection closed early can pass for the end of the body; the
  // announced length tells them apart.
  wchar_t length[32] = {};
  // In bytes, not characters. A reply without the header skips the check.
  DWORD length_size = sizeof length;
  if (::WinHttpQueryHeaders(request.h, WINHTTP_QUERY_CONTENT_LENGTH, WINHTTP_HEADER_NAME_BY_INDEX, length,
                            &length_size, WINHTTP_NO_HEADER_INDEX)) {
    uint64_t announced = 0;
    bool digits = length[0] != 0;
    for (const wchar_t* p = length; *p && digits; ++p) {
      // The bound keeps announced * 10 + 9 within 64 bits. A value that is too large or not all
      // digits counts as no announcement, not as an error.
      if (*p < L'0' || *p > L'9' || announced > (UINT64_MAX - 9) / 10)
        digits = false;
      else
        announced = announced * 10 + uint64_t(*p - L'0');
    }
    if (digits && announced != got)
      throw Error("serveren sendte " + std::to_string(got) + " af " + std::to_string(announced) + " bytes (" +
                  url + ")");
  }
  return got;
}

}  // namespace vardeen
