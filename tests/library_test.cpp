// The image library over a real images directory: the name rule, hostile
// names, listing with renames, the profile cache (files replaced behind its
// back with the same or a new time and size), image records, boot entries,
// deletion and the warm-up thread. Images are built with xorriso.
#include "library.h"

#include <glob.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <latch>
#include <mutex>
#include <set>
#include <thread>

#include "detect.h"
#include "errors.h"
#include "image.h"
#include "initrd.h"
#include "log.h"
#include "log_support.h"
#include "support.h"

using vardeen::Json;
using vardeen::Library;
namespace fs = std::filesystem;
namespace ts = testing_support;
using namespace std::chrono_literals;

using testing_support::eventually;

using testing_support::real_kernel;

using testing_support::last_event_id;
using testing_support::logged;

namespace {

const std::optional<std::string> NONE;

const char* const ERROR_NOTE = "ikke en ISO-fil (hverken ISO9660 eller UDF)";

// An ISO 9660 image (Rock Ridge, Joliet) of `files`, path → content.
std::string make_iso(const ts::TempDir& dir, const std::map<std::string, std::string>& files) {
  static int n = 0;
  const fs::path tree = dir / ("tree" + std::to_string(++n));
  for (const auto& [p, data] : files) {
    fs::create_directories((tree / p).parent_path());
    ts::write_file(tree / p, data);
  }
  const fs::path out = dir / ("image" + std::to_string(n) + ".iso");
  auto r = ts::run({"xorriso", "-as", "mkisofs", "-quiet", "-R", "-J", "-o", out.string(), tree.string()});
  if (r.status != 0) throw std::runtime_error("xorriso failed: " + r.err);
  std::string bytes = ts::read_file(out);
  fs::remove_all(tree);
  fs::remove(out);
  return bytes;
}

class LibraryTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!ts::have_tool("xorriso")) return;
    static ts::TempDir scratch;
    good = make_iso(scratch, {{"readme.txt", "hello"}});
    // Not an image, and exactly as long as the good one, so that swapping
    // the two keeps a file's size.
    junk = std::string(good.size(), 'j');
  }
  void SetUp() override {
    if (!ts::have_tool("xorriso")) FAIL() << "missing fixture tool: xorriso";
  }

  fs::path put(const std::string& name, const std::string& bytes) {
    fs::path p = cfg.images_dir / name;
    ts::write_file(p, bytes);
    return p;
  }
  // Replaces the file's content behind the library's back, giving it the
  // modification time `t`.
  void replace(const fs::path& p, const std::string& bytes, fs::file_time_type t) {
    ts::write_file(p, bytes);
    fs::last_write_time(p, t);
    // The image cache would otherwise answer the old tree for the same time
    // and size; only the library's own cache is under test here.
    vardeen::forget(p.string());
  }
  std::string os_of(const std::string& name) {
    auto p = lib.profile(name);
    return p ? p->value("os", "") : "(none)";
  }

  static inline std::string good;
  static inline std::string junk;
  ts::TempDir dir;
  vardeen::Config cfg{dir.path()};
  Library lib{cfg};
};

TEST(SafeName, ExamplesAndRules) {
  const std::string a120(120, 'a');
  struct {
    std::string in;
    std::optional<std::string> out;
  } cases[] = {
      {"Ubuntu 24.04 (desktop).ISO", "Ubuntu_24.04_desktop.iso"},
      {"C:\\Users\\x\\Win 11 Setup.iso", "Win_11_Setup.iso"},
      {"  .hidden.iso", "hidden.iso"},
      {"--x__.iso", "x.iso"},
      {"a.b.c.efi", "a.b.c.efi"},
      {"Æble-grød.img", "ble-gr_d.img"},
      {".iso", NONE},
      {"..iso", NONE},
      {"foo.", NONE},
      {"_-.iso", NONE},
      {"x.iso.part", NONE},
      {"movie.mkv", NONE},
      {"", NONE},
      // Base name, separators of both kinds.
      {"dir/sub/x.IMG", "x.img"},
      {"..\\..\\etc\\x.iso", "x.iso"},
      {"x.iso/", NONE},
      // Runs collapse to one "_", also across non-ASCII and control bytes.
      {"a  b\t c.efi", "a_b_c.efi"},
      {"a\xc3\x86\xc3\x98"
       "b.iso",
       "a_b.iso"},
      {std::string("a\0b.iso", 7), "a_b.iso"},
      {"a\x01\x7f"
       "b.iso",
       "a_b.iso"},
      {"\xff\xfe.iso", NONE},
      {"ÆØÅ.iso", NONE},
      // White space at the ends, Unicode blanks included.
      {"x.ISO  ", "x.iso"},
      {"\xc2\xa0x.iso\xe2\x80\x83", "x.iso"},
      // Only dots before the last one make no extension.
      {"a..iso", "a.iso"},
      {"...", NONE},
      // The 120-character stem, and cuts that leave a trimmed character.
      {a120 + ".iso", a120 + ".iso"},
      {a120 + "b.iso", a120 + ".iso"},
      {std::string(119, 'a') + ".b.iso", std::string(119, 'a') + ".iso"},
      {std::string(119, 'a') + "-b.iso", std::string(119, 'a') + ".iso"},
      {std::string(119, 'a') + " b.iso", std::string(119, 'a') + ".iso"},
      {std::string(10000, 'a') + ".iso", a120 + ".iso"},
      {std::string(10000, '/') + "x.iso", "x.iso"},
#ifdef _WIN32
      {"C:x.iso", "x.iso"},
#else
      {"C:x.iso", "C_x.iso"},
#endif
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("input: " + c.in.substr(0, 60));
    auto got = vardeen::safe_name(c.in);
    EXPECT_EQ(got, c.out);
    // The safe form of a safe form is the same name.
    if (got) {
      EXPECT_EQ(vardeen::safe_name(*got), got);
    }
  }
}

