// The Windows installation share: the texts off Windows and with an external
// host, the credentials handed to the start script, the generated password,
// the PowerShell child as built (its values only as data), the outcomes of
// a preparation run by a stand-in for PowerShell, the lifecycle of share_ok,
// one preparation at a time, and prepare_windows over real images.
#include "share.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <set>
#include <thread>

#include "log.h"
#include "log_support.h"
#include "support.h"

using vardeen::AUTO_USER;
using vardeen::Command;
using vardeen::Config;
using vardeen::Json;
using vardeen::Library;
using vardeen::ProcessResult;
using vardeen::ShareResult;
using vardeen::ShareSystem;
using vardeen::WindowsShare;
namespace fs = std::filesystem;
namespace ts = testing_support;
namespace key = vardeen::key;
using namespace std::chrono_literals;

using testing_support::last_event_id;
using testing_support::logged;

namespace {

using End = ProcessResult::End;

const std::string FAILED = "kunne ikke oprette delingen – kør Vardeen som administrator. ";
const std::string READY = "klar: \\\\PXESRV\\Vardeen (automatisk bruger VardeenPXE)";
const std::string WARNING =
    "OBS: et netkort står som Offentligt netværk – skift det til Privat, ellers blokeres SMB.";

std::string samba_text(const std::string& share, const fs::path& images) {
  return "opret delingen manuelt i Samba: [" + share + "] path = " + images.string() +
         ", read only = yes, og angiv bruger/adgangskode under Avanceret";
}

ProcessResult exited(int status, std::string out = "", std::string err = "") {
  ProcessResult r;
  r.end = End::exited;
  r.status = status;
  r.out = std::move(out);
  r.err = std::move(err);
  return r;
}

// One server: a data directory, its settings, library and share, with a
// stand-in for PowerShell that records every child it is asked to start and
// answers `answer`. `hold` makes the stand-in wait until release().
struct Bench {
  explicit Bench(bool windows, const fs::path& data_sub = "data")
      : data(dir / data_sub.string()), windows(windows) {}

  ts::TempDir dir;
  fs::path data;
  bool windows;
  Config cfg{data};
  Library lib{cfg};

  std::mutex mu;
  std::condition_variable cv;
  std::vector<Command> calls;
  ProcessResult answer = exited(0);
  bool hold = false;

  WindowsShare share{cfg, lib, system()};

