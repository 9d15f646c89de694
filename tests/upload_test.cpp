// Image upload over real HTTP: names, refusals before the body is read, the
// disk reserve, replacing a stored image, clients that go away halfway,
// two uploads of one name at once, the log lines, recognition of the new
// image and the share preparation it starts.
#include "upload.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "api_support.h"
#include "app.h"
#include "library_services.h"
#include "log.h"
#include "log_support.h"
#include "share.h"
#include "support.h"

using vardeen::DISK_RESERVE;
using vardeen::Json;
namespace fs = std::filesystem;
namespace ts = testing_support;
using ts::Client;
using ts::error_json;
using ts::RunningServer;

namespace {

constexpr uint64_t MB = 1048576;

// Bytes that differ from one position to the next, so that a piece out of
// place shows.
std::string pattern(size_t n, char seed = 'a') {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = char(seed + i % 23);
  return s;
}

// The head of an upload of `length` bytes.
std::string upload_head(const std::string& query, uint64_t length, const std::string& extra = "") {
  return "PUT /api/upload" + query +
         " HTTP/1.1\r\nHost: localhost\r\nContent-Length: " + std::to_string(length) + "\r\n" + extra +
         "\r\n";
}

// The names in the images directory, hidden ones included.
std::vector<std::string> directory(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

class UploadTest : public ::testing::Test {
 protected:
  uint16_t port() const { return srv.port(); }
  fs::path images() const { return srv.images(); }

  // A whole upload on a connection of its own.
  ts::JsonAnswer upload(const std::string& query, const std::string& body) {
    Client c(port());
    c.send(upload_head(query, body.size()) + body);
    return ts::as_json(c.read_answer());
  }

  // Far more than any test uploads, so that the real disk never decides.
  ts::FreeSpace free_space{uint64_t(1) << 40};
  RunningServer srv;
};

TEST_F(UploadTest, StoresUnderTheSafeNameAndAnswersTheImage) {
  const int64_t mark = ts::last_event_id();
  const std::string body = ts::ubuntu_iso();
  auto a = upload("?name=My%20Image.ISO", body);
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(a.json, srv.app->library().info("My_Image.iso"));
  EXPECT_EQ(a.json["name"], "My_Image.iso");
  EXPECT_EQ(a.json["size"], body.size());
  EXPECT_EQ(a.json["profile"]["os"], "casper");
  EXPECT_EQ(ts::read_file(images() / "My_Image.iso"), body);
  // Only the image: no part file is left.
  EXPECT_EQ(directory(images()), std::vector<std::string>{"My_Image.iso"});

  auto web = ts::logged("WEB", mark);
  ASSERT_EQ(web.size(), 2u);
  EXPECT_EQ(web[0], "modtager My_Image.iso (0 MB) fra 127.0.0.1");
  EXPECT_TRUE(
      std::regex_match(web[1], std::regex("My_Image\\.iso uploadet \\([0-9]+ MB/s\\) – genkendt som " +
                                          std::string("Ubuntu / Mint \\(casper\\)"))))
      << web[1];
}

TEST_F(UploadTest, SizeInTheLogIsInWholeMebibytes) {
  struct Case {
    size_t bytes;
    const char* shown;
  };
  for (const Case& c : {Case{2 * MB - 1, "1"}, Case{2 * MB, "2"}}) {
    SCOPED_TRACE(c.bytes);
    const int64_t mark = ts::last_event_id();
    auto a = upload("?name=disk.img&overwrite=1", pattern(c.bytes));
    ASSERT_EQ(a.status, 200);
    EXPECT_EQ(a.json["size"], c.bytes);
    auto web = ts::logged("WEB", mark);
    ASSERT_FALSE(web.empty());
    EXPECT_EQ(web[0], std::string("modtager disk.img (") + c.shown + " MB) fra 127.0.0.1");
    // The file has no file system: its profile has a label of its own.
    ASSERT_EQ(web.size(), 2u);
    std::string label = a.json["profile"].value("label", "?");
    EXPECT_TRUE(web[1].ends_with(" – genkendt som " + label)) << web[1];
  }
  EXPECT_EQ(ts::read_file(images() / "disk.img"), pattern(2 * MB));
}

TEST_F(UploadTest, EmptyUploadStoresAnEmptyFile) {
  auto a = upload("?name=tom.efi", "");
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(a.json, srv.app->library().info("tom.efi"));
  EXPECT_EQ(a.json["size"], 0);
  EXPECT_EQ(fs::file_size(images() / "tom.efi"), 0u);
}

TEST_F(UploadTest, RefusalsComeBeforeTheBody) {
  ts::write_file(images() / "old.iso", "old image");
  const Json bad_name = error_json("Ugyldigt filnavn eller manglende længde");
  const Json exists = error_json("old.iso findes allerede");
  struct Case {
    std::string head;
    int status;
    Json answer;
  };
  // Each announces far more than it sends: the answer must not wait for it.
  const uint64_t big = 50 * MB;
  const Case cases[] = {
      {upload_head("?name=film.mkv", big), 400, bad_name},
      {upload_head("?name=", big), 400, bad_name},
      {upload_head("?name=.iso", big), 400, bad_name},
      {upload_head("", big), 400, bad_name},
      {"PUT /api/upload?name=chunked.iso HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n",
       400, bad_name},
      {"PUT /api/upload?name=nolength.iso HTTP/1.1\r\nHost: localhost\r\n\r\n", 400, bad_name},
      {upload_head("?name=old.iso", big), 409, exists},
      {upload_head("?name=old.ISO", big), 409, exists},  // the same image name
      {upload_head("?name=old.iso&overwrite=true", big), 409, exists},
      {upload_head("?name=old.iso&overwrite=0", big), 409, exists},
      {upload_head("?name=old.iso&overwrite=", big), 409, exists},
      {upload_head("?name=new.iso", uint64_t(1) << 41), 507, error_json("Der er ikke plads nok på disken")},
      {upload_head("?name=old.iso&overwrite=1", uint64_t(1) << 41), 507,
       error_json("Der er ikke plads nok på disken")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.head);
    const int64_t mark = ts::last_event_id();
    Client client(port());
    client.send(c.head);
    auto a = ts::as_json(client.read_answer());
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.json, c.answer);
    EXPECT_TRUE(client.closed_by_peer());
    EXPECT_TRUE(ts::logged("WEB", mark).empty());
  }
  EXPECT_EQ(directory(images()), std::vector<std::string>{"old.iso"});
  EXPECT_EQ(ts::read_file(images() / "old.iso"), "old image");
}

TEST_F(UploadTest, ContentLengthThatIsNoNumberIsRefusedByTheHttpLayer) {
  for (const char* length : {"abc", "-1", "12x"}) {
    SCOPED_TRACE(length);
    Client c(port());
    c.send(std::string("PUT /api/upload?name=x.iso HTTP/1.1\r\nHost: localhost\r\nContent-Length: ") +
           length + "\r\n\r\nbody");
    auto a = c.read_answer();
    EXPECT_GE(a.status, 400);
    EXPECT_LT(a.status, 500);
    EXPECT_TRUE(c.closed_by_peer());
  }
  EXPECT_TRUE(directory(images()).empty());
}

TEST_F(UploadTest, ExpectContinueGetsTheInterimAnswerFirst) {
  const std::string body = pattern(300000);
  Client c(port());
  c.send(upload_head("?name=weiter.img", body.size(), "Expect: 100-continue\r\n"));
  EXPECT_EQ(c.read_answer().status, 100);
  c.send(body);
  auto a = ts::as_json(c.read_answer());
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.json["name"], "weiter.img");
  EXPECT_EQ(ts::read_file(images() / "weiter.img"), body);

