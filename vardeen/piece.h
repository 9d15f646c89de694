// The unit in which streamed answers travel from their source to a socket:
// a stretch of an open file (sent without copying where the platform
// allows), bytes held in memory (generated text, inline file data), or a run
// of zero bytes (sparse regions, padding) that needs no source at all.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "platform/file.h"

namespace vardeen {

struct Piece {
  enum class Kind { file, bytes, zeros };
  Kind kind = Kind::bytes;
  // Kind::file: open for the duration of the sink call (or, from a pulling
  // reader, until its next piece).
  const File* file = nullptr;
  uint64_t offset = 0;     // Kind::file: position in the file
  uint64_t length = 0;     // Kind::file and Kind::zeros: byte count
  std::string_view bytes;  // Kind::bytes: valid for the duration of the sink call

  static Piece of_file(const File& f, uint64_t offset, uint64_t length) {
    return Piece{Kind::file, &f, offset, length, {}};
  }
  static Piece of_bytes(std::string_view b) { return Piece{Kind::bytes, nullptr, 0, b.size(), b}; }
  static Piece of_zeros(uint64_t n) { return Piece{Kind::zeros, nullptr, 0, n, {}}; }

  // Bytes the piece stands for. A file piece may deliver fewer when the
  // file turns out shorter than the producer expected.
  uint64_t size() const { return kind == Kind::bytes ? bytes.size() : length; }
};

// Receives the pieces of a stream in order. Throws whatever the receiving
// end throws (a broken connection); the producer then stops.
using PieceSink = std::function<void(const Piece&)>;

// Appends the bytes a piece stands for to `out` (a file piece is read with
// pread) and answers their count: fewer than p.size() only when the file
// ends early. Meant for small pieces; senders pass file pieces on instead.
// Throws IoError when the file cannot be read.
inline uint64_t append_piece(std::string& out, const Piece& p) {
  switch (p.kind) {
    case Piece::Kind::bytes:
      out += p.bytes;
      return p.bytes.size();
    case Piece::Kind::zeros:
      out.append(size_t(p.length), '\0');
      return p.length;
    case Piece::Kind::file: {
      size_t before = out.size();
      out.resize(before + size_t(p.length));
      size_t got = p.file->pread_into(p.offset, out.data() + before, size_t(p.length));
      out.resize(before + got);
      return got;
    }
  }
  return 0;
}

}  // namespace vardeen
