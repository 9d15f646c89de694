// The Windows-only units, run under wine64 by the main build's tests: the
// child-process runner, the attach tool's outcomes, data protection of the
// password settings, the firewall rule's decisions and netsh command lines,
// and the service host's status records.
//
// The program is also its own child: started with one of the --*-child
// words it plays a small program for the runner's tests, or the service
// that wine's service control manager starts.

// clang-format off
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>
#include <shellapi.h>
#include <wincrypt.h>
// clang-format on

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <future>
#include <regex>
#include <system_error>
#include <thread>

#include "errors.h"
#include "platform/fs.h"
#include "platform/net.h"
#include "platform/process.h"
#include "platform/secret.h"
#include "platform/win/wide.h"
#include "share_command.h"
#include "winservice.h"

using namespace vardeen;
using namespace std::chrono_literals;

namespace vardeen {
// The runner's switch that starts children outside any job (process.cpp).
extern std::atomic<bool> process_job_refused;
// What protect_secret calls to protect (secret.cpp).
extern decltype(&CryptProtectData) crypt_protect_data;
}  // namespace vardeen

namespace {

// ---------------------------------------------------------------- helpers

std::vector<std::wstring> own_arguments() {
  int argc = 0;
  LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  std::vector<std::wstring> out(argv, argv + argc);
  LocalFree(argv);
  return out;
}

std::vector<std::string> split_command_line(const std::wstring& line) {
  int argc = 0;
  LPWSTR* argv = CommandLineToArgvW(line.c_str(), &argc);
  std::vector<std::string> out;
  for (int i = 0; i < argc; ++i) out.push_back(narrow(argv[i]));
  LocalFree(argv);
  return out;
}

std::string hex(std::string_view bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

std::string unhex(std::string_view text) {
  std::string out;
  for (size_t i = 0; i + 1 < text.size(); i += 2)
    out += char(std::stoi(std::string(text.substr(i, 2)), nullptr, 16));
  return out;
}

void write_out(HANDLE h, std::string_view bytes) {
  DWORD n = 0;
  WriteFile(h, bytes.data(), DWORD(bytes.size()), &n, nullptr);
}

std::string read_stdin() {
  std::string in;
  char buf[65536];
  DWORD n = 0;
  while (ReadFile(GetStdHandle(STD_INPUT_HANDLE), buf, sizeof buf, &n, nullptr) && n > 0) in.append(buf, n);
  return in;
}

std::string env_of(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// What the echo child saw: its arguments after the word, the share
// variables, and its standard input.
struct Echo {
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
  std::string input;
};

Echo parse_echo(const std::string& out) {
  Echo e;
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.rfind("arg ", 0) == 0) e.args.push_back(unhex(line.substr(4)));
    if (line.rfind("env ", 0) == 0) {
      size_t sp = line.find(' ', 4);
      e.env[line.substr(4, sp - 4)] = unhex(line.substr(sp + 1));
    }
    if (line.rfind("input ", 0) == 0) e.input = unhex(line.substr(6));
  }
  return e;
}

// The system directory as the system itself names it, with its final
// backslash.
std::string system_directory() {
  wchar_t dir[MAX_PATH];
  UINT n = GetSystemDirectoryW(dir, MAX_PATH);
  std::string out = narrow(std::wstring_view(dir, n));
  return out.empty() || out.back() == '\\' ? out : out + "\\";
}

const std::string& self_path() {
  static const std::string path = executable_path();
  return path;
}

Command child(std::string word, std::vector<std::string> args = {}) {
  Command c;
  c.program = self_path();
  c.args = {std::move(word)};
  c.args.insert(c.args.end(), args.begin(), args.end());
  c.limit = 60s;
  return c;
}

// The file that the service child writes its states to.
std::wstring service_log_path() {
  wchar_t dir[MAX_PATH];
  GetTempPathW(MAX_PATH, dir);
  return std::wstring(dir) + L"vardeen-service-test.log";
}

// Plays a program for the runner's tests; answers its exit status, or -1
// when `word` is none of them.
int run_child(const std::vector<std::wstring>& argv) {
  const std::wstring& word = argv[1];
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE), err = GetStdHandle(STD_ERROR_HANDLE);
  if (word == L"--echo-child") {
    for (size_t i = 2; i < argv.size(); ++i) write_out(out, "arg " + hex(narrow(argv[i])) + "\n");
    for (const char* name : {SHARE_ENV_USER, SHARE_ENV_NAME, SHARE_ENV_DIR, "VARDEEN_CASE"})
      if (const wchar_t* v = _wgetenv(widen(name).c_str()))
        write_out(out, std::string("env ") + name + " " + hex(narrow(v)) + "\n");
    write_out(out, "input " + hex(read_stdin()) + "\n");
    return 0;
  }
  if (word == L"--exit-child") {
    write_out(out, "til standard output");
    write_out(err, "til standard error");
    return std::stoi(narrow(argv.at(2)));
  }
  if (word == L"--cat-child") {
    write_out(out, read_stdin());
    return 0;
  }
  if (word == L"--sleep-child") {
    write_out(out, "sover");
    Sleep(60000);
    return 0;
  }
  if (word == L"--write-forever-child") {
    // Writes until nobody reads any more (a minute at most).
    for (int i = 0; i < 12000; ++i) {
      DWORD n = 0;
      if (!WriteFile(out, "x", 1, &n, nullptr)) return 0;
      Sleep(5);
    }
    return 0;
  }
  if (word == L"--spawn-sleeper-child" || word == L"--spawn-writer-child") {
    // A grandchild that keeps the output pipe open after this one ends,
    // asleep or writing; its process id is the first line of the output.
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    std::wstring line = command_line(
        widen(self_path()), {word == L"--spawn-sleeper-child" ? L"--sleep-child" : L"--write-forever-child"});
    if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, CREATE_SUSPENDED, nullptr, nullptr, &si,
                        &pi))
      return 3;
    write_out(out, "pid " + std::to_string(pi.dwProcessId) + "\n");
    ResumeThread(pi.hThread);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    return 0;
  }
  if (word == L"--service-child") {
    // The service that wine's service control manager starts: it runs until
    // stopped and notes where it got to.
    std::mutex mu;
    std::condition_variable cv;
    bool stopped = false;
    auto note = [](std::string_view what) {
      std::ofstream(service_log_path().c_str(), std::ios::app) << what << "\n";
    };
    if (argv.size() > 2 && argv[2] == L"unregistered")
      register_service_handler = [](LPCWSTR, LPHANDLER_FUNCTION_EX, LPVOID) -> SERVICE_STATUS_HANDLE {
        SetLastError(ERROR_SERVICE_DOES_NOT_EXIST);
        return nullptr;
      };
    try {
      run_service(
          L"VardeenWinTest",
          [&] {
            note("start");
            std::unique_lock lock(mu);
            cv.wait(lock, [&] { return stopped; });
            note("start returns");
          },
          [&] {
            note("stop");
            std::lock_guard lock(mu);
            stopped = true;
            cv.notify_all();
          },
          [&](std::string_view source, std::string_view msg) {
            note(std::string(source) + " " + std::string(msg));
          });
    } catch (const std::exception& e) {
      note(e.what());
      return 1;
    }
    note("run_service returned");
    return 0;
  }
  return -1;
}

// ---------------------------------------------------------------- runner