// No name, however built, reaches a file that is not a regular file of the
// images directory under exactly that name; the operations that take a name
// refuse it without touching anything.
TEST_F(LibraryTest, HostileNamesReachNoFile) {
  const std::string a120(120, 'a');
  put("x.iso", good);
  put(a120 + ".iso", good);
  put("Y.ISO", good);
  put(".x.iso", good);
  put("x.iso.part", good);
  fs::create_directory(cfg.images_dir / "d.iso");
  ts::write_file(dir / "outside.iso", good);
  fs::create_directory(cfg.images_dir / "sub");
  ts::write_file(cfg.images_dir / "sub" / "x.iso", good);

  const std::string hostile[] = {
      "",
      ".",
      "..",
      "../outside.iso",
      "..\\outside.iso",
      "./x.iso",
      "sub/x.iso",
      "sub\\x.iso",
      (dir / "outside.iso").string(),
      "C:x.iso",
      "C:\\x.iso",
      std::string("x.iso\0", 6),
      std::string("x\0.iso", 6),
      "x\n.iso",
      "x.iso\n",
      " x.iso",
      "x .iso",
      "Y.ISO",
      "y.iso",
      "x.ISO",
      ".x.iso",
      "x.iso.part",
      "d.iso",
      "missing.iso",
      "Æble.iso",
      "x\xff.iso",
      std::string(10000, 'a') + ".iso",
      std::string(10000, '.') + "/x.iso",
  };
  for (const auto& name : hostile) {
    SCOPED_TRACE("name: " + name.substr(0, 60));
    EXPECT_EQ(lib.path(name), std::nullopt);
    EXPECT_EQ(lib.profile(name), std::nullopt);
    EXPECT_THROW(lib.info(name), vardeen::Error);
    EXPECT_FALSE(lib.delete_image(name));
  }
  for (const char* still : {"x.iso", "Y.ISO", ".x.iso", "x.iso.part", "d.iso", "sub/x.iso"})
    EXPECT_TRUE(fs::exists(cfg.images_dir / still)) << still;
  EXPECT_TRUE(fs::exists(dir / "outside.iso"));

  EXPECT_EQ(lib.path("x.iso"), cfg.images_dir / "x.iso");
  EXPECT_EQ(lib.path(a120 + ".iso"), cfg.images_dir / (a120 + ".iso"));
}

TEST_F(LibraryTest, ListingRenamesHandPlacedFilesOnceAndSkipsForeignOnes) {
  put("b.iso", "b");
  put("A.img", "a");
  put("c.efi", "c");
  put("My Image.ISO", "m");
  put("UPPER.ISO", "u");
  put("Æble-grød.img", "g");
  put("Other_Image.iso", "o1");
  put("Other Image.iso", "o2");  // its safe name is taken
  put("_-.iso", "n");            // has no safe name
  put(".x.iso", "h");
  put(".b.iso.part", "p");
  put("x.txt", "t");
  put("noext", "e");
  fs::create_directory(cfg.images_dir / "d.iso");
  fs::create_directory(cfg.images_dir / "Sub Dir.iso");
  const int64_t mark = last_event_id();

  const std::vector<std::string> expected = {"A.img",        "b.iso",           "ble-gr_d.img", "c.efi",
                                             "My_Image.iso", "Other_Image.iso", "UPPER.iso"};
  EXPECT_EQ(lib.names(), expected);
  auto lines = logged("BILL", mark);
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, (std::vector<std::string>{"omdøbte 'My Image.ISO' til 'My_Image.iso'",
                                             "omdøbte 'UPPER.ISO' til 'UPPER.iso'",
                                             "omdøbte 'Æble-grød.img' til 'ble-gr_d.img'"}));
  EXPECT_EQ(ts::read_file(cfg.images_dir / "My_Image.iso"), "m");
  EXPECT_EQ(ts::read_file(cfg.images_dir / "Other_Image.iso"), "o1");
  EXPECT_EQ(ts::read_file(cfg.images_dir / "Other Image.iso"), "o2");
  EXPECT_FALSE(fs::exists(cfg.images_dir / "My Image.ISO"));
  for (const char* kept : {"_-.iso", ".x.iso", "x.txt", "Sub Dir.iso", "d.iso"})
    EXPECT_TRUE(fs::exists(cfg.images_dir / kept)) << kept;
  EXPECT_EQ(lib.path("d.iso"), std::nullopt);

  // Once settled, a listing changes nothing and logs nothing.
  const int64_t again = last_event_id();
  EXPECT_EQ(lib.names(), expected);
  EXPECT_TRUE(logged("BILL", again).empty());
}

