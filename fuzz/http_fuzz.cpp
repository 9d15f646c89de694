// Feeds bytes to the pure HTTP helpers (request heads, targets, queries,
// ranges, Basic credentials, JSON) and checks what must hold for any input:
// no helper fails on hostile bytes, decoded texts are valid UTF-8, a range
// answer never reaches past its resource, the head rewrite is idempotent
// and JSON text reads back as itself.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "errors.h"
#include "http_text.h"
#include "text.h"

namespace {

void require(bool ok) {
  if (!ok) __builtin_trap();
}

bool inside(std::string_view part, std::string_view whole) {
  return part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size();
}

void targets(std::string_view in) {
  auto t = vardeen::split_target(in);
  if (!t) return;
  require(t->path.starts_with("/"));
  require(inside(t->query, in) || t->query.empty());
  std::string path = vardeen::decode_path(t->path);
  require(vardeen::utf8_valid(path));
  for (const auto& [k, v] : vardeen::parse_query(t->query)) {
    require(vardeen::utf8_valid(k) && vardeen::utf8_valid(v));
    require(!v.empty());
  }
}

void ranges(std::string_view in) {
  // The first eight bytes give the resource's size, the rest is the header.
  uint64_t size = 0;
  size_t n = std::min<size_t>(8, in.size());
  std::memcpy(&size, in.data(), n);
  auto r = vardeen::resolve_range(in.substr(n), size);
  require(r.size == size);
  switch (r.status) {
    case 200:
      require(r.start == 0 && r.length == size && r.content_range().empty());
      break;
    case 206:
      require(r.length > 0 && r.start < size && r.length <= size - r.start);
      require(r.content_range().starts_with("bytes " + std::to_string(r.start) + "-"));
      break;
    case 416:
      require(r.length == 0 && r.content_range() == "bytes */" + std::to_string(size));
      break;
    default:
      require(false);
  }
}

void credentials(std::string_view in) {
  if (auto b = vardeen::base64_decode(in)) require(b->size() <= in.size() / 4 * 3 + 3);
  if (auto p = vardeen::basic_password(in)) require(vardeen::utf8_valid(*p));
  size_t half = in.size() / 2;
  std::string_view a = in.substr(0, half), b = in.substr(half);
  require(vardeen::constant_time_equal(a, b) == (a == b));
  require(vardeen::constant_time_equal(in, in));
}

void heads(std::string_view in) {
  std::string once = vardeen::drop_empty_content_length(in);
  require(once.size() <= in.size());
  require(vardeen::drop_empty_content_length(once) == once);
}

void json(std::string_view in) {
  std::string text;
  try {
    text = vardeen::json_text(vardeen::parse_json(in));
  } catch (const vardeen::Error&) {
    return;
  }
  require(vardeen::utf8_valid(text));
  require(vardeen::json_text(vardeen::parse_json(text)) == text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  targets(in);
  ranges(in);
  credentials(in);
  heads(in);
  json(in);
  return 0;
}