TEST(CommandLine, ArgumentsComeBackUnchanged) {
  const std::vector<std::string> args = {"",
                                         "plain",
                                         "two words",
                                         "quote\"inside",
                                         "trailing\\",
                                         "trailing space\\ ",
                                         "back\\\\\"slash",
                                         "\\\\server\\share\\",
                                         "tab\there",
                                         "line\nend",
                                         "æøå – →",
                                         "%PATH%",
                                         "&|<>^()",
                                         "\"",
                                         "\\\"",
                                         "a\\\\b c"};
  std::vector<std::wstring> wide;
  for (const auto& a : args) wide.push_back(widen(a));
  std::wstring line = command_line(L"C:\\Program Files\\x.exe", wide);
  std::vector<std::string> back = split_command_line(line);
  ASSERT_FALSE(back.empty());
  EXPECT_EQ(back[0], "C:\\Program Files\\x.exe");
  EXPECT_EQ(std::vector<std::string>(back.begin() + 1, back.end()), args);
  // Plain words need no quotes, the program always has them.
  EXPECT_EQ(command_line(L"netsh", {L"advfirewall", L"name=Vardeen (portabel)"}),
            L"\"netsh\" advfirewall \"name=Vardeen (portabel)\"");
}

TEST(Runner, ChildSeesItsArgumentsEnvironmentAndInput) {
  Command c = child("--echo-child", {"to ord", "citat\"tegn", "slut\\", "æøå – →", ""});
  c.env = {{"VARDEEN_CASE", "værdi med = og \"citat\""}, {"Path", env_of("PATH")}};
  c.input = std::string("første linje\r\nanden\0linje", 25);
  ProcessResult r = run_process(c);
  ASSERT_EQ(r.end, ProcessResult::End::exited) << r.error;
  EXPECT_EQ(r.status, 0);
  Echo e = parse_echo(r.out);
  EXPECT_EQ(e.args, std::vector<std::string>(c.args.begin() + 1, c.args.end()));
  EXPECT_EQ(e.env["VARDEEN_CASE"], "værdi med = og \"citat\"");
  EXPECT_EQ(e.input, c.input);
}

TEST(Runner, ExitStatusAndBothStreamsApart) {
  ProcessResult r = run_process(child("--exit-child", {"7"}));
  ASSERT_EQ(r.end, ProcessResult::End::exited) << r.error;
  EXPECT_EQ(r.status, 7);
  EXPECT_EQ(r.out, "til standard output");
  EXPECT_EQ(r.err, "til standard error");
}

TEST(Runner, LargeInputAndOutputAtOnce) {
  // More than any pipe buffer both ways: writing and reading must overlap.
  std::string input;
  for (int i = 0; input.size() < 600000; ++i) input += std::to_string(i) + ",";
  Command c = child("--cat-child");
  c.input = input;
  ProcessResult r = run_process(c);
  ASSERT_EQ(r.end, ProcessResult::End::exited) << r.error;
  EXPECT_TRUE(r.out == input) << r.out.size() << " of " << input.size() << " bytes";
}

// The process id a spawning child printed first; 0 when there is none.
DWORD grandchild_pid(const std::string& out) {
  std::smatch m;
  if (!std::regex_search(out, m, std::regex("^pid ([0-9]+)\n"))) return 0;
  return DWORD(std::stoul(m[1].str()));
}

// Whether the process `pid` ends (or is gone altogether) within `ms`.
bool process_ends(DWORD pid, DWORD ms) {
  HANDLE h = OpenProcess(SYNCHRONIZE, FALSE, pid);
  if (!h) return GetLastError() == ERROR_INVALID_PARAMETER;
  bool ended = WaitForSingleObject(h, ms) == WAIT_OBJECT_0;
  CloseHandle(h);
  return ended;
}

void end_process(DWORD pid) {
  if (HANDLE h = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, pid)) {
    TerminateProcess(h, 1);
    WaitForSingleObject(h, 5000);
    CloseHandle(h);
  }
}

TEST(Runner, TimeLimitEndsTheChildAndWhatItStarted) {
  for (const char* word : {"--sleep-child", "--spawn-sleeper-child"}) {
    SCOPED_TRACE(word);
    Command c = child(word);
    c.limit = 1500ms;
    auto t0 = std::chrono::steady_clock::now();
    ProcessResult r = run_process(c);
    auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_EQ(r.end, ProcessResult::End::timed_out);
    EXPECT_GE(took, 1400ms);
    EXPECT_LT(took, 5s);
    if (std::string_view(word) == "--spawn-sleeper-child") {
      DWORD pid = grandchild_pid(r.out);
      ASSERT_NE(pid, 0u) << r.out;
      // The grandchild sleeps a minute unless the job ended it; the short
      // wait covers its ending, which follows the closing of its pipes.
      EXPECT_TRUE(process_ends(pid, 500)) << "the grandchild outlived the limit";
      end_process(pid);
    }
  }
  ProcessResult r = run_process([] {
    Command c = child("--sleep-child");
    c.limit = 1s;
    return c;
  }());
  EXPECT_EQ(r.out, "sover") << "what the child wrote before its limit is kept";
}

// Where the system refuses the job, a grandchild that holds the output
// pipes and keeps writing cannot be ended: the runner still returns soon
// after the limit, with what was read.
TEST(Runner, WithoutTheJobTheLimitStillHolds) {
  process_job_refused = true;
  struct Back {
    ~Back() { process_job_refused = false; }
  } back;
  for (const char* word : {"--spawn-writer-child", "--spawn-sleeper-child"}) {
    SCOPED_TRACE(word);
    Command c = child(word);
    c.limit = 1s;
    auto t0 = std::chrono::steady_clock::now();
    ProcessResult r = run_process(c);
    auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_EQ(r.end, ProcessResult::End::timed_out) << r.error;
    EXPECT_GE(took, 900ms);
    EXPECT_LT(took, 4s);
    DWORD pid = grandchild_pid(r.out);
    ASSERT_NE(pid, 0u) << r.out;
    end_process(pid);
  }
}

