// A bounded, read-only view of bytes. Every accessor checks its range first,
// so a parser built on it cannot read past the end of its buffer: a read out
// of range throws MalformedError instead.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "errors.h"

namespace vardeen {

class ByteView {
 public:
  ByteView() = default;
  ByteView(const void* data, size_t size) : data_(static_cast<const uint8_t*>(data)), size_(size) {}
  ByteView(std::string_view s) : ByteView(s.data(), s.size()) {}  // NOLINT: implicit by design

  const uint8_t* data() const { return data_; }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  // True when [off, off + len) lies inside the view; cannot overflow.
  bool has(size_t off, size_t len) const { return off <= size_ && len <= size_ - off; }

  uint8_t u8(size_t off) const {
    check(off, 1);
    return data_[off];
  }
  uint16_t le16(size_t off) const {
    check(off, 2);
    return uint16_t(data_[off] | data_[off + 1] << 8);
  }
  uint32_t le32(size_t off) const {
    check(off, 4);
    return uint32_t(data_[off]) | uint32_t(data_[off + 1]) << 8 | uint32_t(data_[off + 2]) << 16 |
           uint32_t(data_[off + 3]) << 24;
  }
  uint64_t le64(size_t off) const { return uint64_t(le32(off)) | uint64_t(le32(off + 4)) << 32; }
  uint16_t be16(size_t off) const {
    check(off, 2);
    return uint16_t(data_[off] << 8 | data_[off + 1]);
  }
  uint32_t be32(size_t off) const {
    check(off, 4);
    return uint32_t(data_[off]) << 24 | uint32_t(data_[off + 1]) << 16 | uint32_t(data_[off + 2]) << 8 |
           uint32_t(data_[off + 3]);
  }
  uint64_t be64(size_t off) const { return uint64_t(be32(off)) << 32 | be32(off + 4); }

  // The sub-view [off, off + len); throws when it does not fit.
  ByteView sub(size_t off, size_t len) const {
    check(off, len);
    return ByteView(data_ + off, len);
  }
  // The sub-view from off to the end; throws when off is past the end.
  ByteView sub(size_t off) const {
    check(off, 0);
    return ByteView(data_ + off, size_ - off);
  }
  std::string_view str(size_t off, size_t len) const {
    check(off, len);
    return std::string_view(reinterpret_cast<const char*>(data_) + off, len);
  }
  std::string_view str() const { return std::string_view(reinterpret_cast<const char*>(data_), size_); }

 private:
  void check(size_t off, size_t len) const {
    if (!has(off, len))
      throw MalformedError("felt uden for en struktur på " + std::to_string(size_) + " bytes");
  }
  const uint8_t* data_ = nullptr;
  size_t size_ = 0;
};

}  // namespace vardeen
