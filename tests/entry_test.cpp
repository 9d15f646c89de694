/*
 * Checks how Entry keeps a directory's children: order and lower-cased lookup as put_child
 * replaces or adds names, and stable addresses and flat destruction when trees grow very wide or
 * deep.
 */
#include "entry.h"

#include <gtest/gtest.h>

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