TEST(Runner, RefusedAndMissingPrograms) {
  struct Case {
    std::string program;
    std::vector<std::string> args;
    std::vector<std::pair<std::string, std::string>> env;
  } cases[] = {
      {"vardeen-findes-ikke-9f3e", {}, {}},
      {"C:\\findes\\ikke\\program.exe", {}, {}},
      {"pro\"gram", {}, {}},
      {"", {}, {}},
      {self_path(), {std::string("nul\0byte", 8)}, {}},
      {self_path(), {}, {{"NAVN=X", "v"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    Command cmd;
    cmd.program = c.program;
    cmd.args = c.args;
    cmd.env = c.env;
    ProcessResult r = run_process(cmd);
    EXPECT_EQ(r.end, ProcessResult::End::not_started);
    EXPECT_FALSE(r.error.empty());
  }
}

TEST(ShareInvocation, ValuesReachPowerShellAsDataOnly) {
  const std::string account = "Vær\"dí", share = "Del & \"co\"", dir = "C:\\Billeder med mellemrum\\",
                    password = "p\"w %x% & y";
  Command real = share_invocation(account, share, std::filesystem::u8path(dir), password);
  // Started by its full path in the system directory, never looked for in
  // this program's folder or the current directory.
  EXPECT_EQ(real.program, system_directory() + "WindowsPowerShell\\v1.0\\powershell.exe");
  EXPECT_EQ(real.limit, 120s);
  // Nothing of the values is part of the command line.
  std::vector<std::wstring> wide;
  for (const auto& a : real.args) wide.push_back(widen(a));
  const std::string line = narrow(command_line(widen(real.program), wide));
  for (const std::string& value : {account, share, dir, password})
    EXPECT_EQ(line.find(value), std::string::npos) << value;
  EXPECT_EQ(
      split_command_line(widen(line)),
      (std::vector<std::string>{real.program, "-NoProfile", "-NonInteractive", "-Command", SHARE_SCRIPT}));

  // The same command through the runner, with this program standing in for
  // PowerShell: the script arrives whole as one argument, the values in the
  // environment and on standard input.
  Command stand_in = real;
  stand_in.program = self_path();
  stand_in.args.insert(stand_in.args.begin(), "--echo-child");
  ProcessResult r = run_process(stand_in);
  ASSERT_EQ(r.end, ProcessResult::End::exited) << r.error;
  Echo e = parse_echo(r.out);
  EXPECT_EQ(e.args, (std::vector<std::string>{"-NoProfile", "-NonInteractive", "-Command", SHARE_SCRIPT}));
  EXPECT_EQ(e.env[SHARE_ENV_USER], account);
  EXPECT_EQ(e.env[SHARE_ENV_NAME], share);
  EXPECT_EQ(e.env[SHARE_ENV_DIR], dir);
  EXPECT_EQ(e.input, password + "\n");
}

// ---------------------------------------------------------------- discpin

const std::string& discpin() {
  static const std::string path = env_of("VARDEEN_DISCPIN");
  return path;
}

std::string temp_file(const std::wstring& name, std::string_view bytes) {
  wchar_t dir[MAX_PATH];
  GetTempPathW(MAX_PATH, dir);
  std::wstring path = std::wstring(dir) + name;
  std::ofstream(path.c_str(), std::ios::binary) << bytes;
  return narrow(path);
}

TEST(Discpin, WithoutArgumentItShowsUsage) {
  ASSERT_FALSE(discpin().empty()) << "VARDEEN_DISCPIN names the x64 build";
  Command c;
  c.program = discpin();
  ProcessResult r = run_process(c);
  ASSERT_EQ(r.end, ProcessResult::End::exited) << r.error;
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "brug: discpin <sti til .iso>\n");
  EXPECT_EQ(r.err, "");
}

TEST(Discpin, ImagesThatCannotBeOpenedAreReportedWithTheSystemsText) {
  ASSERT_FALSE(discpin().empty()) << "VARDEEN_DISCPIN names the x64 build";
  const std::string text_file = temp_file(L"discpin-ikke-iso.txt", "ikke et billede\r\n");
  const std::string missing = narrow(L"C:\\findes ikke\\billede æø.iso");
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{missing}, {text_file}, {text_file, "ekstra", "argumenter"}}) {
    SCOPED_TRACE(args[0]);
    Command c;
    c.program = discpin();
    c.args = args;
    ProcessResult r = run_process(c);
    ASSERT_EQ(r.end, ProcessResult::End::exited) << r.error;
    // wine's Virtual Disk API opens no image at all.
    EXPECT_EQ(r.status, 4) << r.out;
    std::smatch m;
    ASSERT_TRUE(std::regex_match(
        r.out, m, std::regex("discpin: OpenVirtualDisk fejlede \\(kode ([0-9]+)\\): ([^\\n]*\\n)")))
        << r.out;
    // The system's own text for that code, byte for byte with its line end.
    char text[512];
    DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                             DWORD(std::stoul(m[1].str())), 0, text, sizeof text, nullptr);
    ASSERT_GT(n, 0u);
    std::string expected(text, n);
    if (expected.back() != '\n') expected += '\n';
    EXPECT_EQ(m[2].str(), expected);
  }
}

// The failure line the tool prints for `what` and `code`: the system's own
// text byte for byte, with its line end.
std::string failure_line(const std::string& what, DWORD code) {
  char text[512];
  DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0, text,
                           sizeof text, nullptr);
  std::string line =
      "discpin: " + what + " fejlede (kode " + std::to_string(code) + "): " + std::string(text, n);
  if (line.back() != '\n') line += '\n';
  return line;
}

std::wstring own_dir() {
  std::wstring exe = widen(self_path());
  return exe.substr(0, exe.find_last_of(L'\\') + 1);
}

// The answers wine's Virtual Disk API never gives, from stand-ins for
// virtdisk.dll that the tool loads from its own directory (fakes/ beside
// this program, see fake_virtdisk.c). The stand-ins refuse any record that
// differs from what the tool must send, and "attach" the image under the
// path they were handed.
TEST(Discpin, OutcomesOfTheVirtualDiskApi) {
  ASSERT_FALSE(discpin().empty()) << "VARDEEN_DISCPIN names the x64 build";
  const std::string iso = "N:\\Windows 11 (x64) & co.iso";
  struct Case {
    const wchar_t* fake;
    int status;
    std::string out;
  } cases[] = {
      {L"attached", 0, "discpin: monteret som " + iso + "\n"},
      {L"no_path", 0, "discpin: monteret\n"},
      {L"already_attached", 5, failure_line("AttachVirtualDisk", ERROR_SHARING_VIOLATION)},
      {L"only_open", 3, "discpin: virtdisk.dll mangler OpenVirtualDisk/AttachVirtualDisk\n"},
      {L"init_fails", 3, failure_line("LoadLibrary(virtdisk.dll)", ERROR_DLL_INIT_FAILED)},
  };
  wchar_t temp[MAX_PATH];
  GetTempPathW(MAX_PATH, temp);
  for (const auto& c : cases) {
    SCOPED_TRACE(narrow(c.fake));
    const std::wstring dir = std::wstring(temp) + L"discpin-" + c.fake + L"\\";
    CreateDirectoryW(dir.c_str(), nullptr);
    ASSERT_TRUE(CopyFileW(widen(discpin()).c_str(), (dir + L"discpin-x64.exe").c_str(), FALSE))
        << GetLastError();
    ASSERT_TRUE(CopyFileW((own_dir() + L"fakes\\" + c.fake + L"\\virtdisk.dll").c_str(),
                          (dir + L"virtdisk.dll").c_str(), FALSE))
        << GetLastError();
    Command cmd;
    cmd.program = narrow(dir + L"discpin-x64.exe");
    cmd.args = {iso};
    // wine loads its own virtdisk.dll unless told to prefer the one found.
    cmd.env = {{"WINEDLLOVERRIDES", "virtdisk=n"}};
    ProcessResult r = run_process(cmd);
    ASSERT_EQ(r.end, ProcessResult::End::exited) << r.error;
    EXPECT_EQ(r.status, c.status) << r.out;
    EXPECT_EQ(r.out, c.out);
  }
}

// ---------------------------------------------------------------- data directory

struct Ace {
  std::wstring sid;
  BYTE type;
  BYTE flags;
  ACCESS_MASK mask;
  bool operator==(const Ace&) const = default;
};

void PrintTo(const Ace& a, std::ostream* os) {
  *os << narrow(a.sid) << " type " << int(a.type) << " flags " << int(a.flags) << " mask " << std::hex
      << a.mask;
}

struct Dacl {
  DWORD error = 0;
  bool is_protected = false;
  std::vector<Ace> aces;
};

// The access list of a file or folder as the system hands it back.
Dacl read_dacl(const std::wstring& path) {
  Dacl out;
  PACL acl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  out.error = GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                    &acl, nullptr, &sd);
  if (out.error) return out;
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  GetSecurityDescriptorControl(sd, &control, &revision);
  out.is_protected = control & SE_DACL_PROTECTED;
  for (DWORD i = 0; acl && i < acl->AceCount; ++i) {
    void* raw = nullptr;
    if (!GetAce(acl, i, &raw)) break;
    auto* ace = static_cast<ACCESS_ALLOWED_ACE*>(raw);  // the same layout for denied entries
    LPWSTR sid = nullptr;
    std::wstring text = ConvertSidToStringSidW(&ace->SidStart, &sid) ? sid : L"?";
    if (sid) LocalFree(sid);
    out.aces.push_back({text, ace->Header.AceType, ace->Header.AceFlags, ace->Mask});
  }
  LocalFree(sd);
  return out;
}

