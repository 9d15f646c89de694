#include "initrd.h"

#include <lzma.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <ctime>
#include <memory>

#include "errors.h"
#include "text.h"

namespace vardeen {

namespace {

// The decoders write through this bounded chunk, so one call never holds
// more than this beyond the output itself.
constexpr size_t CHUNK = 256 * 1024;

// Most memory an xz stream may ask for (its dictionary): xz -9 needs 65 MiB
// to decompress and initrd tools use far smaller dictionaries, while a forged
// header could otherwise ask for gigabytes before any output exists.
constexpr uint64_t MAX_XZ_MEMORY = 256 << 20;

// zlib counts input in 32-bit units; larger sections are fed in slices.
constexpr size_t MAX_ZLIB_FEED = 1u << 30;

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
uint32_t hex8(ByteView buf, size_t off, size_t header) {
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

// Output of one decompression, refusing to grow past its cap.
// `limit` is what is left of the whole call's allowance, `cap` that
// allowance, which the failure names.
class Output {
 public:
  Output(uint64_t limit, uint64_t cap) : limit_(limit), cap_(cap) {}
  void put(const void* p, size_t n) {
    reserve(n);
    out_.append(static_cast<const char*>(p), n);
  }
  // Fails now when n more bytes would not fit, before any is produced.
  void reserve(uint64_t n) const {
    if (n > limit_ - out_.size())
      throw MalformedError("udpakket initrd fylder mere end " + std::to_string(cap_) + " bytes");
  }
  size_t size() const { return out_.size(); }
  void truncate(size_t n) { out_.resize(n); }
  std::string take() { return std::move(out_); }

 private:
  uint64_t limit_;
  uint64_t cap_;
  std::string out_;
};

[[noreturn]] void corrupt(const char* fmt) {
  throw MalformedError(std::string("beskadigede ") + fmt + "-data i initrd'en");
}
[[noreturn]] void truncated(const char* fmt) {
  throw MalformedError(std::string(fmt) + "-data i initrd'en slutter for tidligt");
}

size_t skip_nul(ByteView in, size_t pos) {
  while (pos < in.size() && in.data()[pos] == 0) ++pos;
  return pos;
}

std::string gunzip(ByteView in, uint64_t limit, uint64_t cap) {
  z_stream z{};
  if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) throw Error("gzip-udpakning kunne ikke startes");
  std::unique_ptr<z_stream, int (*)(z_stream*)> guard(&z, inflateEnd);
  Output out(limit, cap);
  auto chunk = std::make_unique<unsigned char[]>(CHUNK);
  size_t pos = 0;
  for (;;) {
    if (inflateReset(&z) != Z_OK) corrupt("gzip");
    for (;;) {
      size_t feed = std::min(in.size() - pos, MAX_ZLIB_FEED);
      z.next_in = const_cast<Bytef*>(in.data() + pos);
      z.avail_in = uInt(feed);
      z.next_out = chunk.get();
      z.avail_out = uInt(CHUNK);
      int rc = inflate(&z, Z_NO_FLUSH);
      pos += feed - z.avail_in;
      out.put(chunk.get(), CHUNK - z.avail_out);
      if (rc == Z_STREAM_END) break;
      if (rc == Z_OK) continue;
      // No progress was possible: with a whole free chunk that means the
      // input ran out before the member's end.
      if (rc == Z_BUF_ERROR && pos == in.size()) truncated("gzip");
      corrupt("gzip");
    }
    pos = skip_nul(in, pos);
    if (pos == in.size()) break;
    if (!in.has(pos, 2) || in.data()[pos] != 0x1f || in.data()[pos + 1] != 0x8b)
      throw MalformedError("ugyldige data efter gzip-data i initrd'en");
  }
  return out.take();
}

std::string unxz(ByteView in, uint64_t limit, uint64_t cap) {
  lzma_stream s = LZMA_STREAM_INIT;
  std::unique_ptr<lzma_stream, void (*)(lzma_stream*)> guard(&s, lzma_end);
  Output out(limit, cap);
  auto chunk = std::make_unique<uint8_t[]>(CHUNK);
  static const uint8_t magic[6] = {0xfd, '7', 'z', 'X', 'Z', 0};
  size_t pos = 0;
  for (bool first = true;; first = false) {
    // One stream at a time, so that what follows the last valid one can be
    // told apart from a further stream and ignored.
    if (lzma_stream_decoder(&s, MAX_XZ_MEMORY, 0) != LZMA_OK) throw Error("xz-udpakning kunne ikke startes");
    const size_t before = out.size();
    s.next_in = in.data() + pos;
    s.avail_in = in.size() - pos;
    lzma_ret rc;
    do {
      s.next_out = chunk.get();
      s.avail_out = CHUNK;
      rc = lzma_code(&s, s.avail_in ? LZMA_RUN : LZMA_FINISH);
      out.put(chunk.get(), CHUNK - s.avail_out);
    } while (rc == LZMA_OK);
    if (rc != LZMA_STREAM_END && !first) {
      // A damaged or cut-off stream after a valid one is trailing data like
      // any other: what it produced is dropped, the valid streams stand.
      out.truncate(before);
      break;
    }
    pos = in.size() - s.avail_in;
    if (rc == LZMA_MEMLIMIT_ERROR) throw MalformedError("xz-data i initrd'en kræver for meget hukommelse");
    if (rc == LZMA_BUF_ERROR) truncated("xz");
    if (rc != LZMA_STREAM_END) corrupt("xz");
    pos = skip_nul(in, pos);
    if (!in.has(pos, sizeof magic) || !std::equal(magic, magic + sizeof magic, in.data() + pos)) break;
  }
  return out.take();
}

std::string unzstd(ByteView in, uint64_t limit, uint64_t cap) {
  // The default window limit (128 MiB) stays: it bounds the decoder's memory
  // whatever a frame header asks for.
  std::unique_ptr<ZSTD_DCtx, size_t (*)(ZSTD_DCtx*)> d(ZSTD_createDCtx(), ZSTD_freeDCtx);
  if (!d) throw Error("zstd-udpakning kunne ikke startes");
  Output out(limit, cap);
  auto chunk = std::make_unique<uint8_t[]>(CHUNK);
  ZSTD_inBuffer src{in.data(), in.size(), 0};
  size_t left = 1;  // bytes the current frame still needs; 0 between frames
  for (bool frame_start = true;; frame_start = left == 0) {
    if (frame_start) {
      // A frame that states its size up front and would not fit fails
      // before a byte of it is produced.
      unsigned long long stated = ZSTD_getFrameContentSize(in.data() + src.pos, in.size() - src.pos);
      if (stated != ZSTD_CONTENTSIZE_UNKNOWN && stated != ZSTD_CONTENTSIZE_ERROR) out.reserve(stated);
    }
    ZSTD_outBuffer dst{chunk.get(), CHUNK, 0};
    size_t rc = ZSTD_decompressStream(d.get(), &dst, &src);
    if (ZSTD_isError(rc)) {
      if (left == 0) throw MalformedError("ugyldige data efter zstd-data i initrd'en");
      corrupt("zstd");
    }
    left = rc;
    out.put(chunk.get(), dst.pos);
    // A spare call after a finished frame would start waiting for another.
    if (src.pos == src.size && (dst.pos < dst.size || rc == 0)) break;
  }
  if (left != 0) truncated("zstd");
  return out.take();
}

std::string decompress(std::string_view buf, uint64_t limit, uint64_t cap) {
  ByteView in(buf);
  auto starts = [&](std::initializer_list<uint8_t> sig) {
    return in.has(0, sig.size()) && std::equal(sig.begin(), sig.end(), in.data());
  };
  if (starts({0x28, 0xb5, 0x2f, 0xfd})) return unzstd(in, limit, cap);
  if (starts({0x1f, 0x8b})) return gunzip(in, limit, cap);
  if (starts({0xfd, 0x37, 0x7a, 0x58, 0x5a, 0x00})) return unxz(in, limit, cap);
  throw MalformedError("ukendt initrd-komprimering (" + hex_bytes(buf.substr(0, 4)) + ")");
}

}  // namespace

std::optional<CpioEntry> CpioEntries::next() {
  if (done_ || !buf_.has(pos_, CPIO_HEADER) || !is_magic(buf_, pos_)) {
    done_ = true;
    return std::nullopt;
  }
  const size_t h = pos_;
  const uint32_t file_size = hex8(buf_, h + 54, h);
  const uint32_t name_size = hex8(buf_, h + 94, h);
  if (name_size == 0 || name_size > MAX_CPIO_NAME)
    throw MalformedError("ugyldig navnelængde i cpio-hoved ved byte " + std::to_string(h));
  const size_t name_at = h + CPIO_HEADER;
  if (!buf_.has(name_at, name_size)) throw MalformedError("afkortet cpio-post ved byte " + std::to_string(h));
  CpioEntry e;
  e.name = utf8_replace(buf_.str(name_at, name_size - 1));
  const size_t data_at = round4(name_at + name_size);
  // A file whose data would run past the end is a cut-off archive; handing
  // out the part that is there would pass a damaged file for a whole one.
  // An empty entry at the very end may lack its padding.
  if (file_size > 0) {
    if (!buf_.has(data_at, file_size))
      throw MalformedError("afkortet cpio-post ved byte " + std::to_string(h));
    e.data = buf_.str(data_at, file_size);
  }
  e.end = data_at + file_size;
  end_ = e.end;
  pos_ = round4(e.end);
  if (e.name == "TRAILER!!!") done_ = true;
  return e;
}

std::string _decompress(std::string_view buf, uint64_t max_output) {
  return decompress(buf, max_output, max_output);
}

std::map<std::string, std::string> read_files(std::string_view data, const std::set<std::string>& wanted,
                                              uint64_t max_output) {
  std::map<std::string, std::string> found;
  // A compressed section runs to the end of its buffer, so its content
  // simply takes the buffer's place: a loop, not a recursion, however deep
  // the layers go.
  std::string layer;
  ByteView buf(data);
  uint64_t budget = max_output;
  int layers = 0;
  size_t pos = 0;
  while (pos < buf.size()) {
    pos = skip_nul(buf, pos);
    if (pos == buf.size()) break;
    if (is_magic(buf, pos)) {
      // Without a whole header the walk would yield nothing and never move.
      if (!buf.has(pos, CPIO_HEADER))
        throw MalformedError("afkortet cpio-hoved ved byte " + std::to_string(pos));
      CpioEntries walk = _entries(buf.str(), pos);
      while (auto e = walk.next()) {
        if (wanted.count(e->name)) found[e->name] = std::string(e->data);
      }
      pos = round4(walk.end());
      continue;
    }
    if (++layers > MAX_LAYERS) throw MalformedError("initrd'en er pakket i for mange lag");
    std::string inner = decompress(buf.str().substr(pos), budget, max_output);
    budget -= inner.size();
    layer = std::move(inner);
    buf = ByteView(layer);
    pos = 0;
  }
  return found;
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