  // A refusal still comes after the interim answer.
  Client d(port());
  d.send(upload_head("?name=weiter.img", body.size(), "Expect: 100-continue\r\n"));
  EXPECT_EQ(d.read_answer().status, 100);
  auto refused = ts::as_json(d.read_answer());
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(refused.json, error_json("weiter.img findes allerede"));
  EXPECT_TRUE(d.closed_by_peer());
}

TEST_F(UploadTest, OverwriteReplacesAndKeepsTheImageSettings) {
  ts::write_file(images() / "x.iso", "old image");
  auto& cfg = srv.app->cfg;
  cfg.set_image("x.iso", {{"title", "Min titel"}, {"args", "quiet"}});
  cfg.update({{"default_image", "x.iso"}});
  // The old file is known to the library before it is replaced.
  EXPECT_EQ(srv.app->library().info("x.iso")["size"], 9);

  const std::string body = ts::ubuntu_iso();
  auto a = upload("?name=x.iso&overwrite=1", body);
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(ts::read_file(images() / "x.iso"), body);
  EXPECT_EQ(a.json["size"], body.size());
  // Recognised afresh, not the old file's cached profile.
  EXPECT_EQ(a.json["profile"]["os"], "casper");
  EXPECT_EQ(a.json["settings"]["title"], "Min titel");
  EXPECT_EQ(a.json["settings"]["args"], "quiet");
  EXPECT_EQ(cfg.get_text("default_image"), "x.iso");
  EXPECT_EQ(directory(images()), std::vector<std::string>{"x.iso"});
}

