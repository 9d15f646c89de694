// Linux initrds: one or more "newc" cpio archives placed one after another,
// each plain or compressed (gzip, xz, Zstandard), with NUL bytes between
// them. The kernel unpacks them in order and a later file of the same path
// replaces an earlier one; read_files follows the same rule.
//
// The reader streams: it decompresses and walks the archives a piece at a
// time and keeps only the wanted files, so what it holds is bounded by its
// budgets (MAX_DECODER_MEMORY, a buffer of 256 KiB per layer and the wanted
// files' own limits), not by the initrd or what it unpacks to.
//
// Every function works only on the bytes it is given and keeps no state, so
// any number of threads may call them at once.
#pragma once

#include <array>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "bytes.h"

namespace vardeen {

// The two newc magics; "070702" carries a checksum that is not verified.
inline constexpr std::array<std::string_view, 2> _MAGICS = {"070701", "070702"};

// Length of a newc header: the magic and 13 fields of 8 hexadecimal digits.
inline constexpr size_t CPIO_HEADER = 110;

// Longest entry name (with its NUL) that is read: the kernel refuses names
// longer than PATH_MAX when it unpacks an initrd, so no real one has them.
inline constexpr uint32_t MAX_CPIO_NAME = 4096;

// Most bytes that one call decompresses, over all its compressed sections
// and layers: far above any real initrd (a few hundred MiB at most), low
// enough that a decompression bomb fails cleanly instead of exhausting memory.
inline constexpr uint64_t MAX_DECOMPRESSED = uint64_t(2) << 30;

// Most compressed layers inside one another that read_files unwraps: real
// initrds have one; a stream that decompresses to itself would never end.
inline constexpr int MAX_LAYERS = 8;

// Most memory the decoders of one walk may hold together (xz dictionaries,
// Zstandard windows), over all layers: xz -9 needs 65 MiB and Zstandard's
// levels up to 19 an 8 MiB window, while a forged header could otherwise
// make every layer ask for hundreds of MiB. A stream that needs more fails
// as "kræver for meget hukommelse".
inline constexpr uint64_t MAX_DECODER_MEMORY = uint64_t(96) << 20;

// The read-ahead buffer of each layer of a walk (the initrd itself and each
// decompressed layer).
inline constexpr size_t WALK_BUFFER = 256 * 1024;

// Most a streamed walk holds when the wanted files' limits add up to
// `wanted_total`: a buffer per layer and one more to drain a stream, the
// decoders' memory, and each wanted file twice (the copy kept and a later
// one being read).
inline constexpr uint64_t walk_memory(uint64_t wanted_total) {
  return (MAX_LAYERS + 2) * uint64_t(WALK_BUFFER) + MAX_DECODER_MEMORY + 2 * wanted_total;
}

// Memory that streamed walks on any number of threads hold together. A walk
// given a pool starts only once its worst case (walk_memory) is free and
// then counts what it really holds (buffers, decoders, wanted files) here,
// so walks never wait while they hold memory and together never hold more
// than the capacity. Safe from any thread.
class MemoryPool {
 public:
  explicit MemoryPool(uint64_t capacity) : capacity_(capacity) {}
  MemoryPool(const MemoryPool&) = delete;
  MemoryPool& operator=(const MemoryPool&) = delete;
  uint64_t capacity() const { return capacity_; }

  // For the reader: waits until `n` bytes (at most the capacity) are not
  // promised to other walks, promises them and answers how many.
  uint64_t admit(uint64_t n);
  // For the reader: ends a promise of `n` bytes.
  void leave(uint64_t n);
  // For the reader: counts bytes taken (positive) or given back (negative).
  void count(int64_t delta);

  // Bytes counted as held now, and the most held at once since the pool was
  // made or reset_peak was called.
  uint64_t held() const;
  uint64_t peak() const;
  void reset_peak();