std::wstring own_user_sid() {
  HANDLE token = nullptr;
  OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token);
  BYTE buf[256];
  DWORD n = 0;
  BOOL ok = GetTokenInformation(token, TokenUser, buf, sizeof buf, &n);
  CloseHandle(token);
  LPWSTR sid = nullptr;
  if (!ok || !ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buf)->User.Sid, &sid)) return L"?";
  std::wstring out(sid);
  LocalFree(sid);
  return out;
}

// SYSTEM, the Administrators and this process's user, full control each.
std::vector<Ace> private_aces(BYTE flags) {
  std::vector<Ace> out;
  for (std::wstring sid : {std::wstring(L"S-1-5-18"), std::wstring(L"S-1-5-32-544"), own_user_sid()})
    out.push_back({sid, ACCESS_ALLOWED_ACE_TYPE, flags, FILE_ALL_ACCESS});
  return out;
}

// A fresh folder in the temporary directory, removed again at the end.
struct ScratchDir {
  std::filesystem::path path;
  explicit ScratchDir(const wchar_t* name) {
    wchar_t temp[MAX_PATH];
    GetTempPathW(MAX_PATH, temp);
    path = std::filesystem::path(temp) / name;
    std::filesystem::remove_all(path);
    std::filesystem::create_directories(path);
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

void make_with_dacl(const std::filesystem::path& p, const wchar_t* sddl, bool directory) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, &sd, nullptr));
  SECURITY_ATTRIBUTES sa{sizeof sa, sd, FALSE};
  if (directory) {
    EXPECT_TRUE(CreateDirectoryW(p.c_str(), &sa)) << GetLastError();
  } else {
    HANDLE h = CreateFileW(p.c_str(), GENERIC_WRITE, 0, &sa, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    EXPECT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
    DWORD n = 0;
    WriteFile(h, "old", 3, &n, nullptr);
    CloseHandle(h);
  }
  LocalFree(sd);
}

std::string file_text(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// The entries that let anyone but SYSTEM, the Administrators and this
// process's user in.
std::vector<std::wstring> others(const Dacl& d) {
  std::vector<std::wstring> out;
  const std::wstring own = own_user_sid();
  for (const Ace& a : d.aces)
    if (a.type == ACCESS_ALLOWED_ACE_TYPE && a.sid != L"S-1-5-18" && a.sid != L"S-1-5-32-544" && a.sid != own)
      out.push_back(a.sid);
  return out;
}

// Whether the file system keeps the access lists given to it. Windows does;
// wine keeps only what its Unix mode bits can hold (the owner, and everyone
// else as one), and hands back a list made from those: a list without an
// entry for everyone comes back without one, but neither protected nor
// with the entries as given.
bool keeps_access_lists(const std::filesystem::path& dir) {
  const auto probe = dir / L"probe";
  make_with_dacl(probe, L"D:P(A;OICI;FA;;;BA)", true);
  Dacl d = read_dacl(probe.wstring());
  std::filesystem::remove(probe);
  return d.error == 0 && d.is_protected && d.aces.size() == 1 && d.aces[0].sid == L"S-1-5-32-544";
}

TEST(DataDirectory, ACreatedOneIsClosedToOthersAndPassesItOn) {
  ScratchDir scratch(L"vardeen-data-created");
  const auto data = scratch.path / L"mellem" / L"Vardeen æ";
  EXPECT_TRUE(create_data_directory(data));
  ASSERT_TRUE(std::filesystem::is_directory(data));
  Dacl dir = read_dacl(data.wstring());
  ASSERT_EQ(dir.error, 0u) << system_message(dir.error);
  EXPECT_THAT(others(dir), testing::IsEmpty());
  // Asked again (the next start), it is left as it is.
  EXPECT_FALSE(create_data_directory(data));
  EXPECT_THAT(others(read_dacl(data.wstring())), testing::IsEmpty());
  if (!keeps_access_lists(scratch.path)) return;

  EXPECT_TRUE(dir.is_protected) << "nothing inherited from the parent";
  EXPECT_THAT(dir.aces,
              testing::UnorderedElementsAreArray(private_aces(OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE)));
  // A missing parent is an ordinary folder.
  EXPECT_FALSE(read_dacl((scratch.path / L"mellem").wstring()).is_protected);
  // What the server makes in it later (bin\, images\, the boot programs)
  // gets the same entries, inherited.
  std::filesystem::create_directories(data / L"bin");
  std::ofstream(data / L"bin" / L"ipxe.efi") << "boot";
  for (const auto& p : {data / L"bin", data / L"bin" / L"ipxe.efi"}) {
    SCOPED_TRACE(narrow(p.wstring()));
    Dacl inner = read_dacl(p.wstring());
    ASSERT_EQ(inner.error, 0u) << system_message(inner.error);
    EXPECT_FALSE(inner.is_protected);
    std::vector<std::wstring> sids;
    for (const Ace& a : inner.aces) {
      EXPECT_TRUE(a.flags & INHERITED_ACE) << narrow(a.sid);
      EXPECT_EQ(a.mask, DWORD(FILE_ALL_ACCESS)) << narrow(a.sid);
      sids.push_back(a.sid);
    }
    EXPECT_THAT(sids, testing::UnorderedElementsAre(L"S-1-5-18", L"S-1-5-32-544", own_user_sid()));
  }
}

TEST(DataDirectory, AnExistingOneKeepsItsPermissions) {
  ScratchDir scratch(L"vardeen-data-existing");
  const auto data = scratch.path / L"PXE";
  make_with_dacl(data, L"D:P(A;OICI;FA;;;WD)", true);
  const Dacl before = read_dacl(data.wstring());
  EXPECT_FALSE(create_data_directory(data));
  EXPECT_FALSE(create_data_directory(data.wstring() + L"\\"));
  Dacl dir = read_dacl(data.wstring());
  ASSERT_EQ(dir.error, 0u) << system_message(dir.error);
  EXPECT_THAT(others(dir), testing::Contains(L"S-1-1-0"));
  EXPECT_EQ(dir.aces, before.aces);
  if (keeps_access_lists(scratch.path)) {
    EXPECT_THAT(dir.aces,
                testing::ElementsAre(Ace{L"S-1-1-0", ACCESS_ALLOWED_ACE_TYPE,
                                         OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE, FILE_ALL_ACCESS}));
  }

  // A file in its place is no data directory.
  std::ofstream(scratch.path / L"fil") << "x";
  EXPECT_THROW(create_data_directory(scratch.path / L"fil"), IoError);
}

// The lock on a data directory is the handle's: a second one, in this
// process or another, is refused until the first lets go. Its file can be
// neither deleted nor renamed while held (a new file in its place would let
// a second holder in).
TEST(DataDirectory, LockIsExclusiveUntilReleased) {
  ScratchDir scratch(L"vardeen-data-lock");
  const auto file = scratch.path / L"vardeen.lock";
  auto first = FileLock::take(scratch.path);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(FileLock::take(scratch.path), nullptr);
  // Others may still read the file; only the lock is exclusive.
  EXPECT_TRUE(std::ifstream(file).good());
  EXPECT_FALSE(::DeleteFileW(file.c_str()));
  EXPECT_FALSE(::MoveFileW(file.c_str(), (scratch.path / L"flyttet.lock").c_str()));
  EXPECT_TRUE(std::filesystem::exists(file));
  EXPECT_EQ(FileLock::take(scratch.path), nullptr);
  first.reset();
  EXPECT_NE(FileLock::take(scratch.path), nullptr);
  EXPECT_THROW(FileLock::take(scratch.path / L"mangler"), IoError);
}

// A rename that finds its target taken leaves both files as they are.
TEST(DataDirectory, RenameNeverReplaces) {
  ScratchDir scratch(L"vardeen-rename");
  const auto from = scratch.path / L"My Image.ISO", free = scratch.path / L"My_Image.iso",
             taken = scratch.path / L"taken.iso";
  std::ofstream(from) << "hand";
  std::ofstream(taken) << "upload";
  EXPECT_EQ(rename_no_replace(from, taken), std::errc::file_exists);
  std::string text;
  std::ifstream(taken) >> text;
  EXPECT_EQ(text, "upload");
  EXPECT_TRUE(std::filesystem::exists(from));
  EXPECT_FALSE(rename_no_replace(from, free));
  EXPECT_FALSE(std::filesystem::exists(from));
  EXPECT_TRUE(std::filesystem::exists(free));
  EXPECT_TRUE(rename_no_replace(scratch.path / L"gone.iso", scratch.path / L"x.iso"));
}

TEST(DataDirectory, SettingsWrittenForTheOwnerOnly) {
  ScratchDir scratch(L"vardeen-data-settings");
  const auto target = scratch.path / L"config.json", tmp = scratch.path / L"config.json.tmp";
  // A leftover temporary file open to everyone, and old settings.
  make_with_dacl(tmp, L"D:P(A;;FA;;;WD)", false);
  make_with_dacl(target, L"D:P(A;;FA;;;WD)", false);
  ASSERT_THAT(others(read_dacl(tmp.wstring())), testing::Contains(L"S-1-1-0"));
  write_file_atomic(target, tmp, "{\"admin_password\":\"x\"}", true);
  EXPECT_EQ(file_text(target), "{\"admin_password\":\"x\"}");
  EXPECT_FALSE(std::filesystem::exists(tmp));
  Dacl secret = read_dacl(target.wstring());
  ASSERT_EQ(secret.error, 0u) << system_message(secret.error);
  EXPECT_THAT(others(secret), testing::IsEmpty());

  // Without owner_only the file takes its folder's entries.
  const auto plain = scratch.path / L"plain.txt";
  write_file_atomic(plain, scratch.path / L"plain.txt.tmp", "tekst", false);
  EXPECT_EQ(file_text(plain), "tekst");
  if (!keeps_access_lists(scratch.path)) return;
  EXPECT_TRUE(secret.is_protected);
  EXPECT_THAT(secret.aces, testing::UnorderedElementsAreArray(private_aces(0)));
  EXPECT_FALSE(read_dacl(plain.wstring()).is_protected);
}

TEST(DataDirectory, ListForTheServiceUser) {
  // The service's own user is SYSTEM: no second entry for it.
  EXPECT_EQ(private_sddl(L"S-1-5-18", true), L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)");
  EXPECT_EQ(private_sddl(L"S-1-5-21-1-2-3-1001", false),
            L"D:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;FA;;;S-1-5-21-1-2-3-1001)");
}

TEST(DataDirectory, ListsThatLetOthersChangeIt) {
  const std::wstring own = own_user_sid();
  struct Case {
    std::wstring sddl;
    bool open;
  };
  const Case cases[] = {
      {private_sddl(own, true), false},
      {L"D:P(A;OICI;FA;;;SY)(A;OICI;0x1200a9;;;WD)", false},           // everyone may read
      {L"D:(A;OICIIO;GA;;;CO)(A;OICI;FA;;;BA)", false},                // the creator of an entry
      {L"D:(D;OICI;FA;;;WD)(A;OICI;FA;;;BA)", false},                  // a denial grants nothing
      {L"D:(A;OICI;FA;;;SY)(A;OICI;0x1301bf;;;AU)", true},             // C:\'s Modify for Authenticated Users
      {L"D:(A;;0x4;;;BU)(A;OICI;FA;;;BA)", true},                      // Users may add a folder
      {L"D:(A;OICIIO;GW;;;BU)", true},                                 // ... or write what is made in it
      {L"D:(A;OICI;0x40000;;;WD)", true},                              // or change the list
      {L"D:(A;OICI;FA;;;S-1-5-21-1-2-3-1001)(A;OICI;FA;;;BA)", true},  // another user
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(narrow(c.sddl));
    PSECURITY_DESCRIPTOR sd = nullptr;
    ASSERT_TRUE(
        ConvertStringSecurityDescriptorToSecurityDescriptorW(c.sddl.c_str(), SDDL_REVISION_1, &sd, nullptr))
        << GetLastError();
    BOOL present = FALSE, defaulted = FALSE;
    PACL dacl = nullptr;
    ASSERT_TRUE(GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted));
    EXPECT_EQ(open_to_others(dacl, own), c.open);
    LocalFree(sd);
  }
  // No list at all: everyone may do anything.
  EXPECT_TRUE(open_to_others(nullptr, own));

  ScratchDir scratch(L"vardeen-data-warning");
  create_data_directory(scratch.path / L"ny");
  EXPECT_EQ(data_directory_warning(scratch.path / L"ny"), "");
}

