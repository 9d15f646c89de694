// The node of an image's file tree, built by the ISO 9660 and UDF readers.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vardeen {

// Logical block size of ISO 9660 and UDF as read here: every block number is
// multiplied by it to give a byte offset in the image file.
constexpr uint64_t SECTOR = 2048;
// Most entries one tree walk collects (both file systems share the bound).
constexpr size_t MAX_ENTRIES = 500000;
// Longest that building one image's trees (both readers) may take: a real
// image with a few thousand files takes well under a second, and however
// its directories are crafted, a tree that takes longer fails instead of
// keeping its callers waiting.
constexpr std::chrono::seconds TREE_BUILD_BUDGET{20};

// The end of one tree build's time budget, fixed when it is made. The
// readers check it at every entry.
class TreeDeadline {
 public:
  TreeDeadline();
  // Throws TreeTimeError (errors.h) "billedets filer tog mere end N
  // sekunder at læse" once the budget is spent. A reader that turns its
  // other failures into "no tree" lets this one through.
  void check() const;

 private:
  std::chrono::steady_clock::time_point end_;
};

// Test seam: the budget of builds started from now on; TREE_BUILD_BUDGET
// again when given nothing.
void _set_tree_build_budget(std::optional<std::chrono::nanoseconds> budget);

// Most memory the trees of one image build may take, both readers' trees
// together (the build holds both until it has chosen one), as _node_bytes
// estimates it: 500,000 entries with names of ordinary length take about
// 120 MB in one tree, a real image a few MB.
constexpr uint64_t TREE_BUILD_BYTES = uint64_t(256) << 20;

class Entry;

// What the trees of one build take so far, against TREE_BUILD_BYTES. The
// readers charge every node as they add it (a node replaced later stays
// charged), so the sum bounds what the build holds at any time.
class TreeBytes {
 public:
  TreeBytes();
  // Adds `n` bytes. Throws TreeSizeError (errors.h) "billedets
  // filfortegnelse fylder mere end N MB i hukommelsen" once past the
  // budget. A reader that turns its other failures into "no tree" lets
  // this one through.
  void charge(uint64_t n);
  uint64_t charged() const { return charged_; }

 private:
  uint64_t charged_ = 0;
  uint64_t limit_;
};

// Test seam: the memory budget of builds started from now on;
// TREE_BUILD_BYTES again when given nothing.
void _set_tree_bytes_budget(std::optional<uint64_t> bytes);

// Where a piece of a file lies in the image file. An extent without an
// offset (a sparse UDF extent) reads as zeros.
struct Extent {
  static constexpr uint64_t NO_OFFSET = UINT64_MAX;
  uint64_t offset = NO_OFFSET;
  uint64_t length = 0;
  bool has_offset() const { return offset != NO_OFFSET; }
};

// One file or directory. Trees are built once by a reader and never changed
// afterwards, so a finished tree can be shared between threads read-only.
// Children are kept in order of first insertion and looked up by their
// Unicode lower-cased name (vardeen::lower).
class Entry {
 public:
  Entry(std::string name, bool is_dir, uint64_t size = 0);
  Entry(Entry&&) noexcept;
  Entry& operator=(Entry&&) noexcept;
  ~Entry();

  std::string name;  // as the file system gives it, case kept; "" for the root
  bool is_dir = false;
  uint64_t size = 0;     // a file's size; 0 for a directory
  uint64_t dirsize = 0;  // a UDF directory's own data length; 0 otherwise
  std::vector<Extent> extents;
  std::unique_ptr<std::string> data;  // inline content (UDF); extents empty then
  // For a symbolic link (Rock Ridge SL), its target as the image records it:
  // components joined by "/", a leading "/" when it starts at the root, "."
  // and ".." kept. The node itself is a file of size 0; IsoImage's look-ups
  // follow it. An empty target never resolves.
  std::unique_ptr<std::string> link;

  // Stores `child` under lower(child.name). A child already stored under
  // that key is replaced in place, keeping its position. Returns the stored
  // node, whose address stays valid for the life of the tree. Only for
  // directories.
  Entry& put_child(Entry child);

  // The child stored under an already lower-cased key, or nullptr.
  const Entry* child(std::string_view lower_key) const;
  Entry* child(std::string_view lower_key);

  // Children in order of first insertion; empty for a file.
  size_t child_count() const;
  const Entry& child_at(size_t i) const;
  Entry& child_at(size_t i);

  // Test seam: the table slots put_child has looked at in this directory,
  // a count that grows with the children, not with their square.
  uint64_t _probes() const;

 private:
  struct Dir;
  std::unique_ptr<Dir> dir_;
};

// An estimate of the memory `e` takes as a node of a tree: the node on the
// heap, its place in its parent's children table, and what it holds itself
// (name, extents, inline data, link target, its own children table's
// header), not its children.
uint64_t _node_bytes(const Entry& e);

}  // namespace vardeen