// An upload that stores the safe name between the listing's look and its
// rename keeps its file; the hand-placed one stays where it was, unlisted.
TEST_F(LibraryTest, RenameNeverReplacesAFileThatAppearedMeanwhile) {
  put("Fresh Upload.iso", "hand-placed");
  lib._before_rename_hook = [](const fs::path& target) { ts::write_file(target, "uploaded"); };
  const int64_t mark = last_event_id();
  lib.names();  // read the directory before the upload came
  EXPECT_EQ(ts::read_file(cfg.images_dir / "Fresh_Upload.iso"), "uploaded");
  lib._before_rename_hook = nullptr;
  EXPECT_EQ(lib.names(), std::vector<std::string>{"Fresh_Upload.iso"});
  EXPECT_EQ(ts::read_file(cfg.images_dir / "Fresh Upload.iso"), "hand-placed");
  EXPECT_TRUE(logged("BILL", mark).empty());
}

// Settings that name a hand-placed file by its old name follow its rename:
// the default image, and per-image settings stored under the old name
// (unless the new name has its own).
TEST_F(LibraryTest, RenameCarriesTheSettingsThatNamedTheOldName) {
  struct Row {
    const char* placed;
    const char* renamed;
    const char* default_image;
    bool old_settings, new_settings;
    const char* expected_default;
    const char* expected_title;
  };
  const Row rows[] = {
      {"memtest86+x64.iso", "memtest86_x64.iso", "memtest86+x64.iso", true, false, "memtest86_x64.iso",
       "gammel"},
      {"My Disk.img", "My_Disk.img", "other.iso", false, false, "other.iso", ""},
      {"Tools (1).efi", "Tools_1.efi", "Tools (1).efi", true, true, "Tools_1.efi", "ny"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.placed);
    cfg.update({{"default_image", row.default_image}});
    Json images = Json::object();
    if (row.old_settings) images[row.placed] = {{"title", "gammel"}};
    if (row.new_settings) images[row.renamed] = {{"title", "ny"}};
    // The per-image map is stored as the file would hold it (a hand edit).
    auto text = ts::read_file(cfg.path);
    Json file = Json::parse(text);
    file["images"] = images;
    ts::write_file(cfg.path, file.dump());
    vardeen::Config fresh(cfg.data_dir);
    vardeen::Library l(fresh);
    put(row.placed, "x");
    auto names = l.names();
    EXPECT_NE(std::find(names.begin(), names.end(), row.renamed), names.end());
    EXPECT_EQ(fresh.get("default_image"), row.expected_default);
    EXPECT_EQ(fresh.image(row.renamed)["title"], row.expected_title);
    EXPECT_FALSE(fresh.get("images").contains(row.placed));
    EXPECT_EQ(Json::parse(ts::read_file(cfg.path))["default_image"], row.expected_default);
    fs::remove(cfg.images_dir / row.renamed);
  }
}

TEST_F(LibraryTest, ConcurrentListingsRenameEachFileOnce) {
  constexpr int FILES = 40;
  std::vector<std::string> expected;
  for (int i = 0; i < FILES; ++i) {
    char n[32];
    std::snprintf(n, sizeof n, "File %02d.ISO", i);
    put(n, "x");
    std::snprintf(n, sizeof n, "File_%02d.iso", i);
    expected.push_back(n);
  }
  const int64_t mark = last_event_id();
  constexpr int THREADS = 4;
  std::latch go(THREADS);
  std::vector<std::vector<std::string>> seen(THREADS);
  std::vector<std::string> failures(THREADS);
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t)
    threads.emplace_back([&, t] {
      go.arrive_and_wait();
      try {
        seen[t] = lib.names();
      } catch (const std::exception& e) {
        failures[t] = e.what();
      }
    });
  for (auto& t : threads) t.join();
  for (int t = 0; t < THREADS; ++t) {
    SCOPED_TRACE(t);
    EXPECT_EQ(failures[t], "");
    EXPECT_EQ(seen[t], expected);
  }
  auto lines = logged("BILL", mark);
  EXPECT_EQ(lines.size(), size_t(FILES));
  EXPECT_EQ(std::set<std::string>(lines.begin(), lines.end()).size(), size_t(FILES));
}

