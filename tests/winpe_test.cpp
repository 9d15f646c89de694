// The WinPE start files against hand-written expected texts.
#include "winpe.h"

#include <gtest/gtest.h>

#include "support.h"

using vardeen::Json;
namespace ts = testing_support;

namespace {

std::string golden(const std::string& rel) {
  return ts::read_file(std::filesystem::path(VARDEEN_SOURCE_DIR) / "tests/golden" / rel);
}

// Splits at each CR LF and drops the pair, so "a\r\nb\r\n" gives {"a", "b"} and an empty text
// gives no lines. A lone LF does not split; it stays inside its line, where the caller can find
// it.
std::vector<std::string> crlf_lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find("\r\n", pos);
    if (end == std::string::npos) {
      // Records the failure without ending the test, so the lines found so far are still returned.
      // The break is needed: npos + 2 wraps round to 1, and the loop would start over near the
      // beginning.
      ADD_FAILURE() << "text does not end with CR LF";
      break;
    }
    lines.push_back(text.substr(pos, end - pos));
    pos = end + 2;
  }
  return lines;
}

TEST(WinPe, WinpeshlIniMatchesExpectedText) {
  EXPECT_EQ(vardeen::winpeshl_ini(), golden("winpe/winpeshl.ini"));
}

TEST(WinPe, StartScriptMatchesExpectedText) {
  ts::TempDir dir;
  vardeen::Config cfg(dir.path());
  cfg.update({{"smb_host", ""}, {"smb_share", "Billeder"}});
  std::string cmd = vardeen::vardeen_cmd("win11.iso", cfg, "192.168.1.10", "SKOLE\\Vardeen%PXE", "p\"a%ss\"");
  EXPECT_EQ(cmd, golden("winpe/vardeen.cmd"));
  auto lines = crlf_lines(cmd);
  EXPECT_EQ(lines.size(), 57u);
  // Whole-text equality alone would accept a bare LF that the expected file also had.
  for (auto& l : lines) EXPECT_EQ(l.find('\n'), std::string::npos) << "bare LF in " << l;
}

TEST(WinPe, ShareLineByCredentialsAndSettings) {
  struct {
    const char* what;
    Json settings;
    // line16 counts from 1, so it is compared with lines[15].
    std::string user, password, line16;
  } cases[] = {
      {"no user: no credentials, no extra blank",
       {{"smb_host", ""}, {"smb_share", ""}},
       "",
       "secret",
       "net use N: \\\\10.0.0.5\\Vardeen >X:\\vardeen-net.log 2>&1"},
      {"user with empty password",
       {{"smb_host", "nas.lan"}, {"smb_share", "Iso"}},
       "bob",
       "",
       "net use N: \\\\nas.lan\\Iso /user:bob \"\" >X:\\vardeen-net.log 2>&1"},
      {"quotes dropped, percent doubled",
       {{"smb_host", ""}, {"smb_share", "S"}},
       "%u%",
       "\"%\"&x",
       "net use N: \\\\10.0.0.5\\S /user:%%u%% \"%%&x\" >X:\\vardeen-net.log 2>&1"},
      {"line breaks cannot start commands of their own",
       {{"smb_host", "nas\r\n"}, {"smb_share", "S\nshutdown"}},
       "bob\r\ndel",
       "pw\nformat",
       "net use N: \\\\nas\\Sshutdown /user:bobdel \"pwformat\" >X:\\vardeen-net.log 2>&1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new directory and Config per case keep one case's settings out of the next.
    ts::TempDir dir;
    vardeen::Config cfg(dir.path());
    cfg.update(c.settings);
    auto lines = crlf_lines(vardeen::vardeen_cmd("a.iso", cfg, "10.0.0.5", c.user, c.password));
    // Stops the whole test, later cases included, before lines[15] could be read out of range.
    ASSERT_EQ(lines.size(), 57u);
    EXPECT_EQ(lines[15], c.line16);
  }
}

TEST(WinPe, ImageNameStandsInItsFiveLines) {
  ts::TempDir dir;
  vardeen::Config cfg(dir.path());
  auto lines = crlf_lines(vardeen::vardeen_cmd("Zq9-name.iso", cfg, "10.0.0.5"));
  ASSERT_EQ(lines.size(), 57u);
  std::vector<size_t> with;
  // Collects line numbers counted from 1; a line holding the name twice is still listed once.
  for (size_t i = 0; i < lines.size(); ++i)
    if (lines[i].find("Zq9-name.iso") != std::string::npos) with.push_back(i + 1);
  EXPECT_EQ(with, (std::vector<size_t>{4, 17, 25, 41, 47}));
  EXPECT_EQ(lines[16], "if exist \"N:\\Zq9-name.iso\" goto mount");
  EXPECT_EQ(lines[24], "%DISCPIN% \"N:\\Zq9-name.iso\" >X:\\vardeen-mount.log 2>&1");
}

}  // namespace