TEST_F(UploadTest, DiskReserveStaysFree) {
  struct Case {
    uint64_t free;
    uint64_t length;
    bool accepted;
  };
  const Case cases[] = {
      {DISK_RESERVE + 1000, 1000, true},
      {DISK_RESERVE + 1000, 1001, false},
      {DISK_RESERVE, 0, true},
      {DISK_RESERVE - 1, 0, false},
      {0, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.free) + " free, " + std::to_string(c.length) + " bytes");
    free_space.set(c.free);
    Client client(port());
    client.send(upload_head("?name=reserve.img&overwrite=1", c.length));
    if (c.accepted) client.send(pattern(c.length));
    auto a = ts::as_json(client.read_answer());
    if (c.accepted) {
      EXPECT_EQ(a.status, 200);
      EXPECT_EQ(a.json["size"], c.length);
      EXPECT_EQ(fs::file_size(images() / "reserve.img"), c.length);
    } else {
      EXPECT_EQ(a.status, 507);
      EXPECT_EQ(a.json, error_json("Der er ikke plads nok på disken"));
      EXPECT_TRUE(client.closed_by_peer());
    }
  }
}

// Uploads in flight share the room beside the reserve: each one counts what
// the others still have to write, and gives its share back when it ends,
// completed or cut off.
TEST_F(UploadTest, ConcurrentUploadsShareTheRoomBesideTheReserve) {
  constexpr uint64_t ROOM = 100000;
  free_space.set(DISK_RESERVE + ROOM);
  const int64_t mark = ts::last_event_id();
  auto pending = std::make_unique<Client>(port());
  pending->send(upload_head("?name=pending.iso", 60000));  // no byte of the body yet
  ASSERT_TRUE(ts::eventually([&] { return !ts::logged("WEB", mark).empty(); }));

  struct Row {
    const char* name;
    uint64_t length;
    int status;
  };
  auto try_upload = [&](const Row& row) {
    SCOPED_TRACE(std::string(row.name) + " " + std::to_string(row.length));
    Client c(port());
    c.send(upload_head(std::string("?name=") + row.name, row.length));
    if (row.status == 200) c.send(pattern(row.length));
    EXPECT_EQ(ts::as_json(c.read_answer()).status, row.status);
  };
  // 60000 bytes are still to come of the pending upload.
  for (const Row& row :
       {Row{"more.iso", 40001, 507}, Row{"fits.iso", 40000, 200}, Row{"again.iso", 40000, 200}})
    try_upload(row);

  // Cut off: its share is free again.
  const int64_t cut = ts::last_event_id();
  pending.reset();
  ASSERT_TRUE(ts::eventually([&] {
    auto lines = ts::logged("WEB", cut);
    return std::find(lines.begin(), lines.end(), "upload af pending.iso blev afbrudt") != lines.end();
  }));
  for (const Row& row :
       {Row{"all.iso", ROOM + 1, 507}, Row{"all.iso", ROOM, 200}, Row{"next.iso", ROOM, 200}})
    try_upload(row);
}