// ---------------------------------------------------------------- names

// The names a browser may use for this machine: the DNS host name, which
// may be longer than the 15 characters of the NetBIOS name, the fully
// qualified DNS name and the NetBIOS name, each once.
TEST(HostNames, DnsNamesBesideTheNetbiosName) {
  auto system_name = [](COMPUTER_NAME_FORMAT format) {
    wchar_t buf[256] = {};
    DWORD size = 256;
    return ::GetComputerNameExW(format, buf, &size) ? narrow(std::wstring_view(buf, size)) : std::string();
  };
  const std::string dns = system_name(ComputerNameDnsHostname);
  const std::string netbios = system_name(ComputerNameNetBIOS);
  ASSERT_FALSE(dns.empty());
  ASSERT_FALSE(netbios.empty());
  std::vector<std::string> names = host_names();
  ASSERT_FALSE(names.empty());
  EXPECT_EQ(names.front(), dns) << "the DNS host name comes first";
  EXPECT_NE(std::find(names.begin(), names.end(), netbios), names.end());
  const std::string full = system_name(ComputerNameDnsFullyQualified);
  if (!full.empty()) {
    EXPECT_NE(std::find(names.begin(), names.end(), full), names.end());
  }
  for (const auto& n : names) {
    EXPECT_FALSE(n.empty());
    EXPECT_EQ(std::count(names.begin(), names.end(), n), 1) << n;
  }
}

// ---------------------------------------------------------------- secrets

TEST(Secret, RoundTripInMachineScope) {
  for (const std::string& plain : std::vector<std::string>{
           "hemmelig", "æøå – 🙂 \"citat\"", std::string(1000, 'x'), std::string("nul\0byte", 8)}) {
    SCOPED_TRACE(plain.substr(0, 20));
    std::string stored = protect_secret(plain);
    EXPECT_EQ(stored.rfind("dpapi:", 0), 0u) << stored;
    EXPECT_EQ(stored.find(plain), std::string::npos);
    EXPECT_EQ(stored.find_first_of("\r\n"), std::string::npos) << "one JSON text without line ends";
    EXPECT_EQ(unprotect_secret(stored), plain);
  }
}

// wine's blob does not record the scope: the flags are seen on their way.
DWORD protect_flags_seen = 0;
BOOL WINAPI recording_protect(DATA_BLOB* in, LPCWSTR name, DATA_BLOB* entropy, PVOID reserved,
                              CRYPTPROTECT_PROMPTSTRUCT* prompt, DWORD flags, DATA_BLOB* out) {
  protect_flags_seen = flags;
  return CryptProtectData(in, name, entropy, reserved, prompt, flags, out);
}

TEST(Secret, ProtectedInMachineScopeWithoutAsking) {
  protect_flags_seen = 0;
  crypt_protect_data = recording_protect;
  struct Back {
    ~Back() { crypt_protect_data = CryptProtectData; }
  } back;
  EXPECT_EQ(unprotect_secret(protect_secret("hemmelig")), "hemmelig");
  EXPECT_EQ(protect_flags_seen, DWORD(CRYPTPROTECT_LOCAL_MACHINE | CRYPTPROTECT_UI_FORBIDDEN));
}

