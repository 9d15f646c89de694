/*
 * Speaks the server side of the NBD protocol for one connection, over a Stream that supplies the
 * bytes and takes the replies. The calls have a fixed order: greet() settles the flags,
 * negotiate() answers options until one yields an open Export, and transmit() serves requests on
 * that Export. The greeting leaves behind whether the client wants the zero padding, which
 * negotiation needs later. Reads pass through plan_read(), which turns a position in the export
 * into a run of zeros followed by a range of the image file.
 */
#include "nbd_session.h"

#include <algorithm>
#include <cstring>
#include <system_error>

#include "text.h"

namespace vardeen::nbd {

namespace {

void put16(std::string& out, uint16_t v) {
  out += char(v >> 8);
  out += char(v);
}
void put32(std::string& out, uint32_t v) {
  put16(out, uint16_t(v >> 16));
  put16(out, uint16_t(v));
}
void put64(std::string& out, uint64_t v) {
  put32(out, uint32_t(v >> 32));
  put32(out, uint32_t(v));
}

// The bytes go through uint8_t first because plain char may be signed: 0xFF would otherwise widen
// to -1 and overwrite the high byte with ones.
uint16_t get16(const char* p) { return uint16_t(uint8_t(p[0]) << 8 | uint8_t(p[1])); }
uint32_t get32(const char* p) { return uint32_t(get16(p)) << 16 | get16(p + 2); }
uint64_t get64(const char* p) { return uint64_t(get32(p)) << 32 | get32(p + 4); }

// The 12 bytes of REP_INFO and of the OPT_EXPORT_NAME answer's start: the
// size and the flags.
std::string size_and_flags(uint64_t size) {
  std::string out;
  put64(out, size);
  put16(out, TX_FLAGS);
  return out;
}

}  // namespace

Layout _layout(const std::filesystem::path& path) {
  if (ascii_lower(path.filename().string()).ends_with(".iso")) return {ISO_OFFSET, ISO_SYSTEM_AREA};
  return {};
}

uint64_t _export_size(const std::filesystem::path& path) {
  std::error_code ec;
  uint64_t size = std::filesystem::file_size(path, ec);
  if (ec) throw IoError("kan ikke læse størrelsen af " + path.filename().string() + ": " + ec.message());
  return size + _layout(path).prefix;
}

// Splits a read into prefix, zeroed head and image data; zeros + file_length is again the length
// asked for. With the ISO layout, 40000 bytes at 1048064 give head 512, pos 0 and zeroed 32768, so
// 33280 zeros and then 6720 bytes from file offset 32768. The comparisons before each subtraction
// keep the unsigned values from wrapping.
ReadPlan plan_read(const Layout& layout, uint64_t offset, uint64_t length) {
  ReadPlan p;
  uint64_t head = offset < layout.prefix ? std::min(length, layout.prefix - offset) : 0;
  uint64_t rest = length - head;
  uint64_t pos = offset > layout.prefix ? offset - layout.prefix : 0;
  uint64_t zeroed = pos < layout.zeroed_head ? std::min(rest, layout.zeroed_head - pos) : 0;
  p.zeros = head + zeroed;
  p.file_offset = pos + zeroed;
  p.file_length = rest - zeroed;
  return p;
}

// Data after the name is ignored. A stated length of 100 in 10 bytes of data yields the 6 bytes
// that are there.
std::string info_name(std::string_view data) {
  if (data.size() < 4) return {};
  uint32_t len = get32(data.data());
  return utf8_replace(data.substr(4, std::min<size_t>(len, data.size() - 4)));
}

Request parse_request(const char* p) {
  return Request{get32(p), get16(p + 4), get16(p + 6), get64(p + 8), get64(p + 16), get32(p + 24)};
}

std::string reply_header(uint32_t error, uint64_t handle) {
  std::string out;
  put32(out, SIMPLE_REPLY);
  put32(out, error);
  put64(out, handle);
  return out;
}

void Session::greet() {
  std::string g(NBDMAGIC, 8);
  g.append(IHAVEOPT, 8);
  put16(g, FLAG_FIXED_NEWSTYLE | FLAG_NO_ZEROES);
  Piece p = Piece::of_bytes(g);
  s_.send({&p, 1});
  char flags[4];
  s_.read(flags, 4);
  // The client's other flags are not looked at.
  no_zeroes_ = (get32(flags) & FLAG_NO_ZEROES) != 0;
}

void Session::_reply(uint32_t option, uint32_t type, std::string_view data) {
  std::string out;
  out.reserve(20 + data.size());
  put64(out, REPLY_MAGIC);
  put32(out, option);
  put32(out, type);
  put32(out, uint32_t(data.size()));
  out += data;
  Piece p = Piece::of_bytes(out);
  s_.send({&p, 1});
}

std::optional<Export> Session::_open(std::string name) {
  auto path = exports_.path(name);
  if (!path) return std::nullopt;
  Export e{std::move(name), *path, File(*path), 0, _layout(*path)};
  // The size of the file that was opened, not of whatever the name stands
  // for a moment later: the handle serves the whole connection.
  e.size = e.file.size() + e.layout.prefix;
  return e;
}

std::optional<Export> Session::negotiate() {
  std::string data;
  for (;;) {
    char head[OPTION_HEADER_SIZE];
    s_.read(head, sizeof head);
    uint32_t option = get32(head + 8), length = get32(head + 12);
    // Checked before the resize, so a client cannot make the buffer grow past the limit. The data
    // is then read for unknown options too, which leaves the stream at the next option header.
    if (std::memcmp(head, IHAVEOPT, 8) != 0 || length > MAX_OPTION_DATA) return std::nullopt;
    data.resize(length);
    s_.read(data.data(), length);

    switch (option) {
      case OPT_EXPORT_NAME: {
        auto e = _open(utf8_replace(data));
        // This option has no error reply in the protocol, so ending the connection is the only
        // refusal.
        if (!e) return std::nullopt;
        std::string answer = size_and_flags(e->size);
        // The padding brings the 10 bytes of size and flags to 134.
        if (!no_zeroes_) answer.append(124, '\0');
        Piece p = Piece::of_bytes(answer);
        s_.send({&p, 1});
        return e;
      }
      case OPT_INFO:
      case OPT_GO: {
        auto e = _open(info_name(data));
        if (!e) {
          // Leaves only the switch: the client may go on and try another name.
          _reply(option, REP_ERR_UNKNOWN);
          break;
        }
        std::string info;
        put16(info, 0);  // information type: export
        info += size_and_flags(e->size);
        _reply(option, REP_INFO, info);
        _reply(option, REP_ACK);
        // After OPT_INFO the opened export is dropped and the negotiation continues; a client that
        // wants it must ask again.
        if (option == OPT_GO) return e;
        break;
      }
      case OPT_LIST:
        for (const std::string& name : exports_.names()) {
          std::string d;
          put32(d, uint32_t(name.size()));
          d += name;
          _reply(option, REP_SERVER, d);
        }
        _reply(option, REP_ACK);
        break;
      case OPT_ABORT:
        _reply(option, REP_ACK);
        return std::nullopt;
      default:
        _reply(option, REP_ERR_UNSUP);
    }
  }
}

void Session::_answer(uint32_t error, uint64_t handle) {
  std::string h = reply_header(error, handle);
  Piece p = Piece::of_bytes(h);
  s_.send({&p, 1});
}

void Session::_read(const Export& e, const Request& r) {
  // Past this check the read lies inside the export, as plan_read() requires. A read of length 0
  // passes and is answered with a bare header.
  if (r.length > MAX_READ || !inside(e.size, r.offset, r.length)) return _answer(ERR_INVAL, r.handle);
  ReadPlan plan = plan_read(e.layout, r.offset, r.length);

  if (r.length <= COPY_LIMIT) {
    // Small: header, zeros and the image's bytes in one buffer, one send.
    if (!copy_) copy_ = std::make_unique<char[]>(REPLY_SIZE + COPY_LIMIT);
    char* out = copy_.get();
    std::memset(out + REPLY_SIZE, 0, size_t(plan.zeros));
    char* data = out + REPLY_SIZE + plan.zeros;
    // The file is read before anything is sent, so a short read can still become an error reply.
    if (plan.file_length > 0 &&
        e.file.pread_into(plan.file_offset, data, size_t(plan.file_length)) < plan.file_length)
      return _answer(ERR_IO, r.handle);
    std::string h = reply_header(0, r.handle);
    std::memcpy(out, h.data(), REPLY_SIZE);
    Piece p = Piece::of_bytes(std::string_view(out, REPLY_SIZE + r.length));
    return s_.send({&p, 1});
  }

  // Large: the parts as they are, the image's bytes straight from the file.
  if (plan.file_length > 0 && e.file.size() < plan.file_offset + plan.file_length)
    return _answer(ERR_IO, r.handle);
  std::string h = reply_header(0, r.handle);
  Piece parts[3] = {Piece::of_bytes(h), Piece::of_zeros(plan.zeros),
                    Piece::of_file(e.file, plan.file_offset, plan.file_length)};
  size_t count = plan.file_length > 0 ? 3 : 2;
  // The read is longer than COPY_LIMIT here, so zeros and file part are never both empty. Without
  // zeros the file part moves up and two pieces remain.
  if (plan.zeros == 0) {
    parts[1] = parts[2];
    --count;
  }
  s_.send({parts, count});
}

void Session::transmit(Export& e) {
  for (;;) {
    char raw[REQUEST_SIZE];
    s_.read(raw, sizeof raw);
    Request r = parse_request(raw);
    // Without the magic the start of the next request is unknown, so nothing more can be read
    // sensibly.
    if (r.magic != REQ_MAGIC) return;
    switch (r.type) {
      case CMD_READ:
        _read(e, r);
        break;
      case CMD_WRITE:
        // The data follows the request on the wire and must be consumed, or its bytes would be
        // parsed as the next request.
        s_.skip(r.length);
        _answer(ERR_PERM, r.handle);
        break;
      case CMD_FLUSH:
        // Nothing is ever written, so there is nothing to flush and success is immediate.
        _answer(0, r.handle);
        break;
      case CMD_DISC:
        return;
      default:
        _answer(ERR_INVAL, r.handle);
    }
  }
}

}  // namespace vardeen::nbd
