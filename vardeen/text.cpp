#include "text.h"

#include <algorithm>
#include <clocale>
#include <cwctype>

#ifndef _WIN32
#include <locale.h>
#include <wctype.h>
#endif

namespace vardeen {

void append_utf8(std::string& out, char32_t cp) {
  if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) cp = 0xFFFD;
  if (cp < 0x80) {
    out += char(cp);
  } else if (cp < 0x800) {
    out += char(0xC0 | (cp >> 6));
    out += char(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    // U+20AC gives E2 82 AC: the top 4 bits go into the lead byte, then 6 bits into each byte
    // after it.
    out += char(0xE0 | (cp >> 12));
    out += char(0x80 | ((cp >> 6) & 0x3F));
    out += char(0x80 | (cp & 0x3F));
  } else {
    out += char(0xF0 | (cp >> 18));
    out += char(0x80 | ((cp >> 12) & 0x3F));
    out += char(0x80 | ((cp >> 6) & 0x3F));
    out += char(0x80 | (cp & 0x3F));
  }
}

namespace {

// Decodes one code point at s[i]. On success returns the code point and sets
// len; on failure returns -1 and sets len to the length of the maximal
// subpart that must be replaced by one U+FFFD (at least 1).
long decode_one(std::string_view s, size_t i, size_t& len) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) {
    len = 1;
    return c;
  }
  size_t need;
  char32_t cp;
  unsigned char lo = 0x80, hi = 0xBF;
  // C0 and C1 are left out because they could only start overlong forms of ASCII; they end in the
  // last branch with stray continuation bytes and F5 to FF.
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    cp = c & 0x0F;
    // The narrowed range holds for the first continuation byte only. It shuts out overlong forms
    // after E0 and F0, surrogates after ED and values past U+10FFFF after F4.
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    cp = c & 0x07;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    len = 1;
    return -1;
  }
  size_t k = 1;
  for (; k <= need; ++k) {
    if (i + k >= s.size()) break;
    unsigned char t = b(i + k);
    if (k == 1 ? (t < lo || t > hi) : (t < 0x80 || t > 0xBF)) break;
    cp = (cp << 6) | (t & 0x3F);
  }
  // k counts the bytes accepted before the break, and the offending byte is not among them. E2 82
  // 41 gives len 2, so the 41 is then read as "A".
  if (k <= need) {
    len = k;
    return -1;
  }
  len = need + 1;
  return long(cp);
}

}  // namespace

std::string utf8_replace(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  size_t i = 0;
  while (i < bytes.size()) {
    size_t len;
    long cp = decode_one(bytes, i, len);
    if (cp < 0)
      out += "\xEF\xBF\xBD";
    else
      out.append(bytes.substr(i, len));
    i += len;
  }
  return out;
}

bool utf8_valid(std::string_view bytes) {
  size_t i = 0;
  while (i < bytes.size()) {
    size_t len;
    if (decode_one(bytes, i, len) < 0) return false;
    i += len;
  }
  return true;
}

std::string latin1_to_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  // The unsigned type matters: a sign-extended E9 would be out of range and come out as U+FFFD
  // instead of U+00E9.
  for (unsigned char c : bytes) append_utf8(out, c);
  return out;
}

namespace {
std::string utf16_to_utf8(std::string_view bytes, bool big_endian) {
  std::string out;
  size_t n = bytes.size() / 2;
  auto unit = [&](size_t k) -> char32_t {
    auto a = static_cast<unsigned char>(bytes[2 * k]);
    auto b = static_cast<unsigned char>(bytes[2 * k + 1]);
    return big_endian ? char32_t(a << 8 | b) : char32_t(b << 8 | a);
  };
  for (size_t k = 0; k < n; ++k) {
    char32_t u = unit(k);
    // A high surrogate without a low one after it consumes only itself, so the next unit is still
    // decoded on its own.
    if (u >= 0xD800 && u <= 0xDBFF && k + 1 < n) {
      char32_t v = unit(k + 1);
      if (v >= 0xDC00 && v <= 0xDFFF) {
        // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = U+1F600.
        append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (v - 0xDC00));
        ++k;
        continue;
      }
    }
    append_utf8(out, u);  // a lone surrogate becomes U+FFFD there
  }
  if (bytes.size() % 2) out += "\xEF\xBF\xBD";
  return out;
}
}  // namespace

std::string utf16be_to_utf8(std::string_view bytes) { return utf16_to_utf8(bytes, true); }
std::string utf16le_to_utf8(std::string_view bytes) { return utf16_to_utf8(bytes, false); }

