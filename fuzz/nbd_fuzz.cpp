// Feeds bytes to one NBD connection as everything its client sends: the
// client flags, options, then transmission requests (and the data of
// writes), over two exports in memory, an ISO that gets its zero prefix and
// a raw image. A model of the server alongside says, for every byte read,
// which reply must follow, and checks that:
// - only the end of the input ends a session early (no other failure),
// - every reply is exactly the one the model expects, in order, and each
//   comes before the session reads again,
// - a read answered without error carries exactly the export's bytes,
// - the session stops at the same place as the model (a bad magic, an
//   oversized option, an unknown OPT_EXPORT_NAME, OPT_ABORT, CMD_DISC).
// Replies are checked one at a time and then dropped; only their count is
// kept.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "errors.h"
#include "memfd_image.h"
#include "nbd_session.h"
#include "piece.h"

namespace nbd = vardeen::nbd;

namespace {

void require(bool ok) {
  if (!ok) __builtin_trap();
}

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
uint32_t get32(const char* p) {
  return uint32_t(uint8_t(p[0])) << 24 | uint32_t(uint8_t(p[1])) << 16 | uint32_t(uint8_t(p[2])) << 8 |
         uint8_t(p[3]);
}

// One export: its image file (a memfd reached through a link of the
// export's name, so the name gives it its layout) and every byte a client
// may read from it.
struct Image {
  std::string name;
  std::filesystem::path path;
  std::string exported;
};

// The two exports, made once per process in a scratch directory that goes
// when the process ends.
class Images {
 public:
  Images() {
    char tmpl[] = "/tmp/nbd_fuzz.XXXXXX";
    if (!mkdtemp(tmpl)) std::abort();
    dir_ = tmpl;
    // The ISO reaches past its zeroed system area, so image bytes show.
    iso = make("a.iso", 40960, nbd::ISO_OFFSET, nbd::ISO_SYSTEM_AREA, 1);
    img = make("b.img", 3000, 0, 0, 2);
  }
  ~Images() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  const Image* find(std::string_view name) const {
    if (name == iso.name) return &iso;
    if (name == img.name) return &img;
    return nullptr;
  }

  Image iso, img;

 private:
  Image make(const std::string& name, size_t size, uint64_t prefix, uint64_t zeroed, uint32_t seed) {
    std::string file(size, '\0');
    for (auto& c : file) c = char((seed = seed * 1103515245 + 12345) >> 16);
    int fd = memfd_create(name.c_str(), MFD_CLOEXEC);
    if (fd < 0) std::abort();
    fuzzing::write_at(fd, 0, reinterpret_cast<const uint8_t*>(file.data()), file.size());
    Image im{name, dir_ / name, std::string(prefix, '\0') + file};
    std::memset(im.exported.data() + prefix, 0, zeroed);
    std::filesystem::create_symlink(fuzzing::fd_path(fd), im.path);
    return im;
  }

  std::filesystem::path dir_;
};

const Images& images() {
  static const Images im;
  return im;
}

const nbd::Exports& exports() {
  static const nbd::Exports e{[](std::string_view name) -> std::optional<std::filesystem::path> {
                                if (const Image* im = images().find(name)) return im->path;
                                return std::nullopt;
                              },
                              [] {
                                return std::vector<std::string>{images().iso.name, images().img.name};
                              }};
  return e;
}

std::string option_reply(uint32_t option, uint32_t type, std::string_view data = {}) {
  std::string out;
  put64(out, nbd::REPLY_MAGIC);
  put32(out, option);
  put32(out, type);
  put32(out, uint32_t(data.size()));
  out += data;
  return out;
}

std::string simple_reply(uint32_t error, uint64_t handle) {
  std::string out;
  put32(out, nbd::SIMPLE_REPLY);
  put32(out, error);
  put64(out, handle);
  return out;
}

std::string size_and_flags(const Image& im) {
  std::string out;
  put64(out, im.exported.size());
  put16(out, nbd::TX_FLAGS);
  return out;
}

// The client's bytes, the server's replies checked against the model.
class Wire : public nbd::Stream {
 public:
  explicit Wire(std::string_view in) : in_(in) {
    std::string greeting = "NBDMAGICIHAVEOPT";
    put16(greeting, nbd::FLAG_FIXED_NEWSTYLE | nbd::FLAG_NO_ZEROES);
    expected_.push_back(greeting);
  }

  void read(char* buf, size_t n) override {
    require(expected_.empty());  // every reply went out before the next read
    switch (state_) {
      case State::flags:
        require(n == 4);
        break;
      case State::option_header:
        require(n == nbd::OPTION_HEADER_SIZE);
        break;
      case State::option_data:
        require(n == option_length_);
        break;
      case State::request:
        require(n == nbd::REQUEST_SIZE);
        break;
      case State::write_data:
      case State::done:
        require(false);
    }
    if (n > in_.size() - pos_) throw nbd::PeerClosed();
    std::memcpy(buf, in_.data() + pos_, n);
    pos_ += n;
    model(std::string_view(buf, n));
  }

  void skip(uint64_t n) override {
    require(expected_.empty() && state_ == State::write_data && n == write_length_);
    if (n > in_.size() - pos_) throw nbd::PeerClosed();
    pos_ += size_t(n);
    expected_.push_back(simple_reply(nbd::ERR_PERM, write_handle_));
    state_ = State::request;
  }