// Each row: a file profiled once, then rewritten behind the library's back
// with the same or a new modification time.
TEST_F(LibraryTest, ProfileIsCachedUntilTimeOrSizeChanges) {
  const std::string other_size(good.size() + 2048, 'k');
  struct {
    const char* what;
    const std::string& first;
    const std::string& second;
    bool new_time;
    const char* first_os;
    const char* second_os;
  } cases[] = {
      {"same time and size: cached", good, junk, false, "fallback", "fallback"},
      {"new time: detected afresh", good, junk, true, "fallback", "error"},
      {"new size: detected afresh", good, other_size, false, "fallback", "error"},
      {"error profile cached like any other", junk, good, false, "error", "error"},
      {"error profile replaced once the file changes", junk, good, true, "error", "fallback"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = "row" + std::to_string(++n) + ".iso";
    const fs::path p = put(name, c.first);
    EXPECT_EQ(os_of(name), c.first_os);
    const auto t = fs::last_write_time(p);
    replace(p, c.second, c.new_time ? t + 1s : t);
    EXPECT_EQ(os_of(name), c.second_os);
  }
}

// Callers that ask for one image while it is being detected wait for that
// detection: a room of clients asking for the menu at once unpacks a large
// initrd once, not once per request.
TEST_F(LibraryTest, ConcurrentCallersShareOneDetection) {
  std::string kernel(1024, '\0');
  kernel.replace(514, 4, "HdrS");
  // 64 MiB of zeros ahead of the scripts keep the detection busy for a
  // while, though the compressed initrd is small.
  const std::string archive = vardeen::build_cpio({{"pad", std::string(64u << 20, '\0'), 0644},
                                                   {"scripts/casper", "live-media=\n", 0755},
                                                   {"scripts/casper-premount/ORDER", "x\n", 0644}});
  const std::string initrd = ts::run({"gzip", "-c"}, archive).out;
  ASSERT_FALSE(initrd.empty());
  put("live.iso", make_iso(dir, {{"casper/vmlinuz", kernel}, {"casper/initrd", initrd}}));

  constexpr int CALLERS = 8;
  std::latch start(CALLERS);
  std::vector<std::future<std::optional<Json>>> results;
  for (int i = 0; i < CALLERS; ++i)
    results.push_back(std::async(std::launch::async, [&] {
      start.arrive_and_wait();
      return lib.profile("live.iso");
    }));
  std::vector<std::optional<Json>> got;
  for (auto& r : results) got.push_back(r.get());
  ASSERT_TRUE(got[0]);
  EXPECT_EQ(got[0]->value("os", ""), "casper");
  EXPECT_EQ(got[0]->value("premount_order", ""), "x\n");
  for (const auto& g : got) EXPECT_EQ(g, got[0]);
  EXPECT_EQ(lib.detections(), 1u);
}

// Trees that take long to build (crafted directories) hold up only the
// callers of their own images: the menu's entries and the state poll answer
// at once for every image, those whose trees are being built
// provisionally, and other images are opened meanwhile. With one slow
// image another image is detected on the spot; with every detection place
// taken by slow ones it is not queued behind them but answered
// provisionally too.
TEST_F(LibraryTest, TreesBeingBuiltHoldUpNoOtherImage) {
  static_assert(vardeen::MAX_CONCURRENT_DETECTIONS == 2);
  put("slow1.iso", good);
  put("slow2.iso", make_iso(dir, {{"two.txt", "two"}}));
  put("other.iso", make_iso(dir, {{"other.txt", "other"}}));
  const fs::path third = dir / "third.iso";
  ts::write_file(third, make_iso(dir, {{"third.txt", "third"}}));
  const Json examining = {{"os", "fallback"},
                          {"label", "Undersøges"},
                          {"support", "fallback"},
                          {"note", "Billedet undersøges stadig; indtil da startes det som et helt billede."}};
  const Json unknown = "Ukendt ISO";

  struct {
    int slow;           // images whose tree builds are held
    const char* other;  // what the menu says of other.iso meanwhile
  } rows[] = {{1, "Ukendt ISO"}, {2, "Undersøges"}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.slow);
    Library library{cfg};
    for (const char* n : {"slow1.iso", "slow2.iso", "other.iso"})
      vardeen::forget((cfg.images_dir / n).string());

    // Holds the first `row.slow` builds (the slow images', started first)
    // until released; the bound only keeps a failing run from hanging.
    std::mutex mu;
    std::condition_variable cv;
    int builds = 0, holding = 0;
    bool released = false;
    vardeen::_set_open_iso_hook([&](vardeen::OpenIsoStep step) {
      if (step != vardeen::OpenIsoStep::built) return;
      std::unique_lock lock(mu);
      if (++builds > row.slow) return;
      ++holding;
      cv.notify_all();
      cv.wait_for(lock, 60s, [&] { return released; });
      --holding;
    });
    struct Unhook {
      ~Unhook() { vardeen::_set_open_iso_hook({}); }
    } unhook;
    auto still_holding = [&] {
      std::lock_guard lock(mu);
      return holding == row.slow;
    };
    std::vector<std::future<std::optional<Json>>> slow;
    for (int i = 1; i <= row.slow; ++i) {
      slow.push_back(std::async(std::launch::async, [&library, i] {
        return library.profile("slow" + std::to_string(i) + ".iso");
      }));
      std::unique_lock lock(mu);
      ASSERT_TRUE(cv.wait_for(lock, 60s, [&] { return holding == i; }));
    }

    auto entries = library.boot_entries();
    EXPECT_TRUE(still_holding()) << "the menu waited for another image's tree";
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].name, "other.iso");
    EXPECT_EQ(entries[0].profile["label"], row.other);
    for (int i = 1; i <= 2; ++i) {
      EXPECT_EQ(entries[i].name, "slow" + std::to_string(i) + ".iso");
      if (i <= row.slow) {
        EXPECT_EQ(entries[i].profile, examining) << i;
      }
      EXPECT_EQ(entries[i].settings["nbd"], false);
    }

    auto all = library.list();
    EXPECT_TRUE(still_holding()) << "the state poll waited for another image's tree";
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0]["profile"]["label"], row.other);
    EXPECT_EQ(all[1]["profile"], examining);

    auto opened = vardeen::open_iso(third.string());
    EXPECT_TRUE(still_holding()) << "opening another image waited for the trees being built";
    EXPECT_TRUE(opened->is_file("third.txt"));

    {
      std::lock_guard lock(mu);
      released = true;
    }
    cv.notify_all();
    for (auto& f : slow) EXPECT_EQ(f.get()->value("label", ""), "Ukendt ISO");
    // The provisional profiles were never cached.
    for (const auto& e : library.boot_entries()) EXPECT_EQ(e.profile["label"], unknown) << e.name;
    for (const auto& i : library.list()) EXPECT_EQ(i["profile"]["label"], unknown) << i["name"];
    EXPECT_EQ(library.detections(), 3u);
    vardeen::forget(third.string());
  }
}

