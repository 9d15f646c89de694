#include "initrd.h"

#include <lzma.h>
#include <zlib.h>
#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <memory>

#include "errors.h"
#include "text.h"

namespace vardeen {

namespace {

// Each layer reads ahead through one buffer of this size, and decoders write
// straight into the buffer of the layer above them.
constexpr size_t CHUNK = WALK_BUFFER;

// What zlib's inflate holds: its state and a 32 KiB window.
constexpr uint64_t GZIP_MEMORY = 48 << 10;

// Enough bytes for any Zstandard frame header, which states the content
// size that is checked before the frame is decompressed.
constexpr size_t ZSTD_HEADER_MAX = 18;

// What a Zstandard decoder holds beside its window: the input block, the
// output margin and its tables.
constexpr uint64_t ZSTD_OVERHEAD = 1 << 20;

size_t round4(size_t n) { return n + (-n & 3); }

bool is_magic(ByteView buf, size_t pos) {
  if (!buf.has(pos, 6)) return false;
  std::string_view m = buf.str(pos, 6);
  return std::find(_MAGICS.begin(), _MAGICS.end(), m) != _MAGICS.end();
}

std::string hex_bytes(std::string_view b) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  for (unsigned char c : b) {
    s += digits[c >> 4];
    s += digits[c & 15];
  }
  return s;
}

// One 8-digit header field; either letter case. Anything else, including a
// sign, spaces or "0x", is malformed: strtoul would take those.
uint32_t hex8(ByteView buf, size_t off, uint64_t header) {
  std::string_view f = buf.str(off, 8);
  uint32_t v = 0;
  for (char c : f) {
    uint32_t d;
    if (c >= '0' && c <= '9') {
      d = uint32_t(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      d = uint32_t(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      d = uint32_t(c - 'A' + 10);
    } else {
      throw MalformedError("ugyldigt talfelt i cpio-hoved ved byte " + std::to_string(header));
    }
    v = v << 4 | d;
  }
  return v;
}

// The two sizes of the header that starts `head` (CPIO_HEADER bytes), which
// lies at `at` of what is walked.
struct Sizes {
  uint32_t file;
  uint32_t name;
};
Sizes header_sizes(ByteView head, uint64_t at) {
  const Sizes s{hex8(head, 54, at), hex8(head, 94, at)};
  if (s.name == 0 || s.name > MAX_CPIO_NAME)
    throw MalformedError("ugyldig navnelængde i cpio-hoved ved byte " + std::to_string(at));
  return s;
}

[[noreturn]] void cut_entry(uint64_t at) {
  throw MalformedError("afkortet cpio-post ved byte " + std::to_string(at));
}
[[noreturn]] void corrupt(const char* fmt) {
  throw MalformedError(std::string("beskadigede ") + fmt + "-data i initrd'en");
}
[[noreturn]] void truncated(const char* fmt) {
  throw MalformedError(std::string(fmt) + "-data i initrd'en slutter for tidligt");
}
[[noreturn]] void too_much_memory(const char* fmt) {
  throw MalformedError(std::string(fmt) + "-data i initrd'en kræver for meget hukommelse");
}

// What one call may still spend, over all its layers.
struct Budget {
  explicit Budget(uint64_t cap) : output_left(cap), cap(cap) {}
  // A walk within `grant` bytes of `pool`: the decoders get what the
  // buffers and the wanted files (`wanted_total`) leave of it.
  Budget(uint64_t cap, MemoryPool* pool, uint64_t grant, uint64_t wanted_total)
      : output_left(cap), cap(cap), pool(pool), grant(grant) {
    const uint64_t fixed = walk_memory(wanted_total) - MAX_DECODER_MEMORY;
    memory_left = grant > fixed ? std::min(MAX_DECODER_MEMORY, grant - fixed) : 0;
  }
  // Counts n bytes of output; fails when they do not fit.
  void produced(uint64_t n) {
    need(n);
    output_left -= n;
  }
  // Fails now when n more bytes of output would not fit.
  void need(uint64_t n) const {
    if (n > output_left)
      throw MalformedError("udpakket initrd fylder mere end " + std::to_string(cap) + " bytes");
  }
  // Counts n bytes held by the walk; fails when they pass its grant.
  void hold(uint64_t n) {
    if (n > grant - held) throw MalformedError("initrd'en kræver for meget hukommelse");
    held += n;
    if (pool) pool->count(int64_t(n));
  }
  void release(uint64_t n) {
    held -= n;
    if (pool) pool->count(-int64_t(n));
  }
  uint64_t output_left;
  const uint64_t cap;
  uint64_t memory_left = MAX_DECODER_MEMORY;
  MemoryPool* const pool = nullptr;
  const uint64_t grant = UINT64_MAX;
  uint64_t held = 0;
};

// Bytes a walk holds for as long as this lives.
class Held {
 public:
  Held(Budget& b, uint64_t n) : b_(b), n_(n) { b_.hold(n_); }
  ~Held() { b_.release(n_); }
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;

 private:
  Budget& b_;
  const uint64_t n_;
};

// One decoder's part of the walk's decoder memory: what it holds now, and
// the most it may grow to (what it holds plus what no other decoder holds).
class MemoryShare {
 public:
  explicit MemoryShare(Budget& b) : b_(b) {}
  MemoryShare(const MemoryShare&) = delete;
  MemoryShare& operator=(const MemoryShare&) = delete;
  ~MemoryShare() {
    b_.memory_left += held_;
    b_.release(held_);
  }
  uint64_t limit() const { return b_.memory_left + held_; }
  void hold(uint64_t n) {
    const uint64_t lim = limit();
    const uint64_t now = std::min(n, lim);
    if (now > held_) {
      b_.hold(now - held_);
    } else {
      b_.release(held_ - now);
    }
    held_ = now;
    b_.memory_left = lim - held_;
  }

 private:
  Budget& b_;
  uint64_t held_ = 0;
};

// The bytes of one layer, pulled on demand.
class Input {
 public:
  virtual ~Input() = default;
  // Up to `n` (> 0) bytes to `out`; 0 only at the end.
  virtual size_t read(uint8_t* out, size_t n) = 0;
};

class SourceInput : public Input {
 public:
  explicit SourceInput(const InitrdSource& source) : source_(source) {}
  size_t read(uint8_t* out, size_t n) override {
    const size_t got = std::min(source_(pos_, reinterpret_cast<char*>(out), n), n);
    pos_ += got;
    return got;
  }

 private:
  const InitrdSource& source_;
  uint64_t pos_ = 0;
};

// One layer as its walker and the decoder above it see it: a position
// counted from the layer's start and a look-ahead of up to CHUNK bytes.
class Layer {
 public:
  Layer(Input& in, Budget& b) : held_(b, CHUNK), in_(in), buf_(std::make_unique<uint8_t[]>(CHUNK)) {}
  // At least min(n, what is left) bytes from the position; n <= CHUNK.
  ByteView peek(size_t n) {
    if (end_ - start_ < n && !eof_) {
      std::memmove(buf_.get(), buf_.get() + start_, end_ - start_);
      end_ -= start_;
      start_ = 0;
      // Filled to the brim, not just to n: what the layer holds after a
      // fill, and so every view a decoder is handed, then depends on the
      // bytes alone and not on the pieces they arrive in. libzstd's
      // streamed and one-pass paths disagree over some degenerate frames,
      // so its answer follows those views.
      while (end_ < CHUNK && !eof_) {
        const size_t got = in_.read(buf_.get() + end_, CHUNK - end_);
        eof_ = got == 0;
        end_ += got;
      }
    }
    return ByteView(buf_.get() + start_, end_ - start_);
  }
  void consume(size_t n) {
    start_ += n;
    pos_ += n;
  }
  bool at_end() { return peek(1).empty(); }
  // Passes over up to n bytes and answers how many there were.
  uint64_t skip(uint64_t n) {
    uint64_t done = 0;
    while (done < n) {
      ByteView v = peek(1);
      if (v.empty()) break;
      const size_t step = size_t(std::min<uint64_t>(v.size(), n - done));
      consume(step);
      done += step;
    }
    return done;
  }
  void skip_nul() {
    for (ByteView v = peek(1); !v.empty(); v = peek(1)) {
      size_t zeros = 0;
      while (zeros < v.size() && v.data()[zeros] == 0) ++zeros;
      consume(zeros);
      if (zeros < v.size()) return;
    }
  }
  uint64_t pos() const { return pos_; }

 private:
  Held held_;
  Input& in_;
  std::unique_ptr<uint8_t[]> buf_;
  size_t start_ = 0, end_ = 0;
  uint64_t pos_ = 0;
  bool eof_ = false;
};

// A later xz stream of the layer at `depth` failed after some of its output
// had been walked: the walk is made again with that layer ending at
// `offset`, the end of its last valid stream. Not an exception of the
// program's kinds, so that nothing on the way catches it.
struct XzCut {
  int depth;
  uint64_t offset;
};
// Where the layers at each depth end, found by earlier walks.
using Cuts = std::map<int, uint64_t>;

class Gunzip : public Input {
 public:
  Gunzip(Layer& in, Budget& b) : in_(in), b_(b), mem_(b) {
    if (mem_.limit() < GZIP_MEMORY) too_much_memory("gzip");
    mem_.hold(GZIP_MEMORY);
    if (inflateInit2(&z_, 16 + MAX_WBITS) != Z_OK) throw Error("gzip-udpakning kunne ikke startes");
  }
  ~Gunzip() override { inflateEnd(&z_); }
  size_t read(uint8_t* out, size_t n) override {
    for (;;) {
      if (member_done_) {
        in_.skip_nul();
        if (in_.at_end()) return 0;
        ByteView sig = in_.peek(2);
        if (sig.size() < 2 || sig.data()[0] != 0x1f || sig.data()[1] != 0x8b)
          throw MalformedError("ugyldige data efter gzip-data i initrd'en");
        if (inflateReset(&z_) != Z_OK) corrupt("gzip");
        member_done_ = false;
      }
      ByteView src = in_.peek(1);
      z_.next_in = const_cast<Bytef*>(src.data());
      z_.avail_in = uInt(src.size());
      z_.next_out = out;
      z_.avail_out = uInt(n);
      const int rc = inflate(&z_, Z_NO_FLUSH);
      in_.consume(src.size() - z_.avail_in);
      const size_t made = n - z_.avail_out;
      b_.produced(made);
      if (rc == Z_STREAM_END) {
        member_done_ = true;
      } else if (rc == Z_BUF_ERROR && src.empty()) {
        // No progress with room for output: the input ran out before the
        // member's end.
        truncated("gzip");
      } else if (rc != Z_OK) {
        corrupt("gzip");
      }
      if (made) return made;
    }
  }

 private:
  Layer& in_;
  Budget& b_;
  MemoryShare mem_;
  z_stream z_{};
  bool member_done_ = false;
};

class Unxz : public Input {
 public:
  Unxz(Layer& in, Budget& b, int depth, std::optional<uint64_t> cut)
      : in_(in), b_(b), mem_(b), depth_(depth), cut_(cut) {}
  ~Unxz() override { lzma_end(&s_); }
  // Decodes the rest of the current stream, when it is a later one, and
  // drops its output: a damaged stream throws XzCut, as read would.
  void finish_stream() {
    Held held(b_, CHUNK);
    auto scratch = std::make_unique<uint8_t[]>(CHUNK);
    while (!first_ && in_stream_ && !done_)
      if (read(scratch.get(), CHUNK) == 0) break;
  }
  size_t read(uint8_t* out, size_t n) override {
    static const uint8_t magic[6] = {0xfd, '7', 'z', 'X', 'Z', 0};
    while (!done_) {
      if (!in_stream_) {
        // One stream at a time, so that what follows the last valid one can
        // be told apart from a further stream and ignored.
        if (!first_) {
          in_.skip_nul();
          ByteView sig = in_.peek(sizeof magic);
          if (sig.size() < sizeof magic || !std::equal(magic, magic + sizeof magic, sig.data())) return 0;
          if (cut_ && made_ >= *cut_) return 0;
        }
        if (lzma_stream_decoder(&s_, std::max<uint64_t>(mem_.limit(), 1), 0) != LZMA_OK)
          throw Error("xz-udpakning kunne ikke startes");
        stream_start_ = made_;
        in_stream_ = true;
      }
      ByteView src = in_.peek(1);
      s_.next_in = src.data();
      s_.avail_in = src.size();
      s_.next_out = out;
      s_.avail_out = n;
      // Other layers may have taken memory since the stream began.
      lzma_memlimit_set(&s_, std::max<uint64_t>({mem_.limit(), lzma_memusage(&s_), 1}));
      const lzma_ret rc = lzma_code(&s_, src.empty() ? LZMA_FINISH : LZMA_RUN);
      in_.consume(src.size() - s_.avail_in);
      mem_.hold(lzma_memusage(&s_));
      const size_t made = n - s_.avail_out;
      b_.produced(made);
      made_ += made;
      if (rc == LZMA_STREAM_END) {
        in_stream_ = false;
        first_ = false;
      } else if (rc != LZMA_OK) {
        fail(rc);
        continue;
      }
      if (made) return made;
    }
    return 0;
  }

 private:
  void fail(lzma_ret rc) {
    if (!first_) {
      // A damaged or cut-off stream after a valid one is trailing data like
      // any other: what it produced is dropped, the valid streams stand.
      // Output already walked can only be dropped by walking again.
      if (made_ > stream_start_) throw XzCut{depth_, stream_start_};
      done_ = true;
      return;
    }
    if (rc == LZMA_MEMLIMIT_ERROR) too_much_memory("xz");
    if (rc == LZMA_BUF_ERROR) truncated("xz");
    corrupt("xz");
  }

  Layer& in_;
  Budget& b_;
  MemoryShare mem_;
  const int depth_;
  const std::optional<uint64_t> cut_;
  lzma_stream s_ = LZMA_STREAM_INIT;
  uint64_t made_ = 0;          // output of this layer so far
  uint64_t stream_start_ = 0;  // where the current stream's output began
  bool first_ = true, in_stream_ = false, done_ = false;
};

class Unzstd : public Input {
 public:
  Unzstd(Layer& in, Budget& b) : in_(in), b_(b), mem_(b), d_(ZSTD_createDCtx(), ZSTD_freeDCtx) {
    if (!d_) throw Error("zstd-udpakning kunne ikke startes");
    mem_.hold(ZSTD_sizeof_DCtx(d_.get()));
  }
  size_t read(uint8_t* out, size_t n) override {
    for (;;) {
      if (between_) {
        if (in_.at_end()) return 0;
        start_frame();
      }
      ByteView src = in_.peek(1);
      ZSTD_inBuffer ib{src.data(), src.size(), 0};
      ZSTD_outBuffer ob{out, n, 0};
      const size_t rc = ZSTD_decompressStream(d_.get(), &ob, &ib);
      in_.consume(ib.pos);
      mem_.hold(ZSTD_sizeof_DCtx(d_.get()));
      if (ZSTD_isError(rc)) {
        if (fresh_ && !first_) throw MalformedError("ugyldige data efter zstd-data i initrd'en");
        if (ZSTD_getErrorCode(rc) == ZSTD_error_frameParameter_windowTooLarge) too_much_memory("zstd");
        corrupt("zstd");
      }
      fresh_ = false;
      b_.produced(ob.pos);
      if (rc == 0) {
        first_ = false;
        between_ = true;
      } else if (src.empty() && ob.pos == 0) {
        truncated("zstd");
      }
      if (ob.pos) return ob.pos;
    }
  }

 private:
  void start_frame() {
    // A frame that states its size up front and would not fit fails before
    // a byte of it is produced.
    ByteView head = in_.peek(ZSTD_HEADER_MAX);
    const unsigned long long stated = ZSTD_getFrameContentSize(head.data(), head.size());
    if (stated != ZSTD_CONTENTSIZE_UNKNOWN && stated != ZSTD_CONTENTSIZE_ERROR) b_.need(stated);
    // The window this frame may use is what the walk's memory has left.
    const ZSTD_bounds bounds = ZSTD_dParam_getBounds(ZSTD_d_windowLogMax);
    const uint64_t limit = mem_.limit();
    int log = bounds.lowerBound;
    while (log < bounds.upperBound && limit >= ZSTD_OVERHEAD + (uint64_t(2) << log)) ++log;
    if (limit < ZSTD_OVERHEAD + (uint64_t(1) << log)) too_much_memory("zstd");
    if (ZSTD_isError(ZSTD_DCtx_setParameter(d_.get(), ZSTD_d_windowLogMax, log)))
      throw Error("zstd-udpakning kunne ikke startes");
    between_ = false;
    fresh_ = true;
  }

  Layer& in_;
  Budget& b_;
  MemoryShare mem_;
  std::unique_ptr<ZSTD_DCtx, size_t (*)(ZSTD_DCtx*)> d_;
  bool between_ = true;  // before a frame: at the start or after a whole one
  bool fresh_ = true;    // nothing of the current frame decoded yet
  bool first_ = true;
};

// The decoder for the compressed section that starts at the position of
// `in` and runs to its end.
std::unique_ptr<Input> open_decoder(Layer& in, Budget& b, int depth, const Cuts& cuts) {
  ByteView head = in.peek(6);
  auto starts = [&](std::initializer_list<uint8_t> sig) {
    return head.has(0, sig.size()) && std::equal(sig.begin(), sig.end(), head.data());
  };
  if (starts({0x28, 0xb5, 0x2f, 0xfd})) return std::make_unique<Unzstd>(in, b);
  if (starts({0x1f, 0x8b})) return std::make_unique<Gunzip>(in, b);
  if (starts({0xfd, 0x37, 0x7a, 0x58, 0x5a, 0x00})) {
    auto cut = cuts.find(depth);
    return std::make_unique<Unxz>(in, b, depth,
                                  cut == cuts.end() ? std::nullopt : std::optional<uint64_t>(cut->second));
  }
  throw MalformedError("ukendt initrd-komprimering (" + hex_bytes(head.str().substr(0, 4)) + ")");
}

// What one walk found: the wanted files, and the wanted names whose last
// entry was larger than their limit. The files' bytes count as held by the
// walk until they are handed out or dropped.
struct Found {
  explicit Found(Budget& b) : b(b) {}
  ~Found() {
    for (const auto& [name, data] : files) b.release(data.size());
  }
  Found(const Found&) = delete;
  Found& operator=(const Found&) = delete;
  void keep(const std::string& name, std::string data) {
    drop(name);
    files[name] = std::move(data);  // counted by whoever filled it
  }
  void drop(const std::string& name) {
    if (auto it = files.find(name); it != files.end()) {
      b.release(it->second.size());
      files.erase(it);
    }
  }
  // Hands the files out; they no longer count.
  std::map<std::string, std::string> take() {
    for (const auto& [name, data] : files) b.release(data.size());
    std::map<std::string, std::string> out = std::move(files);
    files.clear();
    return out;
  }
  Budget& b;
  std::map<std::string, std::string> files;
  std::set<std::string> oversized;
};

// The entries of the archive at the position of `in`, up to its trailer or
// to where no further header follows.
void walk_archive(Layer& in, const std::map<std::string, uint64_t>& wanted, Budget& budget, Found& found) {
  for (;;) {
    const uint64_t h = in.pos();
    ByteView head = in.peek(CPIO_HEADER);
    if (head.size() < CPIO_HEADER || !is_magic(head, 0)) return;
    const Sizes size = header_sizes(head, h);
    in.consume(CPIO_HEADER);
    ByteView name_bytes = in.peek(size.name);
    if (name_bytes.size() < size.name) cut_entry(h);
    std::string name = utf8_replace(name_bytes.str(0, size.name - 1));
    in.consume(size.name);
    const uint64_t pad = -in.pos() & 3;
    auto want = wanted.find(name);
    if (size.file == 0) {
      in.skip(pad);  // an empty entry at the very end may lack its padding
      if (want != wanted.end()) {
        found.keep(name, std::string());
        found.oversized.erase(name);
      }
    } else {
      // A file whose data would run past the end is a cut-off archive;
      // handing out the part that is there would pass a damaged file for a
      // whole one.
      if (in.skip(pad) < pad) cut_entry(h);
      if (want != wanted.end() && size.file <= want->second) {
        // Counted from here; once kept, the bytes count as the found file's.
        budget.hold(size.file);
        std::string data;
        try {
          data.reserve(size.file);
          while (data.size() < size.file) {
            ByteView v = in.peek(1);
            if (v.empty()) cut_entry(h);
            const size_t step = std::min<size_t>(v.size(), size.file - data.size());
            data.append(v.str(0, step));
            in.consume(step);
          }
        } catch (...) {
          budget.release(size.file);
          throw;
        }
        found.keep(name, std::move(data));
        found.oversized.erase(name);
      } else {
        if (in.skip(size.file) < size.file) cut_entry(h);
        if (want != wanted.end()) {
          found.drop(name);
          found.oversized.insert(name);
        }
      }
    }
    in.skip(-in.pos() & 3);
    if (name == "TRAILER!!!") return;
  }
}

// One walk over the whole initrd: plain archives and NUL bytes, and a
// compressed section that runs to the end of its layer and becomes the next
// layer.
void walk(const InitrdSource& source, const std::map<std::string, uint64_t>& wanted, Budget& budget,
          const Cuts& cuts, Found& found) {
  SourceInput file(source);
  // Layer k + 1 reads from decoders[k], which reads from layer k. Neither
  // touches the other when it is destroyed.
  std::vector<std::unique_ptr<Input>> decoders;
  std::vector<std::unique_ptr<Layer>> layers;
  layers.push_back(std::make_unique<Layer>(file, budget));
  try {
    for (;;) {
      Layer& in = *layers.back();
      in.skip_nul();
      if (in.at_end()) return;
      if (is_magic(in.peek(6), 0)) {
        // Without a whole header the walk would yield nothing and never move.
        if (in.peek(CPIO_HEADER).size() < CPIO_HEADER)
          throw MalformedError("afkortet cpio-hoved ved byte " + std::to_string(in.pos()));
        walk_archive(in, wanted, budget, found);
        continue;
      }
      if (decoders.size() >= size_t(MAX_LAYERS)) throw MalformedError("initrd'en er pakket i for mange lag");
      decoders.push_back(open_decoder(in, budget, int(decoders.size()) + 1, cuts));
      layers.push_back(std::make_unique<Layer>(*decoders.back(), budget));
    }
  } catch (const MalformedError&) {
    // What failed may have been read out of a later xz stream that turns
    // out damaged further on, and so is to be dropped: such streams are
    // decoded to their ends first (the upper ones first, as they pull on
    // the lower ones), and a damaged one starts the walk again without it.
    for (size_t k = decoders.size(); k-- > 0;) {
      auto* xz = dynamic_cast<Unxz*>(decoders[k].get());
      if (!xz) continue;
      try {
        xz->finish_stream();
      } catch (const MalformedError&) {
        break;  // the output budget ran out: the first failure stands
      }
    }
    throw;
  }
}

InitrdSource memory_source(std::string_view data) {
  return [data](uint64_t offset, char* out, size_t n) -> size_t {
    if (offset >= data.size()) return 0;
    const size_t len = size_t(std::min<uint64_t>(n, data.size() - offset));
    std::memcpy(out, data.data() + offset, len);
    return len;
  };
}

}  // namespace

std::optional<CpioEntry> CpioEntries::next() {
  if (done_ || !buf_.has(pos_, CPIO_HEADER) || !is_magic(buf_, pos_)) {
    done_ = true;
    return std::nullopt;
  }
  const size_t h = pos_;
  const Sizes size = header_sizes(buf_.sub(h, CPIO_HEADER), h);
  const size_t name_at = h + CPIO_HEADER;
  if (!buf_.has(name_at, size.name)) cut_entry(h);
  CpioEntry e;
  e.name = utf8_replace(buf_.str(name_at, size.name - 1));
  const size_t data_at = round4(name_at + size.name);
  // A file whose data would run past the end is a cut-off archive; handing
  // out the part that is there would pass a damaged file for a whole one.
  // An empty entry at the very end may lack its padding.
  if (size.file > 0) {
    if (!buf_.has(data_at, size.file)) cut_entry(h);
    e.data = buf_.str(data_at, size.file);
  }
  e.end = data_at + size.file;
  end_ = e.end;
  pos_ = round4(e.end);
  if (e.name == "TRAILER!!!") done_ = true;
  return e;
}

std::string _decompress(std::string_view buf, uint64_t max_output) {
  Budget budget(max_output);
  const InitrdSource source = memory_source(buf);
  SourceInput file(source);
  Layer in(file, budget);
  auto decoder = open_decoder(in, budget, 1, {});
  std::string out;
  auto chunk = std::make_unique<uint8_t[]>(CHUNK);
  try {
    while (size_t n = decoder->read(chunk.get(), CHUNK)) out.append(reinterpret_cast<char*>(chunk.get()), n);
  } catch (const XzCut& cut) {
    out.resize(size_t(cut.offset));
  }
  return out;
}

uint64_t MemoryPool::admit(uint64_t n) {
  std::unique_lock lock(mu_);
  n = std::min(n, capacity_);
  cv_.wait(lock, [&] { return n <= capacity_ - promised_; });
  promised_ += n;
  return n;
}

void MemoryPool::leave(uint64_t n) {
  {
    std::lock_guard lock(mu_);
    promised_ -= n;
  }
  cv_.notify_all();
}

void MemoryPool::count(int64_t delta) {
  std::lock_guard lock(mu_);
  held_ = uint64_t(int64_t(held_) + delta);
  peak_ = std::max(peak_, held_);
}

uint64_t MemoryPool::held() const {
  std::lock_guard lock(mu_);
  return held_;
}

uint64_t MemoryPool::peak() const {
  std::lock_guard lock(mu_);
  return peak_;
}

void MemoryPool::reset_peak() {
  std::lock_guard lock(mu_);
  peak_ = held_;
}

std::map<std::string, std::string> read_files(const InitrdSource& source,
                                              const std::map<std::string, uint64_t>& wanted,
                                              uint64_t max_output, MemoryPool* pool) {
  uint64_t wanted_total = 0;
  for (const auto& [name, limit] : wanted) wanted_total += std::min(limit, max_output);
  // The promise is made before anything is held and kept to the end, so
  // that no walk waits for memory while it holds some.
  struct Promise {
    MemoryPool* pool;
    uint64_t n;
    ~Promise() {
      if (pool) pool->leave(n);
    }
  } promise{pool, pool ? pool->admit(walk_memory(wanted_total)) : 0};
  Budget budget = pool ? Budget(max_output, pool, promise.n, wanted_total) : Budget(max_output);
  Cuts cuts;
  for (;;) {
    Found found(budget);
    try {
      walk(source, wanted, budget, cuts, found);
    } catch (const XzCut& cut) {
      // Deeper layers were read out of what is now dropped.
      cuts.erase(cuts.lower_bound(cut.depth), cuts.end());
      cuts[cut.depth] = cut.offset;
      continue;
    }
    if (!found.oversized.empty()) {
      const std::string& name = *found.oversized.begin();
      throw MalformedError(name + " i initrd'en fylder mere end " + std::to_string(wanted.at(name)) +
                           " bytes");
    }
    return found.take();
  }
}

std::map<std::string, std::string> read_files(std::string_view data, const std::set<std::string>& wanted,
                                              uint64_t max_output) {
  std::map<std::string, uint64_t> limits;
  for (const auto& name : wanted) limits.emplace(name, max_output);
  return read_files(memory_source(data), limits, max_output);
}

std::string build_cpio(const std::vector<CpioFile>& files) {
  const std::time_t now = std::time(nullptr);
  if (now < 0 || uint64_t(now) > 0xFFFFFFFFu) throw Error("systemtiden passer ikke i et cpio-hoved");
  return build_cpio(files, uint32_t(now));
}

std::string build_cpio(const std::vector<CpioFile>& files, uint32_t mtime) {
  constexpr uint64_t FIELD_MAX = 0xFFFFFFFFu;
  std::string out;
  auto pad4 = [&] { out.append(round4(out.size()) - out.size(), '\0'); };
  auto field = [&](uint32_t v) {
    static const char digits[] = "0123456789ABCDEF";
    for (int shift = 28; shift >= 0; shift -= 4) out += digits[(v >> shift) & 15];
  };
  auto add = [&](uint32_t ino, uint32_t mode, std::string_view name, std::string_view data) {
    if (data.size() > FIELD_MAX || name.size() >= FIELD_MAX)
      throw Error(std::string(name) + " er for stor til et cpio-arkiv");
    out += "070701";
    for (uint32_t v :
         {ino, mode, 0u, 0u, 1u, mtime, uint32_t(data.size()), 0u, 0u, 0u, 0u, uint32_t(name.size() + 1), 0u})
      field(v);
    out += name;
    out += '\0';
    pad4();
    out += data;
    pad4();
  };
  if (files.size() >= FIELD_MAX) throw Error("for mange filer til et cpio-arkiv");
  uint32_t ino = 0;
  for (const CpioFile& f : files) {
    const uint32_t perm = f.perm & 07777;
    if (f.data) {
      add(++ino, 0100000 | perm, f.path, *f.data);
    } else {
      add(++ino, 0040000 | perm, f.path, {});
    }
  }
  add(0, 0, "TRAILER!!!", {});
  out.append((512 - out.size() % 512) % 512, '\0');
  return out;
}

}  // namespace vardeen