  void send(std::span<const vardeen::Piece> pieces) override {
    reply_.clear();
    for (const vardeen::Piece& p : pieces) {
      // The exports never shrink, so every piece delivers in full.
      require(vardeen::append_piece(reply_, p) == p.size());
    }
    sent_ += reply_.size();
    require(!expected_.empty() && reply_ == expected_.front());
    expected_.pop_front();
  }

  // Where the model says the session must have stopped by itself.
  bool finished() const { return state_ == State::done && expected_.empty(); }
  bool all_sent() const { return expected_.empty(); }
  const Image* chosen() const { return chosen_; }

 private:
  enum class State { flags, option_header, option_data, request, write_data, done };

  void model(std::string_view got) {
    switch (state_) {
      case State::flags:
        no_zeroes_ = (get32(got.data()) & nbd::FLAG_NO_ZEROES) != 0;
        state_ = State::option_header;
        return;
      case State::option_header:
        option_ = get32(got.data() + 8);
        option_length_ = get32(got.data() + 12);
        state_ = got.substr(0, 8) == "IHAVEOPT" && option_length_ <= nbd::MAX_OPTION_DATA ? State::option_data
                                                                                          : State::done;
        return;
      case State::option_data:
        return option(got);
      case State::request:
        return request(got);
      default:
        require(false);
    }
  }

  void option(std::string_view data) {
    state_ = State::option_header;
    switch (option_) {
      case nbd::OPT_EXPORT_NAME: {
        const Image* im = images().find(data);
        if (!im) {
          state_ = State::done;
          return;
        }
        std::string answer = size_and_flags(*im);
        if (!no_zeroes_) answer.append(124, '\0');
        expected_.push_back(answer);
        chosen_ = im;
        state_ = State::request;
        return;
      }
      case nbd::OPT_INFO:
      case nbd::OPT_GO: {
        // A 32-bit length, then the name, cut where the data ends.
        std::string_view name;
        if (data.size() >= 4) name = data.substr(4, std::min<size_t>(get32(data.data()), data.size() - 4));
        const Image* im = images().find(name);
        if (!im) {
          expected_.push_back(option_reply(option_, nbd::REP_ERR_UNKNOWN));
          return;
        }
        std::string info;
        put16(info, 0);
        info += size_and_flags(*im);
        expected_.push_back(option_reply(option_, nbd::REP_INFO, info));
        expected_.push_back(option_reply(option_, nbd::REP_ACK));
        if (option_ == nbd::OPT_GO) {
          chosen_ = im;
          state_ = State::request;
        }
        return;
      }
      case nbd::OPT_LIST:
        for (const Image* im : {&images().iso, &images().img}) {
          std::string d;
          put32(d, uint32_t(im->name.size()));
          expected_.push_back(option_reply(option_, nbd::REP_SERVER, d + im->name));
        }
        expected_.push_back(option_reply(option_, nbd::REP_ACK));
        return;
      case nbd::OPT_ABORT:
        expected_.push_back(option_reply(option_, nbd::REP_ACK));
        state_ = State::done;
        return;
      default:
        expected_.push_back(option_reply(option_, nbd::REP_ERR_UNSUP));
    }
  }

  void request(std::string_view raw) {
    nbd::Request r = nbd::parse_request(raw.data());
    if (r.magic != nbd::REQ_MAGIC || r.type == nbd::CMD_DISC) {
      state_ = State::done;
      return;
    }
    switch (r.type) {
      case nbd::CMD_READ: {
        const std::string& bytes = chosen_->exported;
        const bool ok =
            r.length <= nbd::MAX_READ && r.offset <= bytes.size() && r.length <= bytes.size() - r.offset;
        std::string reply = simple_reply(ok ? 0 : nbd::ERR_INVAL, r.handle);
        if (ok) reply.append(bytes, size_t(r.offset), r.length);
        expected_.push_back(std::move(reply));
        return;
      }
      case nbd::CMD_WRITE:
        write_length_ = r.length;
        write_handle_ = r.handle;
        state_ = State::write_data;
        return;
      case nbd::CMD_FLUSH:
        expected_.push_back(simple_reply(0, r.handle));
        return;
      default:
        expected_.push_back(simple_reply(nbd::ERR_INVAL, r.handle));
    }
  }

  std::string_view in_;
  size_t pos_ = 0;
  State state_ = State::flags;
  bool no_zeroes_ = false;
  uint32_t option_ = 0;
  uint32_t option_length_ = 0;
  uint32_t write_length_ = 0;
  uint64_t write_handle_ = 0;
  const Image* chosen_ = nullptr;
  std::deque<std::string> expected_;
  std::string reply_;
  uint64_t sent_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Wire wire(std::string_view(reinterpret_cast<const char*>(data), size));
  nbd::Session session(wire, exports());
  try {
    session.greet();
    std::optional<nbd::Export> e = session.negotiate();
    require(e.has_value() == (wire.chosen() != nullptr));
    if (e) {
      const Image& im = *wire.chosen();
      require(e->name == im.name && e->size == im.exported.size());
      session.transmit(*e);
    }
    require(wire.finished());
  } catch (const nbd::PeerClosed&) {
    // The input ran out where the session needed more.
    require(wire.all_sent());
  }
  return 0;
}