// A tree that is built within the lists' wait is waited for: a client that
// boots right after a start gets the image's real recipe, not the
// provisional one.
TEST_F(LibraryTest, ATreeBuiltWithinTheWaitGivesTheMenuItsRealProfile) {
  put("slow1.iso", good);
  Library library{cfg};
  vardeen::forget((cfg.images_dir / "slow1.iso").string());
  std::mutex mu;
  std::condition_variable cv;
  bool holding = false, released = false;
  vardeen::_set_open_iso_hook([&](vardeen::OpenIsoStep step) {
    if (step != vardeen::OpenIsoStep::built) return;
    std::unique_lock lock(mu);
    holding = true;
    cv.notify_all();
    cv.wait_for(lock, 60s, [&] { return released; });
  });
  struct Unhook {
    ~Unhook() { vardeen::_set_open_iso_hook({}); }
  } unhook;
  auto detecting = std::async(std::launch::async, [&] { return library.profile("slow1.iso"); });
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 60s, [&] { return holding; }));
  }
  // Released a moment after the menu has begun to wait, well inside
  // LIST_DETECTION_WAIT.
  auto release = std::async(std::launch::async, [&] {
    std::this_thread::sleep_for(vardeen::LIST_DETECTION_WAIT / 10);
    std::lock_guard lock(mu);
    released = true;
    cv.notify_all();
  });
  auto entries = library.boot_entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].profile["label"], "Ukendt ISO");
  release.get();
  EXPECT_EQ(detecting.get()->value("label", ""), "Ukendt ISO");
  EXPECT_EQ(library.detections(), 1u);
}