// The file is stored, but before the upload is answered the image is
// deleted, or deleted while another upload of the name is on its way: the
// answer names that, not a failure of the server.
TEST_F(UploadTest, ImageGoneBeforeTheAnswerIsNamed) {
  struct Unhook {
    ~Unhook() { vardeen::_set_after_store_hook({}); }
  } unhook;
  const std::string body = pattern(5000);
  std::unique_ptr<Client> other;
  struct Row {
    bool replaced;  // another upload of the name has begun
    int status;
    std::string error;
  };
  const Row rows[] = {
      {false, 404, "gone.iso blev gemt, men er slettet igen"},
      {true, 409, "gone.iso blev gemt, men erstattes allerede af en ny upload"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.status);
    vardeen::_set_after_store_hook([&](const std::string& name) {
      if (row.replaced) {
        const int64_t mark = ts::last_event_id();
        other = std::make_unique<Client>(port());
        other->send(upload_head("?name=" + name + "&overwrite=1", body.size()) + body.substr(0, 10));
        ASSERT_TRUE(ts::eventually([&] { return !ts::logged("WEB", mark).empty(); }));
      }
      srv.app->library().delete_image(name);
    });
    const int64_t mark = ts::last_event_id();
    auto a = upload("?name=gone.iso", body);
    EXPECT_EQ(a.status, row.status);
    EXPECT_EQ(a.json, error_json(row.error));
    auto lines = ts::logged("WEB", mark);
    EXPECT_NE(std::find(lines.begin(), lines.end(), row.error), lines.end());
    for (const auto& l : ts::logged("HTTP", mark)) EXPECT_EQ(l.find("fejl i "), std::string::npos) << l;
    vardeen::_set_after_store_hook({});
    if (other) {
      other->send(body.substr(10));
      EXPECT_EQ(ts::as_json(other->read_answer()).status, 200);
      EXPECT_EQ(ts::read_file(images() / "gone.iso"), body);
      other.reset();
      srv.app->library().delete_image("gone.iso");
    }
  }
}

TEST_F(UploadTest, ClientThatStopsHalfwayChangesNothing) {
  const std::string old = "old image";
  const std::string body = pattern(3 * MB);
  const fs::path part = images() / ".x.iso.part";
  struct Case {
    const char* how;
    size_t sent;  // body bytes before the client stops
    bool reset;
  };
  const Case cases[] = {
      // The first piece is written and the server waits for more.
      {"closes after the first piece", MB, false},
      {"resets after the first piece", MB, true},
      // The client stops in the middle of a piece.
      {"closes in a piece", MB + MB / 2, false},
      {"resets in a piece", MB + MB / 2, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.how);
    ts::write_file(images() / "x.iso", old);
    const int64_t mark = ts::last_event_id();
    {
      Client client(port());
      client.send(upload_head("?name=x.iso&overwrite=1", body.size()) + body.substr(0, c.sent));
      // The first piece has reached the part file.
      ASSERT_TRUE(ts::eventually([&] {
        std::error_code ec;
        return fs::file_size(part, ec) == MB;
      }));
      if (c.reset) {
        client.reset();
      } else {
        client.finish_sending();
        // No answer: the connection just ends.
        EXPECT_EQ(client.read_answer().status, 0);
      }
    }
    ASSERT_TRUE(ts::eventually([&] { return srv.server->connections() == 0; }));
    EXPECT_EQ(ts::logged("WEB", mark), (std::vector<std::string>{"modtager x.iso (3 MB) fra 127.0.0.1",
                                                                 "upload af x.iso blev afbrudt"}));
    EXPECT_EQ(directory(images()), std::vector<std::string>{"x.iso"});
    EXPECT_EQ(ts::read_file(images() / "x.iso"), old);
    EXPECT_EQ(srv.app->library().info("x.iso")["size"], old.size());
    // A part file left behind would be in the way of the next case.
    std::error_code ec;
    fs::remove(part, ec);
  }
  // The name is free again for the next upload.
  auto a = upload("?name=x.iso&overwrite=1", body);
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(ts::read_file(images() / "x.iso"), body);
}

