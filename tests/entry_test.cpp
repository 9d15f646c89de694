#include "entry.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

using namespace vardeen;

TEST(Entry, ChildrenKeepFirstInsertionOrderAndLaterValueWins) {
  Entry root("", true);
  root.put_child(Entry("README.TXT", false, 1));
  root.put_child(Entry("boot", true));
  // This has the same lower-cased key as README.TXT, so it takes over slot 0 with its own name and
  // size instead of adding a third child.
  root.put_child(Entry("readme.txt", false, 2));
  ASSERT_EQ(root.child_count(), 2u);
  EXPECT_EQ(root.child_at(0).name, "readme.txt");
  EXPECT_EQ(root.child_at(0).size, 2u);
  EXPECT_EQ(root.child_at(1).name, "boot");
  EXPECT_EQ(root.child("readme.txt"), &root.child_at(0));
  EXPECT_EQ(root.child("README.TXT"), nullptr);  // keys are looked up lower-cased
}

TEST(Entry, UnicodeNamesAreKeyedByTheirLowerCase) {
  Entry root("", true);
  root.put_child(Entry("ÆBLE", false));
  root.put_child(Entry("Σήμα", false));
  EXPECT_NE(root.child("æble"), nullptr);
  EXPECT_NE(root.child("σήμα"), nullptr);
}

TEST(Entry, AddressesStayValidWhileADirectoryGrows) {
  Entry root("", true);
  Entry* first = &root.put_child(Entry("d0", true));
  for (int i = 1; i < 5000; ++i) root.put_child(Entry("f" + std::to_string(i), false));
  EXPECT_EQ(root.child("d0"), first);
  // Samples i = 1, 500, 999 and on to 4991, spread over the directory.
  for (int i = 1; i < 5000; i += 499) EXPECT_NE(root.child("f" + std::to_string(i)), nullptr);
  EXPECT_EQ(root.child("f5000"), nullptr);
}

TEST(Entry, DeepTreeIsDestroyedWithoutDeepRecursion) {
  auto root = std::make_unique<Entry>("", true);
  Entry* at = root.get();
  // put_child returns the stored child, so each round goes one level deeper.
  for (int i = 0; i < 200000; ++i) at = &at->put_child(Entry("d", true));
  // Would overflow the stack if destruction recursed once per level.
  EXPECT_NO_FATAL_FAILURE(root.reset());
  EXPECT_EQ(root, nullptr);
}

// Names whose lower-cased forms share the low 16 bits of their unkeyed
// 64-bit FNV-1a hash, stored upper-cased: a table indexed by such a hash
// starts every one of them at the same slot, whatever its size up to 65,536
// slots. The multiplier is odd, so the last byte of a name can steer those
// bits wherever a middle byte leaves the byte above them right.
namespace {

std::vector<std::string> fnv_colliding_names(size_t n) {
  constexpr uint64_t BASIS = 1469598103934665603ull, PRIME = 1099511628211ull;
  constexpr uint64_t MASK = 0xFFFF, TARGET = 0x5A5A;
  uint64_t inverse = PRIME;  // of PRIME, modulo 2^64 (Newton's iteration)
  for (int i = 0; i < 6; ++i) inverse *= 2 - PRIME * inverse;
  const uint64_t want = (TARGET * inverse) & MASK;  // the state before the last multiplication
  const std::string alphabet = "abcdefghijklmnopqrstuvwxyz0123456789";
  auto step = [&](uint64_t h, char c) { return (h ^ uint8_t(c)) * PRIME; };
  std::vector<std::string> names;
  for (uint64_t i = 0; names.size() < n; ++i) {
    const std::string prefix = "f" + std::to_string(i) + "_";
    uint64_t h = BASIS;
    for (char c : prefix) h = step(h, c);
    for (char m : alphabet) {
      const uint64_t mid = step(h, m);
      const uint64_t last = (mid ^ want) & MASK;
      if (last > 0xFF || alphabet.find(char(last)) == std::string::npos) continue;
      std::string name = prefix + m + char(last);
      for (char& c : name) c = char(std::toupper(uint8_t(c)));
      names.push_back(std::move(name));
      if (names.size() == n) break;
    }
  }
  return names;
}

}  // namespace

// A crafted image can fill one directory with names that collide in an
// unkeyed hash; the table must still build in work that grows with the
// number of names (counted in probes, not in time), keep the first order
// and find every name.
TEST(Entry, CollidingNamesBuildInLinearWork) {
  constexpr size_t N = 3000;
  const std::vector<std::string> names = fnv_colliding_names(N);
  ASSERT_EQ(names.size(), N);
  Entry root("", true);
  for (const auto& n : names) root.put_child(Entry(n, false, 1));
  // Replacing each one costs a look-up, not a new place.
  for (const auto& n : names) root.put_child(Entry(n, false, 2));
  ASSERT_EQ(root.child_count(), N);
  // A table at most half full needs a couple of probes per name on average.
  EXPECT_LT(root._probes(), 8 * 2 * N) << "probes grew with the square of the names";
  for (size_t i = 0; i < N; ++i) {
    ASSERT_EQ(root.child_at(i).name, names[i]);
    std::string key = names[i];
    for (char& c : key) c = char(std::tolower(uint8_t(c)));
    ASSERT_EQ(root.child(key), &root.child_at(i)) << key;
    EXPECT_EQ(root.child_at(i).size, 2u);
  }
}