  ShareSystem system() {
    ShareSystem s;
    s.windows = windows;
    s.run = [this](const Command& cmd) {
      std::unique_lock lock(mu);
      calls.push_back(cmd);
      cv.notify_all();
      cv.wait(lock, [&] { return !hold; });
      return answer;
    };
    s.host_name = [] { return std::string("PXESRV"); };
    return s;
  }
  size_t runs() {
    std::lock_guard lock(mu);
    return calls.size();
  }
  void release() {
    std::lock_guard lock(mu);
    hold = false;
    cv.notify_all();
  }
  std::string setting(const char* k) { return cfg.get_text(k); }
};

TEST(Share, OffWindowsEveryCallAnswersTheSambaText) {
  for (const std::string share : {"", "Iso"}) {
    SCOPED_TRACE(share);
    Bench b(false);
    b.cfg.update(Json{{key::SMB_SHARE, share}});
    const std::string text = samba_text(share.empty() ? "Vardeen" : share, b.cfg.images_dir);
    const int64_t since = last_event_id();
    for (bool force : {false, true, false}) {
      ShareResult r = b.share.ensure_share(force);
      EXPECT_FALSE(r.ok);
      EXPECT_EQ(r.status, text);
      EXPECT_EQ(b.share.share_status(), text);
    }
    EXPECT_EQ(b.runs(), 0u);
    EXPECT_TRUE(logged("SMB", since).empty());
    EXPECT_FALSE(b.share.share_ok());
    EXPECT_EQ(b.setting(key::SMB_AUTO_PASSWORD), "");
  }
}

TEST(Share, ExternalHostIsOnlyReported) {
  for (bool windows : {false, true}) {
    SCOPED_TRACE(windows ? "on Windows" : "elsewhere");
    Bench b(windows);
    const int64_t since = last_event_id();
    b.cfg.update(Json{{key::SMB_HOST, "nas.lan"}, {key::SMB_SHARE, ""}});
    for (bool force : {false, true}) {
      ShareResult r = b.share.ensure_share(force);
      EXPECT_TRUE(r.ok);
      EXPECT_EQ(r.status, "bruger ekstern deling \\\\nas.lan\\Vardeen");
    }
    // share_ok stays false, so a changed host is reported at the next call.
    EXPECT_FALSE(b.share.share_ok());
    b.cfg.update(Json{{key::SMB_HOST, "10.0.0.5"}, {key::SMB_SHARE, "Billeder"}});
    EXPECT_EQ(b.share.ensure_share().status, "bruger ekstern deling \\\\10.0.0.5\\Billeder");
    EXPECT_EQ(b.share.share_status(), "bruger ekstern deling \\\\10.0.0.5\\Billeder");
    EXPECT_EQ(b.runs(), 0u);
    EXPECT_TRUE(logged("SMB", since).empty());
  }
}

TEST(Share, CredentialsForTheStartScript) {
  struct Row {
    const char* what;
    std::string host, user, password;
    std::string want_user, want_password;
  };
  const std::vector<Row> rows = {
      {"automatic account", "", "", "", "PXESRV\\VardeenPXE", "auto-pw"},
      {"external host", "nas.lan", "bob", "secret", "bob", "secret"},
      {"external host without a user", "nas.lan", "", "secret", "", "secret"},
      {"own user on this server", "", "bob", "secret", "bob", "secret"},
      {"own user without a password", "", "bob", "", "bob", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    Bench b(true);
    b.cfg.update(Json{{key::SMB_HOST, row.host},
                      {key::SMB_USER, row.user},
                      {key::SMB_PASSWORD, row.password},
                      {key::SMB_AUTO_USER, "PXESRV\\VardeenPXE"},
                      {key::SMB_AUTO_PASSWORD, "auto-pw"}});
    auto c = b.share.smb_credentials();
    EXPECT_EQ(c.user, row.want_user);
    EXPECT_EQ(c.password, row.want_password);
  }
  // Before any preparation the automatic pair is empty.
  Bench fresh(true);
  EXPECT_EQ(fresh.share.smb_credentials().user, "");
  EXPECT_EQ(fresh.share.smb_credentials().password, "");
}

TEST(SharePassword, EncodesTheBytesUrlSafeWithTheFixedEnding) {
  struct Row {
    std::string hex;
    std::string base64;
  };
  const std::vector<Row> rows = {
      {"000000000000000000000000000000000000", "AAAAAAAAAAAAAAAAAAAAAAAA"},
      {"ffffffffffffffffffffffffffffffffffff", "________________________"},
      {"fbefbefbefbefbefbefbefbefbefbefbefbe", "------------------------"},
      {"000102030405060708090a0b0c0d0e0f1011", "AAECAwQFBgcICQoLDA0ODxAR"},
      {"fafbfcfdfeff000102030405060708090a0b", "-vv8_f7_AAECAwQFBgcICQoL"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.hex);
    std::string bytes;
    for (size_t i = 0; i < row.hex.size(); i += 2)
      bytes += char(std::stoi(row.hex.substr(i, 2), nullptr, 16));
    EXPECT_EQ(vardeen::share_password(bytes), row.base64 + "Vk7-");
  }
  EXPECT_THROW(vardeen::share_password(std::string(17, 'x')), std::invalid_argument);
  EXPECT_THROW(vardeen::share_password(std::string(19, 'x')), std::invalid_argument);
}

TEST(SharePassword, NewOnesHaveTheShapeAndDiffer) {
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::set<std::string> seen;
  for (int i = 0; i < 4; ++i) {
    std::string pw = vardeen::new_share_password();
    ASSERT_EQ(pw.size(), 28u) << pw;
    EXPECT_EQ(pw.find_first_not_of(alphabet), std::string::npos) << pw;
    EXPECT_EQ(pw.substr(24), "Vk7-");
    seen.insert(pw);
  }
  EXPECT_EQ(seen.size(), 4u);
  // The ending holds one upper-case letter, one lower-case letter, one digit
  // and a hyphen, as Windows' complexity rule wants.
  const std::string_view suffix = vardeen::PASSWORD_SUFFIX;
  ASSERT_EQ(suffix.size(), 4u);
  EXPECT_TRUE(std::isupper(suffix[0]) && std::islower(suffix[1]) && std::isdigit(suffix[2]) &&
              suffix[3] == '-');
}

TEST(Share, ChildCarriesEveryValueOnlyAsData) {
  // Names that would do harm if they ever became command text.
  Bench b(true, "o'brien $(data); x");
  const std::string share = "Del'; Remove-Item -Recurse C:\\ #\"";
  b.cfg.update(Json{{key::SMB_SHARE, share}});
  ASSERT_TRUE(b.share.ensure_share().ok);
  ASSERT_EQ(b.runs(), 1u);
  const Command& cmd = b.calls[0];
  const std::string password = b.setting(key::SMB_AUTO_PASSWORD);
  const std::string images = b.cfg.images_dir.string();
  ASSERT_EQ(password.size(), 28u);

  EXPECT_EQ(cmd.program, "powershell");
  EXPECT_EQ(cmd.args,
            (std::vector<std::string>{"-NoProfile", "-NonInteractive", "-Command", vardeen::SHARE_SCRIPT}));
  for (const auto& arg : cmd.args)
    for (const std::string& value : {password, share, images, std::string(AUTO_USER)})
      EXPECT_EQ(arg.find(value), std::string::npos) << "value in the command line: " << value;

  std::map<std::string, std::string> env(cmd.env.begin(), cmd.env.end());
  EXPECT_EQ(env, (std::map<std::string, std::string>{{vardeen::SHARE_ENV_USER, AUTO_USER},
                                                     {vardeen::SHARE_ENV_NAME, share},
                                                     {vardeen::SHARE_ENV_DIR, images},
                                                     {vardeen::SHARE_ENV_OWN, "0"}}));
  EXPECT_EQ(cmd.input, password + "\n");
  EXPECT_EQ(cmd.limit, 120s);

  // The script reads exactly these variables, and holds no double quote,
  // which the Windows command line would take away from it.
  for (const auto& [name, value] : env)
    EXPECT_NE(vardeen::SHARE_SCRIPT.find("$env:" + name), std::string::npos);
  EXPECT_EQ(vardeen::SHARE_SCRIPT.find('"'), std::string::npos);
  // Its texts for the user, as Windows shows them.
  EXPECT_NE(vardeen::SHARE_SCRIPT.find("'Vardeen: kun læseadgang til PXE-installation'"), std::string::npos);
  EXPECT_NE(vardeen::SHARE_SCRIPT.find("'" + WARNING + "'"), std::string::npos);
}

// The start script logs on with a configured `smb_user`, so the share is
// prepared for that account: it gets the rights, and nothing of it (its
// password above all) is touched; the automatic account's settings stay
// as they were.
TEST(Share, ConfiguredUserIsTheAccountThatGetsTheRights) {
  struct Row {
    const char* what;
    std::string user;
    std::string account, own, status;
  };
  const std::vector<Row> rows = {
      {"automatic account", "", AUTO_USER, "0", READY},
      {"local account by name", "elev", "elev", "1",
       "klar: \\\\PXESRV\\Vardeen (bruger elev har læseadgang; kontoen og dens adgangskode styrer du selv)"},
      {"domain account with a hostile name", "SKOLE\\o'brien $(x); \"y\"", "SKOLE\\o'brien $(x); \"y\"", "1",
       "klar: \\\\PXESRV\\Vardeen (bruger SKOLE\\o'brien $(x); \"y\" har læseadgang; kontoen og dens "
       "adgangskode styrer du selv)"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    Bench b(true);
    b.cfg.update(Json{{key::SMB_USER, row.user}, {key::SMB_PASSWORD, "hemmelig"}});
    ShareResult r = b.share.ensure_share();
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.status, row.status);
    ASSERT_EQ(b.runs(), 1u);
    const Command& cmd = b.calls[0];
    std::map<std::string, std::string> env(cmd.env.begin(), cmd.env.end());
    EXPECT_EQ(env[vardeen::SHARE_ENV_USER], row.account);
    EXPECT_EQ(env[vardeen::SHARE_ENV_OWN], row.own);
    for (const auto& arg : cmd.args) EXPECT_EQ(arg.find(row.account), std::string::npos);
    const bool automatic = row.user.empty();
    // Only the automatic account is given a password, and only it is named
    // as the automatic user afterwards.
    EXPECT_EQ(cmd.input, automatic ? b.setting(key::SMB_AUTO_PASSWORD) + "\n" : "");
    EXPECT_EQ(b.setting(key::SMB_AUTO_PASSWORD).empty(), !automatic);
    EXPECT_EQ(b.setting(key::SMB_AUTO_USER), automatic ? "PXESRV\\VardeenPXE" : "");
    EXPECT_EQ(b.setting(key::SMB_PASSWORD), "hemmelig");
  }
  // The script's two ways: the administrator's account must exist and
  // only gets rights; the automatic one is made, given its password and
  // hidden.
  const std::string& script = vardeen::SHARE_SCRIPT;
  const size_t own = script.find("if ([string]$env:VARDEEN_SHARE_OWN -eq '1') {");
  const size_t automatic = script.find("} else {", own);
  const size_t rights = script.find("icacls.exe", automatic);
  ASSERT_NE(own, std::string::npos);
  ASSERT_NE(automatic, std::string::npos);
  ASSERT_NE(rights, std::string::npos);
  for (const char* step : {"ReadLine()", "Set-LocalUser", "New-LocalUser", "SpecialAccounts"}) {
    SCOPED_TRACE(step);
    const size_t at = script.find(step);
    EXPECT_GT(at, automatic);
    EXPECT_LT(at, rights);
  }
  // A missing account ends the script with the status of its own, which
  // the program turns into its text (below).
  const std::string own_way = script.substr(own, automatic - own);
  EXPECT_NE(own_way.find("IdentityNotMappedException]) { exit " +
                         std::to_string(vardeen::SHARE_NO_ACCOUNT_STATUS) + " }"),
            std::string::npos);
}

// A configured account that cannot be found is the administrator's to
// create or to clear: no administrator rights would help, so that advice
// is left out. Status 3 means nothing special for the automatic account,
// and other failures of a configured one keep the advice.
TEST(Share, AMissingConfiguredAccountIsNamedWithoutTheAdministratorAdvice) {
  const std::string missing =
      "kunne ikke oprette delingen – kontoen SKOLE\\elev kan ikke findes på denne computer eller i dens "
      "domæne. "
      "Opret den, eller tøm feltet Bruger under Avanceret for at bruge den automatiske bruger";
  struct Row {
    const char* what;
    std::string user;
    ProcessResult answer;
    std::string status;
  };
  const std::vector<Row> rows = {
      {"configured account missing", "SKOLE\\elev", exited(vardeen::SHARE_NO_ACCOUNT_STATUS), missing},
      {"configured account, access denied", "SKOLE\\elev", exited(1, "", "Adgang nægtet."),
       FAILED + "Adgang nægtet."},
      {"automatic account, the same status", "", exited(vardeen::SHARE_NO_ACCOUNT_STATUS, "", "boom"),
       FAILED + "boom"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    Bench b(true);
    b.cfg.update(Json{{key::SMB_USER, row.user}});
    b.answer = row.answer;
    const int64_t since = last_event_id();
    ShareResult r = b.share.ensure_share();
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.status, row.status);
    EXPECT_EQ(b.share.share_status(), row.status);
    EXPECT_FALSE(b.share.share_ok());
    EXPECT_EQ(logged("SMB", since), std::vector<std::string>{row.status});
  }
}

TEST(Share, OutcomesOfThePreparation) {
  ProcessResult timed_out;
  timed_out.end = End::timed_out;
  timed_out.out = "halvt";
  ProcessResult not_started;
  not_started.end = End::not_started;
  not_started.error = "No such file or directory";
  struct Row {
    const char* what;
    ProcessResult answer;
    bool ok;
    std::string status;
  };
  const std::vector<Row> rows = {
      {"silent success", exited(0), true, READY},
      {"success on a Public network", exited(0, WARNING + "\r\n"), true, READY + " – " + WARNING},
      {"error record", exited(1, "", "Linje et\r\n  Adgang nægtet.  \r\n"), false, FAILED + "Adgang nægtet."},
      {"failure without output", exited(1), false, FAILED},
      {"killed", exited(137), false, FAILED},
      {"warning, then an error", exited(1, WARNING, "boom"), false, FAILED + "boom"},
      {"undecodable bytes", exited(1, "", "fejl \xff\n"), false, FAILED + "fejl \xEF\xBF\xBD"},
      {"time-out", timed_out, false,
       FAILED + "PowerShell blev stoppet efter 120 sekunder uden at være færdig"},
      {"not started", not_started, false,
       FAILED + "PowerShell kunne ikke startes: No such file or directory"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    Bench b(true);
    b.answer = row.answer;
    const int64_t since = last_event_id();
    ShareResult r = b.share.ensure_share();
    EXPECT_EQ(r.ok, row.ok);
    EXPECT_EQ(r.status, row.status);
    EXPECT_EQ(b.share.share_status(), row.status);
    EXPECT_EQ(b.share.share_ok(), row.ok);
    EXPECT_EQ(logged("SMB", since), std::vector<std::string>{row.status});
    EXPECT_EQ(b.setting(key::SMB_AUTO_USER), row.ok ? "PXESRV\\VardeenPXE" : "");
    // The password is stored before the script runs, whatever it does.
    EXPECT_EQ(b.setting(key::SMB_AUTO_PASSWORD).size(), 28u);
    EXPECT_EQ(b.runs(), 1u);
  }
}

TEST(Share, ShareOkLifecycle) {
  Bench b(true);
  b.cfg.update(Json{{key::SMB_AUTO_PASSWORD, "kept-password"}});

  // A failure leaves share_ok false: the next unforced call tries again.
  b.answer = exited(1, "", "Adgang nægtet.");
  EXPECT_FALSE(b.share.ensure_share().ok);
  EXPECT_FALSE(b.share.ensure_share().ok);
  EXPECT_EQ(b.runs(), 2u);

  b.answer = exited(0, WARNING);
  const std::string ready = READY + " – " + WARNING;
  EXPECT_EQ(b.share.ensure_share().status, ready);
  EXPECT_EQ(b.runs(), 3u);

  // After success an unforced call answers at once, without a log line.
  b.answer = exited(1);
  int64_t since = last_event_id();
  ShareResult again = b.share.ensure_share();
  EXPECT_TRUE(again.ok);
  EXPECT_EQ(again.status, ready);
  EXPECT_EQ(b.runs(), 3u);
  EXPECT_TRUE(logged("SMB", since).empty());

  // A forced call runs the whole preparation again; its failure is the new
  // status, while share_ok stays as it was.
  EXPECT_EQ(b.share.ensure_share(true).status, FAILED);
  EXPECT_EQ(b.runs(), 4u);
  EXPECT_TRUE(b.share.share_ok());

  // A settings change clears share_ok; the next unforced call runs.
  b.answer = exited(0);
  b.share.clear_share_ok();
  EXPECT_EQ(b.share.ensure_share().status, READY);
  EXPECT_EQ(b.runs(), 5u);

  // Every run used the stored password and left it as it was.
  for (const auto& cmd : b.calls) EXPECT_EQ(cmd.input, "kept-password\n");
  EXPECT_EQ(b.setting(key::SMB_AUTO_PASSWORD), "kept-password");
}

TEST(Share, OnePreparationAtATimeAndStatusNeverWaits) {
  Bench b(true);
  b.hold = true;
  ShareResult first, second;
  std::thread a([&] { first = b.share.ensure_share(); });
  ASSERT_TRUE(ts::eventually([&] { return b.runs() == 1; }));
  // The state answer does not wait for the running preparation.
  EXPECT_EQ(b.share.share_status(), vardeen::SHARE_STATUS_INITIAL);
  EXPECT_FALSE(b.share.share_ok());
  std::thread c([&] { second = b.share.ensure_share(); });
  b.release();
  a.join();
  c.join();
  // Whichever came second found the share prepared.
  EXPECT_EQ(b.runs(), 1u);
  EXPECT_EQ(first.status, READY);
  EXPECT_EQ(second.status, READY);
  EXPECT_TRUE(first.ok && second.ok);
}

TEST(Share, SettingsChangedDuringAPreparationAreNotTakenAsPrepared) {
  // The management API saves a new share name and clears share_ok while
  // the warm-up's preparation of the old name still runs; the preparation
  // it then starts must make the new share, not find the old one done.
  Bench b(true);
  b.hold = true;
  ShareResult first;
  std::thread a([&] { first = b.share.ensure_share(); });
  ASSERT_TRUE(ts::eventually([&] { return b.runs() == 1; }));
  b.cfg.update(Json{{key::SMB_SHARE, "Ny"}});
  b.share.clear_share_ok();
  b.release();
  a.join();
  EXPECT_EQ(first.status, READY);
  EXPECT_FALSE(b.share.share_ok());

  ShareResult second = b.share.ensure_share();
  ASSERT_EQ(b.runs(), 2u);
  std::map<std::string, std::string> env(b.calls[1].env.begin(), b.calls[1].env.end());
  EXPECT_EQ(env[vardeen::SHARE_ENV_NAME], "Ny");
  EXPECT_EQ(second.status, "klar: \\\\PXESRV\\Ny (automatisk bruger VardeenPXE)");
  EXPECT_TRUE(b.share.share_ok());
}

// An ISO 9660 image of `files`, path → content.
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
  return ts::read_file(out);
}

TEST(Share, PrepareWindowsOnlyForAWindowsInstallationImage) {
  if (!ts::have_tool("xorriso")) FAIL() << "missing fixture tool: xorriso";
  ts::TempDir scratch;
  const std::map<std::string, std::string> winpe = {
      {"sources/boot.wim", "wim"}, {"boot/bcd", "bcd"}, {"boot/boot.sdi", "sdi"}};
  std::map<std::string, std::string> setup = winpe;
  setup["sources/install.wim"] = "install";
  const std::string windows_iso = make_iso(scratch, setup);
  const std::string winpe_iso = make_iso(scratch, winpe);
  const std::string other_iso = make_iso(scratch, {{"readme.txt", "hej"}});

  struct Row {
    const char* what;
    std::map<std::string, std::string> images;  // name → bytes
    size_t runs;
  };
  const std::vector<Row> rows = {
      {"no images", {}, 0},
      {"Windows PE and others", {{"a-pe.iso", winpe_iso}, {"b.iso", other_iso}}, 0},
      {"an unreadable image before the Windows one",
       {{"a.iso", "not an image"}, {"win.iso", windows_iso}},
       1},
      {"two Windows images", {{"win1.iso", windows_iso}, {"win2.iso", windows_iso}}, 1},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    Bench b(true);
    for (const auto& [name, bytes] : row.images) ts::write_file(b.cfg.images_dir / name, bytes);
    b.share.prepare_windows();
    EXPECT_EQ(b.runs(), row.runs);
    EXPECT_EQ(b.share.share_status(), row.runs ? READY : vardeen::SHARE_STATUS_INITIAL);
  }
}

}  // namespace