TEST(Secret, PlainValuesOfOlderFilesPassUnchanged) {
  for (const char* plain : {"hemmelig", "dpapi", "DPAPI:abc", " dpapi:x"})
    EXPECT_EQ(unprotect_secret(plain), plain);
}

TEST(Secret, ValuesThatCannotBeUnprotectedFail) {
  std::string stored = protect_secret("hemmelig");
  // Cut short at a whole Base64 group: valid Base64, a broken blob.
  std::string tampered = stored.substr(0, 6 + (stored.size() - 6) / 8 * 4);
  for (const std::string& bad : {tampered, std::string("dpapi:"), std::string("dpapi:!!!ikke base64!!!"),
                                 std::string("dpapi:AQAAANCMnd8BFdERjHoAwE/Cl+sBAAAA")}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(unprotect_secret(bad), Error);
  }
  // The mark alone, cut from a longer text: nothing past the view is read,
  // here a whole valid blob.
  const std::string_view mark_only = std::string_view(stored).substr(0, 6);
  try {
    ADD_FAILURE() << "read past the view: " << unprotect_secret(mark_only);
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "ugyldig Base64");
  }
}

// ---------------------------------------------------------------- firewall

// A runner that records every command and answers from a script.
struct FakeNetsh {
  std::vector<Command> commands;
  std::string show_output;
  ProcessResult add_result;
  ProcessResult operator()(const Command& c) {
    commands.push_back(c);
    ProcessResult r;
    r.end = ProcessResult::End::exited;
    r.status = 0;
    if (c.args.size() > 2 && c.args[2] == "show") r.out = show_output;
    if (c.args.size() > 2 && c.args[2] == "add") r = add_result;
    return r;
  }
};

struct Logged {
  std::vector<std::pair<std::string, std::string>> lines;
  LogFn fn() {
    return [this](std::string_view src, std::string_view msg) { lines.emplace_back(src, msg); };
  }
};

const std::vector<std::string> SHOW_ARGS = {
    "advfirewall", "firewall", "show", "rule", "name=Vardeen (portabel)", "verbose"};
const std::vector<std::string> DELETE_ARGS = {"advfirewall", "firewall", "delete", "rule",
                                              "name=Vardeen (portabel)"};

std::vector<std::string> add_args(const std::string& exe) {
  return {"advfirewall",  "firewall",       "add",       "rule", "name=Vardeen (portabel)", "dir=in",
          "action=allow", "program=" + exe, "enable=yes"};
}

FirewallSystem fake_system(FakeNetsh& netsh, std::string exe, bool admin = true) {
  FirewallSystem s;
  s.packaged = true;
  s.admin = [admin] { return admin; };
  s.executable = [exe] { return exe; };
  s.run = [&netsh](const Command& c) { return netsh(c); };
  s.decode = [](std::string_view bytes) { return decode_code_page(bytes, 850); };
  return s;
}

TEST(Firewall, NothingRunsWithoutAdministratorOrOutsideThePackagedProgram) {
  FakeNetsh netsh;
  Logged log;
  ensure_firewall(log.fn(), fake_system(netsh, "C:\\Vardeen\\vardeen.exe", false));
  FirewallSystem unpackaged = fake_system(netsh, "C:\\Vardeen\\vardeen.exe");
  unpackaged.packaged = false;
  ensure_firewall(log.fn(), unpackaged);
  // Nobody said it is the packaged program (the installed service).
  FirewallSystem unsaid;
  unsaid.admin = [] { return true; };
  unsaid.executable = [] { return std::string("C:\\Program Files\\Vardeen\\vardeen.exe"); };
  unsaid.run = [&netsh](const Command& c) { return netsh(c); };
  ensure_firewall(log.fn(), unsaid);
  EXPECT_TRUE(netsh.commands.empty());
  EXPECT_TRUE(log.lines.empty());
}

TEST(Firewall, ARuleForThisPathIsLeftAlone) {
  // netsh writes in the console's OEM code page (850 here: 0x9B is "ø"),
  // and paths are compared without regard to case.
  FakeNetsh netsh;
  netsh.show_output =
      "Regelnavn:   Vardeen (portabel)\r\nProgram:     c:\\brugere\\s\x9bren\\VARDEEN.EXE\r\n";
  Logged log;
  ensure_firewall(log.fn(), fake_system(netsh, "C:\\Brugere\\Søren\\vardeen.exe"));
  ASSERT_EQ(netsh.commands.size(), 1u);
  EXPECT_EQ(netsh.commands[0].program, system_directory() + "netsh.exe");
  EXPECT_EQ(netsh.commands[0].args, SHOW_ARGS);
  EXPECT_TRUE(log.lines.empty());
}