// The menu itself never becomes the one that builds a slow tree: right
// after a start the warm-up detects the first image, and the first client's
// menu used to take the second detection place and build the next image's
// crafted tree on its own thread, waiting for all of it (up to the tree
// build budget, once per such image) however long LIST_DETECTION_WAIT is.
TEST_F(LibraryTest, TheMenuDoesNotBuildASlowTreeOnItsOwnThread) {
  put("slow1.iso", good);
  put("slow2.iso", make_iso(dir, {{"two.txt", "two"}}));
  Library library{cfg};
  for (const char* n : {"slow1.iso", "slow2.iso"}) vardeen::forget((cfg.images_dir / n).string());
  std::mutex mu;
  std::condition_variable cv;
  int holding = 0;
  bool released = false;
  // Every build is held until released; the bound only keeps a failing run
  // from hanging (and is what the menu waits for today).
  vardeen::_set_open_iso_hook([&](vardeen::OpenIsoStep step) {
    if (step != vardeen::OpenIsoStep::built) return;
    std::unique_lock lock(mu);
    ++holding;
    cv.notify_all();
    cv.wait_for(lock, 10s, [&] { return released; });
    --holding;
  });
  struct Unhook {
    ~Unhook() { vardeen::_set_open_iso_hook({}); }
  } unhook;
  // The warm-up's part: slow1's tree is being built.
  auto warm = std::async(std::launch::async, [&] { return library.profile("slow1.iso"); });
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 60s, [&] { return holding == 1; }));
  }
  auto entries = library.boot_entries();
  bool both_still_held;
  {
    std::lock_guard lock(mu);
    both_still_held = holding == 2;
    released = true;
  }
  cv.notify_all();
  EXPECT_TRUE(both_still_held) << "the menu built slow2's tree itself and waited for all of it" << holding;
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].profile["label"], "Undersøges");
  EXPECT_EQ(entries[1].profile["label"], "Undersøges");
  warm.get();
  // Whatever the menu started ends before the hook goes.
  for (int i = 0; i < 600; ++i) {
    {
      std::lock_guard lock(mu);
      if (holding == 0) break;
    }
    std::this_thread::sleep_for(100ms);
  }
}

// Once a casper image's tree is built, what is left of its detection is
// the initrd probe, and that can wait for the detection memory another
// image's probe holds (two initrd bombs at once) and then unpack up to
// MAX_PROBE_OUTPUT: the menu must not wait for it past LIST_DETECTION_WAIT
// either. Here the test holds the whole pool, as a concurrent bomb would.
TEST_F(LibraryTest, TheMenuDoesNotWaitForAProbeQueuedForMemory) {
  std::string kernel(1024, '\0');
  kernel.replace(514, 4, "HdrS");
  const std::string initrd = vardeen::build_cpio(
      {{"scripts/casper", "#!/bin/sh\n  live-media=*) LIVEMEDIA=\"${x#live-media=}\" ;;\n", 0644}}, 0);
  put("casper.iso", make_iso(dir, {{"casper/vmlinuz", kernel}, {"casper/initrd", initrd}}));
  Library library{cfg};
  vardeen::forget((cfg.images_dir / "casper.iso").string());
  vardeen::MemoryPool& pool = vardeen::_detect_memory();
  const uint64_t all = pool.admit(pool.capacity());
  std::mutex mu;
  std::condition_variable cv;
  bool built = false, left = false;
  vardeen::_set_open_iso_hook([&](vardeen::OpenIsoStep step) {
    if (step != vardeen::OpenIsoStep::built) return;
    std::lock_guard lock(mu);
    built = true;
    cv.notify_all();
  });
  struct Unhook {
    ~Unhook() { vardeen::_set_open_iso_hook({}); }
  } unhook;
  auto warm = std::async(std::launch::async, [&] { return library.profile("casper.iso"); });
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 60s, [&] { return built; }));
  }
  // Lets the detection mark its tree built and reach the pool.
  std::this_thread::sleep_for(200ms);
  // The pool is given back in any case; the bound only keeps a failing run
  // from hanging.
  auto leave = std::async(std::launch::async, [&] {
    std::this_thread::sleep_for(vardeen::LIST_DETECTION_WAIT * 5);
    std::lock_guard lock(mu);
    left = true;
    pool.leave(all);
  });
  auto entries = library.boot_entries();
  bool waited_for_the_probe;
  {
    std::lock_guard lock(mu);
    waited_for_the_probe = left;
  }
  EXPECT_FALSE(waited_for_the_probe) << "the menu waited for the initrd probe until the pool was free";
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].profile["label"], "Undersøges");
  leave.get();
  EXPECT_EQ(warm.get()->value("os", ""), "casper");
}

TEST_F(LibraryTest, FailedDetectionGivesTheErrorProfile) {
  put("bad.iso", junk);
  const Json expected = {
      {"os", "error"}, {"label", "Kunne ikke læses"}, {"support", "fallback"}, {"note", ERROR_NOTE}};
  ASSERT_EQ(lib.profile("bad.iso"), expected);
  EXPECT_EQ(lib.profile("bad.iso")->dump(), expected.dump());  // key order too
  EXPECT_EQ(lib.list().at(0)["profile"], expected);
}

