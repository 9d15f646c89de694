#include "platform/secret.h"

// windows.h first: wincrypt.h builds on it
// clang-format off
#include <windows.h>
#include <wincrypt.h>
// clang-format on

#include <cstdint>
#include <memory>

#include "errors.h"
#include "platform/win/wide.h"

namespace vardeen {

namespace {

// Marks a stored value as protected: what follows is the Base64 form of
// the data protection blob. Older files hold plain values, which lack it.
constexpr std::string_view MARK = "dpapi:";

struct LocalBlob {
  DATA_BLOB b{0, nullptr};
  ~LocalBlob() {
    if (b.pbData) {
      SecureZeroMemory(b.pbData, b.cbData);
      LocalFree(b.pbData);
    }
  }
};

std::string _base64(const BYTE* data, DWORD size) {
  DWORD n = 0;
  const DWORD flags = CRYPT_STRING_BASE64 | CRYPT_STRING_NOCRLF;
  if (!CryptBinaryToStringA(data, size, flags, nullptr, &n)) throw Error(system_message(GetLastError()));
  std::string out(n, '\0');
  if (!CryptBinaryToStringA(data, size, flags, out.data(), &n)) throw Error(system_message(GetLastError()));
  out.resize(n);  // without the terminating NUL
  return out;
}

std::string _unbase64(std::string_view text) {
  // An empty text is taken as NUL-ended, which a view need not be.
  if (text.empty() || uint64_t(text.size()) > MAXDWORD) throw Error("ugyldig Base64");
  DWORD n = 0;
  if (!CryptStringToBinaryA(text.data(), DWORD(text.size()), CRYPT_STRING_BASE64, nullptr, &n, nullptr,
                            nullptr))
    throw Error("ugyldig Base64");
  std::string out(n, '\0');
  if (!CryptStringToBinaryA(text.data(), DWORD(text.size()), CRYPT_STRING_BASE64,
                            reinterpret_cast<BYTE*>(out.data()), &n, nullptr, nullptr))
    throw Error("ugyldig Base64");
  out.resize(n);
  return out;
}

}  // namespace

// The tests put a recording stand-in here to see the flags.
decltype(&CryptProtectData) crypt_protect_data = CryptProtectData;

// Machine scope: the service (LocalSystem) and a desktop user of the same
// machine read the same file, so the key cannot be a user's own.
std::string protect_secret(std::string_view plain) {
  if (uint64_t(plain.size()) > MAXDWORD) throw Error("kan ikke beskytte en adgangskode: den er for lang");
  DATA_BLOB in{DWORD(plain.size()), reinterpret_cast<BYTE*>(const_cast<char*>(plain.data()))};
  LocalBlob out;
  if (!crypt_protect_data(&in, L"Vardeen", nullptr, nullptr, nullptr,
                          CRYPTPROTECT_LOCAL_MACHINE | CRYPTPROTECT_UI_FORBIDDEN, &out.b))
    throw Error("kan ikke beskytte en adgangskode: " + system_message(GetLastError()));
  return std::string(MARK) + _base64(out.b.pbData, out.b.cbData);
}

std::string unprotect_secret(std::string_view stored) {
  if (stored.substr(0, MARK.size()) != MARK) return std::string(stored);
  std::string blob = _unbase64(stored.substr(MARK.size()));
  if (blob.empty()) throw Error("ugyldig Base64");
  DATA_BLOB in{DWORD(blob.size()), reinterpret_cast<BYTE*>(blob.data())};
  LocalBlob out;
  if (!CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out.b))
    throw Error("kan ikke læse en beskyttet adgangskode: " + system_message(GetLastError()));
  return std::string(reinterpret_cast<const char*>(out.b.pbData), out.b.cbData);
}

}  // namespace vardeen