TEST(Firewall, AMovedOrMissingRuleIsReplaced) {
  const std::string exe = "C:\\Mine Programmer\\Vardeen & \"Co\"\\vardeen.exe";
  struct Case {
    const char* what;
    std::string show_output;
    ProcessResult add;
    std::string logged;
  } cases[] = {
      {"no rule",
       "Ingen regler matcher de angivne kriterier.\r\n",
       {ProcessResult::End::exited, 0, "Ok.\r\n", "", ""},
       "firewall-regel oprettet"},
      {"rule for another path",
       "Program:     C:\\Gammel\\vardeen.exe\r\n",
       {ProcessResult::End::exited, 0, "", "", ""},
       "firewall-regel oprettet"},
      {"add refused",
       "",
       {ProcessResult::End::exited, 1,
        "\r\n  Den anmodede handling kr\x91ver forh\x9bjede rettigheder.  \r\n\r\n", "", ""},
       "kunne ikke oprette firewall-regel: Den anmodede handling kræver forhøjede rettigheder."},
      {"netsh missing",
       "",
       {ProcessResult::End::not_started, -1, "", "", "Filen blev ikke fundet."},
       "kunne ikke oprette firewall-regel: Filen blev ikke fundet."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeNetsh netsh;
    netsh.show_output = c.show_output;
    netsh.add_result = c.add;
    Logged log;
    ensure_firewall(log.fn(), fake_system(netsh, exe));
    ASSERT_EQ(netsh.commands.size(), 3u);
    EXPECT_EQ(netsh.commands[0].args, SHOW_ARGS);
    EXPECT_EQ(netsh.commands[1].args, DELETE_ARGS);
    EXPECT_EQ(netsh.commands[2].args, add_args(exe));
    for (const auto& cmd : netsh.commands) {
      EXPECT_EQ(cmd.program, system_directory() + "netsh.exe");
      EXPECT_TRUE(cmd.env.empty());
      // Each value is one argument of the command line netsh gets.
      std::vector<std::wstring> wide;
      for (const auto& a : cmd.args) wide.push_back(widen(a));
      std::vector<std::string> back = split_command_line(command_line(L"netsh", wide));
      EXPECT_EQ(std::vector<std::string>(back.begin() + 1, back.end()), cmd.args);
    }
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_EQ(log.lines[0].first, "APP");
    EXPECT_EQ(log.lines[0].second, c.logged);
  }
}

// The real runner with the system's netsh (wine's answers every rule
// command with status 0 and no output, so the rule is never found and
// always added), while a planted netsh.exe waits in the current directory:
// a copy of this program, which notes that it ran and ends.
TEST(Firewall, TheSystemsNetshThroughTheRunner) {
  wchar_t tmp[MAX_PATH];
  GetTempPathW(MAX_PATH, tmp);
  const std::wstring planted_dir = std::wstring(tmp) + L"vardeen-planted\\";
  CreateDirectoryW(planted_dir.c_str(), nullptr);
  const std::wstring marker = planted_dir + L"planted-ran";
  DeleteFileW(marker.c_str());
  ASSERT_TRUE(CopyFileW(widen(self_path()).c_str(), (planted_dir + L"netsh.exe").c_str(), FALSE))
      << GetLastError();
  wchar_t old_dir[MAX_PATH];
  GetCurrentDirectoryW(MAX_PATH, old_dir);
  ASSERT_TRUE(SetCurrentDirectoryW(planted_dir.c_str()));
  struct Back {
    const wchar_t* dir;
    ~Back() { SetCurrentDirectoryW(dir); }
  } back{old_dir};

  std::vector<std::pair<Command, ProcessResult>> runs;
  FirewallSystem s;
  s.packaged = true;
  s.admin = [] { return true; };
  s.run = [&runs](const Command& c) {
    ProcessResult r = run_process(c);
    runs.emplace_back(c, r);
    return r;
  };
  Logged log;
  ensure_firewall(log.fn(), s);
  ASSERT_EQ(runs.size(), 3u);
  for (const auto& [cmd, r] : runs) {
    SCOPED_TRACE(cmd.args.at(2));
    EXPECT_EQ(r.end, ProcessResult::End::exited) << r.error;
    EXPECT_EQ(r.status, 0);
  }
  EXPECT_EQ(runs[2].first.args, add_args(self_path()));
  for (const auto& run : runs) EXPECT_EQ(run.first.program, system_directory() + "netsh.exe");
  EXPECT_EQ(GetFileAttributesW(marker.c_str()), INVALID_FILE_ATTRIBUTES) << "the planted netsh.exe ran";
  ASSERT_EQ(log.lines.size(), 1u);
  EXPECT_EQ(log.lines[0].second, "firewall-regel oprettet");
}

TEST(Firewall, PathMatching) {
  struct Case {
    const char* text;
    const char* path;
    bool found;
  } cases[] = {
      {"Program: C:\\Vardeen\\vardeen.exe\r\n", "c:\\VARDEEN\\Vardeen.EXE", true},
      {"Program: C:\\BRUGERE\\ÆBLE\\vardeen.exe", "c:\\brugere\\æble\\vardeen.exe", true},
      {"Program: C:\\Andet\\vardeen.exe", "C:\\Vardeen\\vardeen.exe", false},
      {"", "C:\\Vardeen\\vardeen.exe", false},
      {"Program: C:\\Vardeen\\vardeen.exe", "", false},
  };
  for (const auto& c : cases) EXPECT_EQ(contains_path(c.text, c.path), c.found) << c.text << " / " << c.path;
}

TEST(Firewall, OemCodePages) {
  EXPECT_EQ(decode_code_page("\x91\x9b\x86 \x92\x9d\x8f", 850), "æøå ÆØÅ");
  EXPECT_EQ(decode_code_page("plain", 437), "plain");
  EXPECT_EQ(decode_code_page("", 850), "");
}

// ---------------------------------------------------------------- service

struct Reported {
  DWORD state;
  DWORD accepted;
};

// A server run that lasts until stopped, and the records reported.
struct ServiceFixture {
  std::mutex mu;
  std::condition_variable cv;
  bool stopped = false;
  std::vector<Reported> reports;
  std::vector<SERVICE_STATUS> records;
  ServiceHost host{[this] {
                     std::unique_lock lock(mu);
                     cv.wait(lock, [this] { return stopped; });
                   },
                   [this] {
                     std::lock_guard lock(mu);
                     stopped = true;
                     cv.notify_all();
                   },
                   [this](const SERVICE_STATUS& s) {
                     std::lock_guard lock(mu);
                     reports.push_back({s.dwCurrentState, s.dwControlsAccepted});
                     records.push_back(s);
                     cv.notify_all();
                   }};
  bool wait_for_reports(size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 10s, [&] { return reports.size() >= n; });
  }
  std::vector<Reported> snapshot() {
    std::lock_guard lock(mu);
    return reports;
  }
};

bool operator==(const Reported& a, const Reported& b) {
  return a.state == b.state && a.accepted == b.accepted;
}
std::ostream& operator<<(std::ostream& o, const Reported& r) {
  return o << "{" << r.state << ", " << r.accepted << "}";
}

TEST(ServiceHost, InitialRecord) {
  ServiceHost host([] {}, [] {}, [](const SERVICE_STATUS&) {});
  SERVICE_STATUS s = host.status();
  EXPECT_EQ(s.dwServiceType, 16u);
  EXPECT_EQ(s.dwCurrentState, 2u);
  EXPECT_EQ(s.dwControlsAccepted, 0u);
  EXPECT_EQ(s.dwWin32ExitCode, 0u);
  EXPECT_EQ(s.dwServiceSpecificExitCode, 0u);
  EXPECT_EQ(s.dwCheckPoint, 0u);
  EXPECT_EQ(s.dwWaitHint, 5000u);
}

TEST(ServiceHost, StopAndShutdownControlsEndTheRun) {
  for (DWORD control : {DWORD(SERVICE_CONTROL_STOP), DWORD(SERVICE_CONTROL_SHUTDOWN)}) {
    SCOPED_TRACE(control);
    ServiceFixture f;
    std::thread service([&] { f.host.serve(); });
    ASSERT_TRUE(f.wait_for_reports(1));
    // Other controls are answered 0 and change nothing.
    for (DWORD other : {DWORD(SERVICE_CONTROL_INTERROGATE), DWORD(SERVICE_CONTROL_PAUSE),
                        DWORD(SERVICE_CONTROL_CONTINUE), DWORD(SERVICE_CONTROL_PARAMCHANGE), DWORD(200)})
      EXPECT_EQ(f.host.control(other), 0u);
    EXPECT_EQ(f.snapshot().size(), 1u);
    EXPECT_EQ(f.host.control(control), 0u);
    service.join();
    EXPECT_THAT(f.snapshot(),
                testing::ElementsAre(Reported{SERVICE_RUNNING, 5}, Reported{SERVICE_STOP_PENDING, 0},
                                     Reported{SERVICE_STOPPED, 0}));
    for (const auto& r : f.records) {
      EXPECT_EQ(r.dwServiceType, 16u);
      EXPECT_EQ(r.dwWaitHint, 5000u);
      EXPECT_EQ(r.dwCheckPoint, 0u);
      EXPECT_EQ(r.dwWin32ExitCode, 0u);
    }
  }
}

TEST(ServiceHost, TheHandlerAnswersBeforeStopHasFinished) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> stop_done{false};
  std::vector<DWORD> states;
  std::mutex mu;
  ServiceHost host([] {},
                   [released, &stop_done] {
                     released.wait();
                     stop_done = true;
                   },
                   [&](const SERVICE_STATUS& s) {
                     std::lock_guard lock(mu);
                     states.push_back(s.dwCurrentState);
                   });
  host.set_state(SERVICE_RUNNING);
  EXPECT_EQ(host.control(SERVICE_CONTROL_STOP), 0u);
  EXPECT_FALSE(stop_done) << "stop runs on a thread of its own";
  EXPECT_EQ(host.status().dwCurrentState, DWORD(SERVICE_STOP_PENDING));
  release.set_value();
  for (int i = 0; i < 500 && !stop_done; ++i) Sleep(10);
  EXPECT_TRUE(stop_done);
}