 private:
  const uint64_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  uint64_t promised_ = 0, held_ = 0, peak_ = 0;
};

// Where a streamed initrd comes from: copies up to `n` bytes from `offset`
// of the initrd to `out` and answers how many; fewer only at its end. What
// it throws reaches the caller of read_files unchanged.
using InitrdSource = std::function<size_t(uint64_t offset, char* out, size_t n)>;

// One file given to build_cpio. `data` absent makes a directory. `path` is
// relative, without a leading "/", UTF-8. Only the permission bits of `perm`
// (0o7777) are used; the writer adds the file type.
struct CpioFile {
  std::string path;
  std::optional<std::string> data;
  uint32_t perm = 0;
};

// One entry of an archive. `data` points into the buffer that was walked and
// is valid as long as that buffer is.
struct CpioEntry {
  std::string name;       // the name without its NUL, UTF-8 (invalid bytes as U+FFFD)
  std::string_view data;  // file size bytes
  size_t end = 0;         // offset in the buffer just past the data
};

// Walks the entries of one archive, one at a time. Holds a view of the
// buffer, which must outlive the walker.
class CpioEntries {
 public:
  CpioEntries(ByteView buf, size_t pos) : buf_(buf), pos_(pos), end_(pos) {}

  // The next entry, or nothing when the archive ends: after the entry named
  // "TRAILER!!!", or where fewer than CPIO_HEADER bytes or no magic follow.
  // Throws MalformedError for a size field that is not 8 hexadecimal digits,
  // a name size of 0 or above MAX_CPIO_NAME, or a name or data that runs
  // past the end of the buffer.
  std::optional<CpioEntry> next();

  // End offset of the last entry's data produced; the start position when
  // none was produced.
  size_t end() const { return end_; }

 private:
  ByteView buf_;
  size_t pos_;
  size_t end_;
  bool done_ = false;
};

// The entries of the archive that starts at `pos` of `buf`. Offsets and the
// alignment to 4 bytes count from the start of `buf`.
inline CpioEntries _entries(std::string_view buf, size_t pos) { return CpioEntries(ByteView(buf), pos); }

// Searches the initrd of `source` for the files whose names are keys of
// `wanted` (paths without a leading "/", compared exactly) and answers
// their contents; each key's value is the most bytes kept of that file.
// Paths that are not found are absent; later entries and archives win. A
// directory answers empty content. At most `max_output` bytes are
// decompressed in all (a walk that has to start again after a damaged xz
// stream counts them again). Throws MalformedError for malformed archives,
// unknown compression, corrupt or truncated compressed data, output above
// `max_output`, decoders that need more than MAX_DECODER_MEMORY, more than
// MAX_LAYERS nested compressions and a wanted file whose last entry is
// larger than its limit ("{path} i initrd'en fylder mere end N bytes");
// nothing is answered then. With a `pool`, the walk first waits for its
// worst case there and counts what it holds in it; a pool smaller than
// that worst case leaves the decoders less memory ("kræver for meget
// hukommelse" for a stream that needs more).
std::map<std::string, std::string> read_files(const InitrdSource& source,
                                              const std::map<std::string, uint64_t>& wanted,
                                              uint64_t max_output = MAX_DECOMPRESSED,
                                              MemoryPool* pool = nullptr);

// The same over an initrd held in memory, each wanted file kept up to
// `max_output` bytes.
std::map<std::string, std::string> read_files(std::string_view data, const std::set<std::string>& wanted,
                                              uint64_t max_output = MAX_DECOMPRESSED);

// The decompressed bytes of a compressed section: `buf` runs from the
// compression signature to the end of the initrd. gzip members may be
// followed by NUL bytes and further members; xz streams by NUL bytes and
// further streams, and whatever follows the last valid stream (a damaged or
// cut-off stream included) is ignored; Zstandard frames must run to the end.
// Throws MalformedError for an unknown signature ("ukendt
// initrd-komprimering (...)"), corrupt or truncated data, a decoder that
// needs more than MAX_DECODER_MEMORY, and output above `max_output` bytes
// (a Zstandard frame that states a larger size fails before it is
// decompressed).
std::string _decompress(std::string_view buf, uint64_t max_output = MAX_DECOMPRESSED);

// A plain newc archive of `files` in list order (entry numbers from 1), then
// the trailer, padded with NUL bytes to a multiple of 512. Every entry carries
// the current time. Throws Error for a file of 4 GiB or more (its size does
// not fit the header).
std::string build_cpio(const std::vector<CpioFile>& files);

// The same with a given modification time in seconds since 1970, for
// reproducible archives.
std::string build_cpio(const std::vector<CpioFile>& files, uint32_t mtime);

}  // namespace vardeen
