// Feeds bytes to the TFTP request reading (request split, option decoding
// and clamps, the requested name's place in the boot-binaries directory)
// and checks what must hold for any datagram: nothing fails but a malformed
// option value, texts are valid UTF-8, option names are unique and lower
// case, settled values stay in their ranges and the OACK carries exactly the
// accepted options, and a name that resolves is a plain file name.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "errors.h"
#include "text.h"
#include "tftp_packet.h"

namespace {

void require(bool ok) {
  if (!ok) __builtin_trap();
}

void names(std::string_view requested) {
  auto n = vardeen::split_name(requested);
  if (!n) return;
  require(!n->name.empty() && n->name != "." && n->name != "..");
  require(n->name.find_first_of(std::string_view("/\\:\0", 4)) == std::string::npos);
  // The name is the last element: it is found at the end of the request,
  // before any slashes that end it.
  std::string_view trimmed = requested.substr(0, requested.find_last_not_of("/\\") + 1);
  require(trimmed.ends_with(n->name));
}

void options(const vardeen::TftpRequest& req) {
  vardeen::TftpTransferOptions t;
  try {
    t = vardeen::negotiate(req, 123456789);
  } catch (const vardeen::MalformedError&) {
    require(req.option("blksize") || req.option("timeout"));
    return;
  }
  require(t.blksize >= vardeen::TFTP_MIN_BLKSIZE && t.blksize <= vardeen::TFTP_MAX_BLKSIZE);
  require(t.timeout >= vardeen::TFTP_MIN_TIMEOUT && t.timeout <= vardeen::TFTP_MAX_TIMEOUT);
  // An option whose value its range refuses is left out of the answer.
  auto within = [&](const char* name, int64_t low, int64_t high) -> size_t {
    const std::string* v = req.option(name);
    if (!v) return 0;
    auto n = vardeen::option_integer(*v);
    return n && *n >= low && *n <= high ? 1 : 0;
  };
  size_t want = within("blksize", vardeen::TFTP_MIN_BLKSIZE, vardeen::TFTP_BLKSIZE_OPTION_MAX) +
                within("timeout", vardeen::TFTP_MIN_TIMEOUT, vardeen::TFTP_MAX_TIMEOUT) +
                (req.option("tsize") ? 1 : 0);
  require(t.accepted.size() == want);
  for (const auto& [name, value] : t.accepted)
    if (name == "timeout") require(vardeen::option_integer(*req.option("timeout")) == t.timeout);
  static const std::string_view ORDER[] = {"blksize", "timeout", "tsize"};
  size_t at = 0;
  for (const auto& [name, value] : t.accepted) {
    while (at < 3 && ORDER[at] != name) ++at;
    require(at < 3);
    require(vardeen::option_integer(value).has_value());
  }
  std::string oack = vardeen::oack_packet(t.accepted);
  size_t length = 2;
  for (const auto& [name, value] : t.accepted) length += name.size() + value.size() + 2;
  require(oack.size() == length && oack[0] == 0 && oack[1] == vardeen::TFTP_OACK);
  require(t.accepted.empty() || oack.back() == '\0');
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto req = vardeen::parse_request(in);
  require(req.has_value() == (size >= vardeen::TFTP_MIN_PACKET));
  if (req) {
    require(vardeen::utf8_valid(req->filename) && vardeen::utf8_valid(req->mode));
    for (size_t i = 0; i < req->options.size(); ++i) {
      const auto& [name, value] = req->options[i];
      require(vardeen::utf8_valid(name) && vardeen::utf8_valid(value));
      require(vardeen::lower(name) == name);
      for (size_t j = 0; j < i; ++j) require(req->options[j].first != name);
    }
    options(*req);
    names(req->filename);
  }
  names(in);
  return 0;
}