// Stop controls that come before the run, during a stop, or after the run
// has ended are answered and change nothing: the record never goes back
// from stopped, and the server is stopped once.
TEST(ServiceHost, ControlsOutsideTheRunChangeNothing) {
  for (DWORD control : {DWORD(SERVICE_CONTROL_STOP), DWORD(SERVICE_CONTROL_SHUTDOWN)}) {
    SCOPED_TRACE(control);
    std::vector<DWORD> states;
    std::atomic<int> stops{0};
    ServiceHost host([] {}, [&stops] { ++stops; },
                     [&](const SERVICE_STATUS& s) { states.push_back(s.dwCurrentState); });
    EXPECT_EQ(host.control(control), 0u);  // still start pending
    host.serve();
    EXPECT_EQ(host.control(control), 0u);
    EXPECT_EQ(host.control(SERVICE_CONTROL_STOP), 0u);
    EXPECT_THAT(states, testing::ElementsAre(DWORD(SERVICE_RUNNING), DWORD(SERVICE_STOPPED)));
    EXPECT_EQ(host.status().dwCurrentState, DWORD(SERVICE_STOPPED));
    Sleep(50);
    EXPECT_EQ(stops, 0);
  }
  ServiceFixture f;
  std::thread service([&] { f.host.serve(); });
  ASSERT_TRUE(f.wait_for_reports(1));
  EXPECT_EQ(f.host.control(SERVICE_CONTROL_STOP), 0u);
  EXPECT_EQ(f.host.control(SERVICE_CONTROL_SHUTDOWN), 0u);
  service.join();
  EXPECT_EQ(f.host.control(SERVICE_CONTROL_STOP), 0u);
  EXPECT_THAT(f.snapshot(),
              testing::ElementsAre(Reported{SERVICE_RUNNING, 5}, Reported{SERVICE_STOP_PENDING, 0},
                                   Reported{SERVICE_STOPPED, 0}));
}

TEST(ServiceHost, AFailingRunStillEndsStopped) {
  std::vector<Reported> reports;
  std::vector<SERVICE_STATUS> records;
  ServiceHost host([] { throw std::runtime_error("HTTP-porten kan ikke åbnes"); }, [] {},
                   [&](const SERVICE_STATUS& s) {
                     reports.push_back({s.dwCurrentState, s.dwControlsAccepted});
                     records.push_back(s);
                   });
  host.serve();
  EXPECT_THAT(reports, testing::ElementsAre(Reported{SERVICE_RUNNING, 5}, Reported{SERVICE_STOPPED, 0}));
  // Running was no failure yet; the end says the run failed.
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].dwWin32ExitCode, 0u);
  EXPECT_EQ(records[1].dwWin32ExitCode, DWORD(ERROR_SERVICE_SPECIFIC_ERROR));
  EXPECT_EQ(records[1].dwServiceSpecificExitCode, 1u);
}

TEST(RunService, FromAConsoleTheDispatcherCannotBeReached) {
  EXPECT_FALSE(run_service(
      L"Vardeen", [] { ADD_FAILURE() << "started"; }, [] {},
      [](std::string_view, std::string_view msg) { ADD_FAILURE() << "logged: " << msg; }));
}

// A service of wine's own service control manager that runs this program
// with `extra` after --service-child; gone again at the end.
struct TestService {
  SC_HANDLE scm = nullptr, svc = nullptr;
  explicit TestService(const std::wstring& extra) {
    DeleteFileW(service_log_path().c_str());
    scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    if (!scm) return;
    if (SC_HANDLE old = OpenServiceW(scm, L"VardeenWinTest", SERVICE_ALL_ACCESS)) {
      DeleteService(old);
      CloseServiceHandle(old);
    }
    std::vector<std::wstring> args = {L"--service-child"};
    if (!extra.empty()) args.push_back(extra);
    std::wstring line = command_line(widen(self_path()), args);
    svc = CreateServiceW(scm, L"VardeenWinTest", L"Vardeen test", SERVICE_ALL_ACCESS,
                         SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, line.c_str(),
                         nullptr, nullptr, nullptr, nullptr, nullptr);
  }
  ~TestService() {
    if (svc) {
      DeleteService(svc);
      CloseServiceHandle(svc);
    }
    if (scm) CloseServiceHandle(scm);
  }
  SERVICE_STATUS wait_for(DWORD state, int tenths = 300) {
    SERVICE_STATUS s{};
    for (int i = 0; i < tenths; ++i) {
      if (!QueryServiceStatus(svc, &s)) return s;
      if (s.dwCurrentState == state) return s;
      Sleep(100);
    }
    return s;
  }
  // What the service process noted, once it has noted its last line.
  static std::string notes() {
    std::string text;
    for (int i = 0; i < 100; ++i) {
      std::ifstream f(service_log_path().c_str());
      text.assign(std::istreambuf_iterator<char>(f), {});
      if (text.find("run_service returned") != std::string::npos) break;
      Sleep(100);
    }
    return text;
  }
};

// wine's own service control manager starts this program as a service,
// stops it and sees it stop.
TEST(RunService, ServedByTheServiceControlManager) {
  TestService t(L"");
  ASSERT_TRUE(t.scm && t.svc) << GetLastError();
  EXPECT_TRUE(StartServiceW(t.svc, 0, nullptr)) << GetLastError();
  SERVICE_STATUS running = t.wait_for(SERVICE_RUNNING);
  EXPECT_EQ(running.dwCurrentState, DWORD(SERVICE_RUNNING));
  EXPECT_EQ(running.dwControlsAccepted, DWORD(SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN));
  SERVICE_STATUS after{};
  EXPECT_TRUE(ControlService(t.svc, SERVICE_CONTROL_STOP, &after)) << GetLastError();
  SERVICE_STATUS stopped = t.wait_for(SERVICE_STOPPED);
  EXPECT_EQ(stopped.dwCurrentState, DWORD(SERVICE_STOPPED));
  // The service process writes its last line as it ends.
  EXPECT_EQ(TestService::notes(), "start\nstop\nstart returns\nrun_service returned\n");
}

// Without its control handler the service logs why, never starts the
// server, and its process ends with the error.
TEST(RunService, AHandlerThatCannotBeRegisteredIsLoggedAndEnds) {
  TestService t(L"unregistered");
  ASSERT_TRUE(t.scm && t.svc) << GetLastError();
  auto t0 = std::chrono::steady_clock::now();
  StartServiceW(t.svc, 0, nullptr);
  const std::string logged =
      "APP kan ikke starte som tjeneste: RegisterServiceCtrlHandlerExW fejlede (kode " +
      std::to_string(ERROR_SERVICE_DOES_NOT_EXIST) + "): " + system_message(ERROR_SERVICE_DOES_NOT_EXIST) +
      "\n";
  std::string notes;
  for (int i = 0; i < 100 && notes != logged; ++i) {
    Sleep(100);
    std::ifstream f(service_log_path().c_str());
    notes.assign(std::istreambuf_iterator<char>(f), {});
  }
  EXPECT_EQ(notes, logged);
  // At once, not when the service manager gives up on the start (wine's
  // does after ten seconds).
  EXPECT_EQ(t.wait_for(SERVICE_STOPPED, 30).dwCurrentState, DWORD(SERVICE_STOPPED));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  SERVICE_STATUS_PROCESS p{};
  DWORD n = 0;
  ASSERT_TRUE(QueryServiceStatusEx(t.svc, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&p), sizeof p, &n));
  if (p.dwProcessId != 0) {
    EXPECT_TRUE(process_ends(p.dwProcessId, 1000)) << "the service process still runs";
    end_process(p.dwProcessId);
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Planted as netsh.exe by a firewall test: notes that it ran, beside
  // itself, and does nothing else.
  const std::string self = executable_path();
  if (self.size() > 10 && contains_path(self.substr(self.size() - 10), "\\netsh.exe")) {
    std::ofstream(widen(self.substr(0, self.size() - 9) + "planted-ran").c_str()) << "ran\n";
    return 0;
  }
  std::vector<std::wstring> args = own_arguments();
  if (args.size() > 1 && args[1].rfind(L"--", 0) == 0 && args[1].size() > 8 &&
      args[1].substr(args[1].size() - 6) == L"-child")
    return run_child(args);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