TEST_F(LibraryTest, InfoAndList) {
  const fs::path a = put("a.iso", good);
  put("B.efi", "efi");
  put("c.iso", junk);
  const auto when = std::chrono::sys_time<std::chrono::nanoseconds>(1609459200500000000ns);
  fs::last_write_time(a, std::chrono::file_clock::from_sys(when));
  cfg.set_image("a.iso", {{"title", "Alpha"}});

  Json info = lib.info("a.iso");
  std::vector<std::string> keys;
  for (const auto& [k, v] : info.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"name", "size", "mtime", "profile", "settings", "nbd"}));
  EXPECT_EQ(info["name"], "a.iso");
  EXPECT_EQ(info["size"], good.size());
  EXPECT_DOUBLE_EQ(info["mtime"].get<double>(), 1609459200.5);
  EXPECT_EQ(info["profile"]["os"], "fallback");
  EXPECT_EQ(info["settings"], cfg.image("a.iso"));
  EXPECT_EQ(info["settings"]["title"], "Alpha");
  EXPECT_EQ(info["nbd"], false);

  auto all = lib.list();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0], info);
  EXPECT_EQ(all[1]["name"], "B.efi");
  EXPECT_EQ(all[1]["profile"]["os"], "efi");
  EXPECT_EQ(all[2]["name"], "c.iso");
  EXPECT_EQ(all[2]["profile"]["note"], ERROR_NOTE);
}

TEST_F(LibraryTest, CanNbdNeedsCasperOrderAndBusybox) {
  const Json with_order = {{"os", "casper"}, {"premount_order", "x\n"}};
  const Json empty_order = {{"os", "casper"}, {"premount_order", ""}};
  enum Busybox { PRESENT, MISSING, EMPTY, DIRECTORY };
  struct {
    const char* what;
    Json profile;
    Busybox busybox;
    bool expected;
  } cases[] = {
      {"casper with order", with_order, PRESENT, true},
      {"casper with empty order", empty_order, PRESENT, true},
      {"no profile", Json(), PRESENT, false},
      {"empty profile", Json::object(), PRESENT, false},
      {"casper with null order", {{"os", "casper"}, {"premount_order", nullptr}}, PRESENT, false},
      {"casper without order", {{"os", "casper"}}, PRESENT, false},
      {"other kind with order", {{"os", "debian-live"}, {"premount_order", ""}}, PRESENT, false},
      {"busybox missing", with_order, MISSING, false},
      {"busybox empty", with_order, EMPTY, false},
      {"busybox a directory", with_order, DIRECTORY, false},
  };
  const fs::path bb = cfg.bin_dir / vardeen::BUSYBOX;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(bb);
    if (c.busybox == PRESENT)
      ts::write_file(bb,
                     "\x7f"
                     "ELF");
    if (c.busybox == EMPTY) ts::write_file(bb, "");
    if (c.busybox == DIRECTORY) fs::create_directory(bb);
    EXPECT_EQ(lib.busybox(), c.busybox == PRESENT ? std::optional(bb) : std::nullopt);
    EXPECT_EQ(lib.can_nbd(c.profile), c.expected);
  }
}

TEST_F(LibraryTest, BootEntriesOfEnabledImagesWithNbdFlag) {
  const char* order = "/scripts/casper-premount/10driver_updates \"$@\"\n";
  const std::string initrd = vardeen::build_cpio(
      {{"scripts/casper", "#!/bin/sh\n  live-media=*) LIVEMEDIA=\"${x#live-media=}\" ;;\n", 0755},
       {"scripts/casper-premount/ORDER", order, 0644}},
      0);
  put("ubuntu.iso", make_iso(dir, {{"casper/vmlinuz", real_kernel()}, {"casper/initrd", initrd}}));
  put("a.efi", "efi");
  put("b.img", "img");
  put("c.iso", good);
  cfg.set_image("b.img", {{"enabled", false}});
  cfg.set_image("a.efi", {{"title", "Værktøj"}});
  ts::write_file(cfg.bin_dir / vardeen::BUSYBOX,
                 "\x7f"
                 "ELF");

  auto entries = lib.boot_entries();
  std::vector<std::string> names;
  for (const auto& e : entries) names.push_back(e.name);
  ASSERT_EQ(names, (std::vector<std::string>{"a.efi", "c.iso", "ubuntu.iso"}));
  EXPECT_EQ(entries[0].profile["os"], "efi");
  EXPECT_EQ(entries[0].settings["title"], "Værktøj");
  EXPECT_EQ(entries[0].settings["nbd"], false);
  EXPECT_EQ(entries[1].settings["nbd"], false);
  ASSERT_EQ(entries[2].profile["os"], "casper");
  EXPECT_EQ(entries[2].profile["premount_order"], order);
  EXPECT_EQ(entries[2].settings["nbd"], true);
  EXPECT_EQ(lib.info("ubuntu.iso")["nbd"], true);
  // The flag lives on the copies only.
  for (const char* n : {"a.efi", "ubuntu.iso"}) EXPECT_FALSE(cfg.image(n).contains("nbd")) << n;
  EXPECT_EQ(cfg.all()["images"].dump().find("nbd"), std::string::npos);

  // The BusyBox file is asked for each time; the cached profile is not.
  ts::write_file(cfg.bin_dir / vardeen::BUSYBOX, "");
  entries = lib.boot_entries();
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[2].settings["nbd"], false);
  EXPECT_EQ(lib.info("ubuntu.iso")["nbd"], false);
}