// A part file that cannot be written (its name is taken by a directory
// here) breaks the upload like a client that went away.
TEST_F(UploadTest, PartFileThatCannotBeWrittenBreaksTheUpload) {
  ts::write_file(images() / "x.iso", "old image");
  ts::write_file(images() / ".x.iso.part" / "in-the-way", "");
  const int64_t mark = ts::last_event_id();
  Client c(port());
  c.send(upload_head("?name=x.iso&overwrite=1", 5) + "12345");
  EXPECT_EQ(c.read_answer().status, 0) << "no answer";
  EXPECT_TRUE(c.closed_by_peer());
  EXPECT_EQ(ts::logged("WEB", mark), (std::vector<std::string>{"modtager x.iso (0 MB) fra 127.0.0.1",
                                                               "upload af x.iso blev afbrudt"}));
  EXPECT_EQ(ts::read_file(images() / "x.iso"), "old image");
}

TEST_F(UploadTest, SecondUploadOfTheSameNameIsRefusedWhileTheFirstRuns) {
  const std::string first = pattern(2 * MB, 'a');
  const std::string second = pattern(2 * MB, 'A');
  const int64_t mark = ts::last_event_id();
  Client one(port());
  one.send(upload_head("?name=same.iso", first.size()) + first.substr(0, MB));
  ASSERT_TRUE(ts::eventually([&] { return !ts::logged("WEB", mark).empty(); }));

  // Whether it would replace the image or not, and however it is spelled:
  // where the file system ignores letter case, SAME.iso is the same file.
  struct {
    const char* query;
    const char* name;
  } rows[] = {{"?name=same.iso", "same.iso"},
              {"?name=same.iso&overwrite=1", "same.iso"},
              {"?name=same.ISO&overwrite=1", "same.iso"},
              {"?name=SAME.iso&overwrite=1", "SAME.iso"}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.query);
    Client two(port());
    two.send(upload_head(row.query, second.size()) + second.substr(0, 1000));
    auto a = ts::as_json(two.read_answer());
    EXPECT_EQ(a.status, 409);
    EXPECT_EQ(a.json, error_json(std::string(row.name) + " uploades allerede"));
    EXPECT_TRUE(two.closed_by_peer());
  }
  // Another name is received meanwhile.
  auto other = upload("?name=other.iso", second);
  EXPECT_EQ(other.status, 200);

  one.send(first.substr(MB));
  auto a = ts::as_json(one.read_answer());
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(ts::read_file(images() / "same.iso"), first);
  EXPECT_EQ(ts::read_file(images() / "other.iso"), second);
  EXPECT_EQ(directory(images()), (std::vector<std::string>{"other.iso", "same.iso"}));

  // Once it has ended the name may be uploaded again.
  EXPECT_EQ(upload("?name=same.iso&overwrite=1", second).status, 200);
  EXPECT_EQ(ts::read_file(images() / "same.iso"), second);
}