namespace {
char32_t lower_cp(char32_t cp) {
#ifdef _WIN32
  if (cp > 0xFFFF) return cp;  // wchar_t is 16 bits there
  return char32_t(towlower(wint_t(cp)));
#else
  // The C.UTF-8 locale carries the full Unicode case tables; it is built
  // once and used without touching the process locale.
  static const locale_t loc = [] {
    locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t(nullptr));
    if (!l) l = newlocale(LC_CTYPE_MASK, "en_US.UTF-8", locale_t(nullptr));
    return l;
  }();
  // With neither locale available, lower() changes ASCII letters only.
  if (!loc) return (cp >= 'A' && cp <= 'Z') ? cp + 32 : cp;
  return char32_t(towlower_l(wint_t(cp), loc));
#endif
}
}  // namespace

std::string lower(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size());
  size_t i = 0;
  while (i < utf8.size()) {
    unsigned char c = static_cast<unsigned char>(utf8[i]);
    if (c < 0x80) {
      out += (c >= 'A' && c <= 'Z') ? char(c + 32) : char(c);
      ++i;
      continue;
    }
    size_t len;
    long cp = decode_one(utf8, i, len);
    i += len;
    if (cp < 0) {
      out += "\xEF\xBF\xBD";
    } else if (cp == 0x130) {
      // Handled here because lower_cp can answer only one code point.
      out += "i\xCC\x87";
    } else {
      append_utf8(out, lower_cp(char32_t(cp)));
    }
  }
  return out;
}

char32_t next_code_point(std::string_view s, size_t& i) {
  size_t len;
  long cp = decode_one(s, i, len);
  i += len;
  return cp < 0 ? char32_t(0xFFFD) : char32_t(cp);
}

bool is_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

size_t space_at(std::string_view s, size_t i) {
  size_t j = i;
  return is_space(next_code_point(s, j)) ? j - i : 0;
}

std::string_view strip_space(std::string_view s) {
  size_t begin = 0;
  while (begin < s.size()) {
    size_t n = space_at(s, begin);
    if (n == 0) break;
    begin += n;
  }
  size_t end = begin;
  // Scans forward because code points are decoded from their lead byte. end moves only past
  // non-blanks, so inner blanks stay: " a b " gives begin 1 and end 4. All-blank input leaves end
  // at begin, an empty view. The result points into the caller's bytes.
  for (size_t i = begin; i < s.size();) {
    if (size_t n = space_at(s, i)) {
      i += n;
      continue;
    }
    next_code_point(s, i);
    end = i;
  }
  return s.substr(begin, end - begin);
}

std::optional<int64_t> parse_whole(std::string_view s) {
  auto space = [](char c) { return c == ' ' || (c >= 0x09 && c <= 0x0D); };
  size_t i = 0, n = s.size();
  while (i < n && space(s[i])) ++i;
  while (n > i && space(s[n - 1])) --n;
  if (i == n) return std::nullopt;
  bool neg = false;
  if (s[i] == '+' || s[i] == '-') neg = s[i++] == '-';
  // A sign with no digits after it is not a number.
  if (i == n) return std::nullopt;
  // The negative side reaches one further, so that INT64_MIN parses.
  const uint64_t limit = neg ? uint64_t(INT64_MAX) + 1 : uint64_t(INT64_MAX);
  uint64_t v = 0;
  for (; i < n; ++i) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    unsigned d = unsigned(s[i] - '0');
    // Tested before multiplying, so v never passes limit. With v at 922337203685477580 and a
    // positive sign, a final 7 still fits and an 8 is refused.
    if (v > (limit - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  // Negated while unsigned, since 2^63 has no positive int64_t form.
  return neg ? int64_t(0 - v) : int64_t(v);
}

bool script_safe_path(std::string_view path) {
  if (path.empty() || path.size() > MAX_SCRIPT_PATH) return false;
  size_t start = 0;
  for (;;) {
    const size_t slash = std::min(path.find('/', start), path.size());
    const std::string_view part = path.substr(start, slash - start);
    if (part.empty() || part == "." || part == "..") return false;
    for (char c : part) {
      const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                         std::string_view("-._~+=,").find(c) != std::string_view::npos;
      if (!plain) return false;
    }
    if (slash == path.size()) return true;
    start = slash + 1;
  }
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  // Bytes of multi-byte sequences are all 0x80 or above, so they never match and the length stays
  // the same.
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = char(c + 32);
  return out;
}

}  // namespace vardeen