TEST_F(LibraryTest, DeleteDropsFileCacheAndSettings) {
  const fs::path a = put("a.iso", good);
  put("b.iso", good);
  cfg.set_image("a.iso", {{"title", "Alpha"}, {"enabled", false}});
  cfg.update({{"default_image", "a.iso"}});
  ASSERT_EQ(os_of("a.iso"), "fallback");
  const auto t = fs::last_write_time(a);
  const int64_t mark = last_event_id();

  EXPECT_TRUE(lib.delete_image("a.iso"));
  EXPECT_FALSE(fs::exists(a));
  EXPECT_EQ(logged("BILL", mark), (std::vector<std::string>{"slettede a.iso"}));
  EXPECT_EQ(lib.names(), (std::vector<std::string>{"b.iso"}));
  EXPECT_EQ(lib.boot_entries().size(), 1u);
  EXPECT_EQ(cfg.image("a.iso"), vardeen::IMAGE_DEFAULTS);
  EXPECT_EQ(cfg.get_text("default_image"), "");

  // A new file of the same name, time and size is examined afresh: neither
  // the profile nor the opened image of the deleted file survives.
  ts::write_file(a, junk);
  fs::last_write_time(a, t);
  EXPECT_EQ(os_of("a.iso"), "error");

  // Names that are not stored images: nothing happens, nothing is logged.
  const int64_t after = last_event_id();
  EXPECT_FALSE(lib.delete_image("gone.iso"));
  EXPECT_FALSE(lib.delete_image("B.ISO"));
  EXPECT_TRUE(logged("BILL", after).empty());
  EXPECT_TRUE(fs::exists(cfg.images_dir / "b.iso"));
}

TEST_F(LibraryTest, WarmUpProfilesEveryImageOnItsOwnThread) {
  const fs::path g = put("g.iso", good);
  const fs::path j = put("j.iso", junk);
  put("My Image.ISO", good);
  put("x.efi", "efi");
  std::atomic<int> hook_calls{0};
  std::thread::id hook_thread;
  lib.after_warm_hook = [&] {
    hook_thread = std::this_thread::get_id();
    ++hook_calls;
  };

  lib.warm();
  ASSERT_TRUE(eventually([&] { return !lib.warming(); }));
  EXPECT_EQ(hook_calls, 1);
  EXPECT_NE(hook_thread, std::this_thread::get_id());
  const fs::path m = cfg.images_dir / "My_Image.iso";
  ASSERT_TRUE(fs::exists(m));

  // Swapped behind the library's back with time and size kept: only a
  // profile made by the warm-up can still answer what each file was.
  replace(g, junk, fs::last_write_time(g));
  replace(j, good, fs::last_write_time(j));
  replace(m, junk, fs::last_write_time(m));
  EXPECT_EQ(os_of("g.iso"), "fallback");
  EXPECT_EQ(os_of("j.iso"), "error");
  EXPECT_EQ(os_of("My_Image.iso"), "fallback");
  EXPECT_EQ(os_of("x.efi"), "efi");
}

TEST_F(LibraryTest, WarmUpWhileOneRunsStartsNothing) {
  put("g.iso", good);
  std::atomic<int> hook_calls{0};
  std::latch release(1);
  lib.after_warm_hook = [&] {
    ++hook_calls;
    release.wait();
  };
  lib.warm();
  ASSERT_TRUE(eventually([&] { return hook_calls == 1; }));
  lib.warm();  // the first is held in its hook
  EXPECT_TRUE(lib.warming());
  release.count_down();
  ASSERT_TRUE(eventually([&] { return !lib.warming(); }));
  EXPECT_EQ(hook_calls, 1);

  lib.warm();  // a finished warm-up can be started again
  ASSERT_TRUE(eventually([&] { return !lib.warming(); }));
  EXPECT_EQ(hook_calls, 2);
}

// A failure on the warm-up thread ends it quietly; the process goes on.
TEST_F(LibraryTest, WarmUpFailureEndsItQuietly) {
  struct {
    const char* what;
    bool remove_images;
    bool hook_throws;
    int hook_calls;
  } cases[] = {
      {"images directory gone", true, false, 0},
      {"hook throws", false, true, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ts::TempDir own;
    vardeen::Config own_cfg(own.path());
    Library own_lib(own_cfg);
    ts::write_file(own_cfg.images_dir / "x.efi", "efi");
    if (c.remove_images) fs::remove_all(own_cfg.images_dir);
    std::atomic<int> calls{0};
    own_lib.after_warm_hook = [&] {
      ++calls;
      if (c.hook_throws) throw vardeen::Error("kan ikke");
    };
    const int64_t mark = last_event_id();
    own_lib.warm();
    ASSERT_TRUE(eventually([&] { return !own_lib.warming(); }));
    EXPECT_EQ(calls, c.hook_calls);
    EXPECT_TRUE(logged("BILL", mark).empty());
  }
}

}  // namespace