// An upload that finds the name free and is then held up, while another
// upload of that name ends, must not replace the image stored meanwhile: it
// asked for no replacement.
TEST_F(UploadTest, NameTakenWhileTheUploadWaitedIsNotReplaced) {
  const std::string first = pattern(1000, 'a');
  const std::string second = pattern(1000, 'A');
  std::mutex mu;
  std::condition_variable cv;
  int calls = 0;
  bool first_done = false;
  // Whatever happens below, the held upload is let go, and the hook that
  // refers to these locals is replaced, before the locals go.
  struct Release {
    std::mutex& mu;
    std::condition_variable& cv;
    bool& done;
    ~Release() {
      {
        std::lock_guard lock(mu);
        done = true;
      }
      cv.notify_all();
      vardeen::_set_free_space_hook([](const fs::path&) { return uint64_t(1) << 40; });
    }
  } release{mu, cv, first_done};
  // The free space is asked for after the name was found free: the second
  // upload waits there until the first one has been answered.
  vardeen::_set_free_space_hook([&](const fs::path&) {
    std::unique_lock lock(mu);
    if (++calls == 2) {
      cv.notify_all();
      cv.wait(lock, [&] { return first_done; });
    }
    return uint64_t(1) << 40;
  });
  const int64_t mark = ts::last_event_id();
  Client one(port());
  one.send(upload_head("?name=race.iso", first.size()) + first.substr(0, 10));
  ASSERT_TRUE(ts::eventually([&] { return !ts::logged("WEB", mark).empty(); }));
  Client two(port());
  two.send(upload_head("?name=race.iso", second.size()) + second);
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return calls == 2; }))
        << "the second upload never asked for the free space";
  }
  one.send(first.substr(10));
  EXPECT_EQ(ts::as_json(one.read_answer()).status, 200);
  {
    std::lock_guard lock(mu);
    first_done = true;
  }
  cv.notify_all();
  auto a = ts::as_json(two.read_answer());
  EXPECT_EQ(a.status, 409);
  EXPECT_EQ(a.json, error_json("race.iso findes allerede"));
  EXPECT_TRUE(two.closed_by_peer());
  EXPECT_EQ(ts::read_file(images() / "race.iso"), first);
  EXPECT_EQ(directory(images()), (std::vector<std::string>{"race.iso"}));
}

// A Windows image starts the share preparation, another kind does not. A
// Windows image lies beside the upload in each case, so a preparation,
// once started, would find it and change the share status; the status is
// read after the server is gone, which waits for every preparation it
// started.
TEST(UploadRecognition, WindowsImagesPrepareTheShare) {
  struct Case {
    std::string image;
    const char* label;
    bool prepares;
  };
  const Case cases[] = {
      {ts::windows_iso(), ts::WINDOWS_LABEL, true},
      {ts::ubuntu_iso(), ts::UBUNTU_LABEL, false},
  };
  ts::FreeSpace free_space(uint64_t(1) << 40);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::optional<RunningServer> srv(std::in_place);
    const fs::path images = srv->images();
    ts::write_file(images / "beside.iso", ts::windows_iso());
    auto share = srv->app->library().share;
    const int64_t mark = ts::last_event_id();
    Client client(srv->port());
    client.send(upload_head("?name=new.iso", c.image.size()) + c.image);
    auto a = ts::as_json(client.read_answer());
    ASSERT_EQ(a.status, 200);
    EXPECT_EQ(a.json["profile"]["label"], c.label);
    auto web = ts::logged("WEB", mark);
    ASSERT_EQ(web.size(), 2u);
    EXPECT_TRUE(web[1].ends_with(std::string(") – genkendt som ") + c.label)) << web[1];
    srv.reset();
    EXPECT_EQ(share->share_status(),
              c.prepares ? ts::samba_status("Vardeen", images) : vardeen::SHARE_STATUS_INITIAL);
  }
}

}  // namespace
