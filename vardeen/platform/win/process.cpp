#include "platform/process.h"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>

#include "platform/win/wide.h"

namespace vardeen {

namespace {

using Clock = std::chrono::steady_clock;

// After the child is ended at its limit, how long its streams get to end
// (ending the job closes every pipe at once), and then how long the
// threads get to give up their reads and writes, the pending call
// cancelled every CANCEL_STEP_MS. Whatever still blocks is left behind.
constexpr DWORD END_GRACE_MS = 1000;
constexpr DWORD CANCEL_GRACE_MS = 1000;
constexpr DWORD CANCEL_STEP_MS = 20;

// The longest command line CreateProcessW takes, terminating NUL included.
constexpr size_t MAX_COMMAND_LINE = 32767;

bool has_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

std::string _command_problem(const Command& cmd) {
  // The program is the first word of the command line, which Windows reads
  // without escapes: a double quote cannot be part of it.
  if (cmd.program.empty() || has_nul(cmd.program) || cmd.program.find('"') != std::string::npos)
    return "ugyldigt programnavn";
  for (const auto& a : cmd.args)
    if (has_nul(a)) return "ugyldigt tegn (NUL) i et argument";
  for (const auto& [name, value] : cmd.env)
    if (name.empty() || name.find('=') != std::string::npos || has_nul(name) || has_nul(value))
      return "ugyldig miljøvariabel";
  return "";
}

struct Handle {
  HANDLE h = nullptr;
  Handle() = default;
  explicit Handle(HANDLE v) : h(v == INVALID_HANDLE_VALUE ? nullptr : v) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { close(); }
  void close() {
    if (h) CloseHandle(h);
    h = nullptr;
  }
};

std::wstring _upper(std::wstring_view s) {
  std::wstring out(s);
  CharUpperBuffW(out.data(), DWORD(out.size()));
  return out;
}

// This process's environment with the command's variables laid over it
// (names compared without regard to case, as Windows does), sorted by name
// as CreateProcessW wants its block, as one block of NUL-ended entries.
std::wstring _environment_block(const Command& cmd) {
  std::vector<std::pair<std::wstring, std::wstring>> entries;  // upper-cased name, entry
  std::vector<std::wstring> replaced;
  for (const auto& kv : cmd.env) replaced.push_back(_upper(widen(kv.first)));
  if (wchar_t* block = GetEnvironmentStringsW()) {
    for (const wchar_t* e = block; *e; e += wcslen(e) + 1) {
      std::wstring_view entry(e);
      // Entries such as "=C:=C:\dir" begin with "=", which is no separator.
      size_t eq = entry.find(L'=', 1);
      std::wstring name = _upper(entry.substr(0, eq));
      if (std::find(replaced.begin(), replaced.end(), name) == replaced.end())
        entries.emplace_back(name, std::wstring(entry));
    }
    FreeEnvironmentStringsW(block);
  }
  for (const auto& [name, value] : cmd.env)
    entries.emplace_back(_upper(widen(name)), widen(name + "=" + value));
  std::stable_sort(entries.begin(), entries.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::wstring out;
  for (const auto& e : entries) {
    out += e.second;
    out += L'\0';
  }
  if (entries.empty()) out += L'\0';
  out += L'\0';
  return out;
}

// A pipe whose one end the child inherits.
struct Pipe {
  Handle read, write;
  bool open(bool child_reads) {
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    HANDLE r = nullptr, w = nullptr;
    if (!CreatePipe(&r, &w, &sa, 0)) return false;
    read.h = r;
    write.h = w;
    // Only the child's end is inherited.
    return SetHandleInformation(child_reads ? write.h : read.h, HANDLE_FLAG_INHERIT, 0) != 0;
  }
};

// One stream of the child on a thread of its own: an output read to its end
// (at most MAX_CAPTURE bytes kept) or the input written and closed. The
// thread shares it with run_process, which may give up on a thread that
// something outside the job keeps busy and return without it.
struct Stream {
  HANDLE pipe = nullptr;
  std::string input;              // what an input stream writes
  std::atomic<bool> stop{false};  // set when run_process gives up on it
  std::mutex mu;
  std::string bytes;  // what an output stream has read
  explicit Stream(HANDLE h) : pipe(h) {}
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;
  ~Stream() {
    if (pipe) CloseHandle(pipe);
  }
  std::string take() {
    std::lock_guard lock(mu);
    return std::move(bytes);
  }
};

DWORD WINAPI _read_stream(void* arg) {
  std::unique_ptr<std::shared_ptr<Stream>> own(static_cast<std::shared_ptr<Stream>*>(arg));
  Stream& s = **own;
  char buf[65536];
  DWORD n = 0;
  while (!s.stop && ReadFile(s.pipe, buf, sizeof buf, &n, nullptr) && n > 0) {
    std::lock_guard lock(s.mu);
    s.bytes.append(buf, std::min(size_t(n), MAX_CAPTURE - s.bytes.size()));
  }
  return 0;
}

// Closing the pipe after the input tells the child there is no more; a
// child that ends without reading breaks the pipe, which ends the write.
DWORD WINAPI _write_stream(void* arg) {
  std::unique_ptr<std::shared_ptr<Stream>> own(static_cast<std::shared_ptr<Stream>*>(arg));
  Stream& s = **own;
  size_t done = 0;
  while (done < s.input.size() && !s.stop) {
    DWORD n = 0;
    DWORD chunk = DWORD(std::min<size_t>(s.input.size() - done, 1 << 16));
    if (!WriteFile(s.pipe, s.input.data() + done, chunk, &n, nullptr)) break;
    done += n;
  }
  CloseHandle(s.pipe);
  s.pipe = nullptr;
  return 0;
}

// The stream's thread, started; a null handle when it cannot be.
HANDLE _start_stream(LPTHREAD_START_ROUTINE fn, const std::shared_ptr<Stream>& s) {
  auto* arg = new std::shared_ptr<Stream>(s);
  HANDLE t = CreateThread(nullptr, 0, fn, arg, 0, nullptr);
  if (!t) delete arg;
  return t;
}

DWORD _millis_until(Clock::time_point deadline) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return DWORD(std::clamp<long long>(left, 0, 0x7FFFFFFF));
}

}  // namespace

// Set by the tests to start children outside any job, as a system that
// refuses the job does.
std::atomic<bool> process_job_refused{false};

ProcessResult run_process(const Command& cmd) {
  ProcessResult r;
  if (std::string problem = _command_problem(cmd); !problem.empty()) {
    r.error = problem;
    return r;
  }
  auto not_started = [&](DWORD err) {
    r.error = system_message(err);
    return r;
  };

  std::vector<std::wstring> args;
  for (const auto& a : cmd.args) args.push_back(widen(a));
  std::wstring line = command_line(widen(cmd.program), args);
  if (line.size() >= MAX_COMMAND_LINE) {
    r.error = "kommandolinjen er for lang";
    return r;
  }
  std::wstring env = _environment_block(cmd);

  Pipe in, out, err;
  if (!in.open(true) || !out.open(false) || !err.open(false)) return not_started(GetLastError());

  // Only the three pipe ends are inherited, also while other threads start
  // children of their own.
  HANDLE inherited[3] = {in.read.h, out.write.h, err.write.h};
  SIZE_T attr_size = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &attr_size);
  std::unique_ptr<char[]> attr_mem(new char[attr_size]);
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attr_mem.get());
  if (!InitializeProcThreadAttributeList(attrs, 1, 0, &attr_size)) return not_started(GetLastError());
  struct AttrGuard {
    LPPROC_THREAD_ATTRIBUTE_LIST a;
    ~AttrGuard() { DeleteProcThreadAttributeList(a); }
  } attr_guard{attrs};
  if (!UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited, sizeof inherited,
                                 nullptr, nullptr))
    return not_started(GetLastError());

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = in.read.h;
  si.StartupInfo.hStdOutput = out.write.h;
  si.StartupInfo.hStdError = err.write.h;
  si.lpAttributeList = attrs;

  // A job holds the child and whatever it starts, so that the time limit
  // ends all of them, and so does this process ending.
  Handle job(CreateJobObjectW(nullptr, nullptr));
  if (job.h) {
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    SetInformationJobObject(job.h, JobObjectExtendedLimitInformation, &limits, sizeof limits);
  }

  const Clock::time_point deadline = Clock::now() + cmd.limit;
  PROCESS_INFORMATION pi{};
  DWORD flags =
      CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT | CREATE_SUSPENDED | EXTENDED_STARTUPINFO_PRESENT;
  if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, flags, env.data(), nullptr,
                      &si.StartupInfo, &pi))
    return not_started(GetLastError());
  Handle process(pi.hProcess), thread(pi.hThread);
  // Without the job (a system that refuses nested jobs) only the child
  // itself can be ended at the limit.
  bool in_job = job.h && !process_job_refused && AssignProcessToJobObject(job.h, process.h);
  ResumeThread(thread.h);
  in.read.close();
  out.write.close();
  err.write.close();

  auto out_stream = std::make_shared<Stream>(out.read.h);
  auto err_stream = std::make_shared<Stream>(err.read.h);
  auto in_stream = std::make_shared<Stream>(in.write.h);
  out.read.h = err.read.h = in.write.h = nullptr;  // the streams own them
  in_stream->input = cmd.input;
  const std::shared_ptr<Stream> streams[3] = {out_stream, err_stream, in_stream};
  Handle threads[3];
  threads[0].h = _start_stream(_read_stream, out_stream);
  threads[1].h = _start_stream(_read_stream, err_stream);
  threads[2].h = _start_stream(_write_stream, in_stream);
  if (!threads[2].h) {
    CloseHandle(in_stream->pipe);
    in_stream->pipe = nullptr;
  }
  HANDLE running[3];
  DWORD n_running = 0;
  for (auto& t : threads)
    if (t.h) running[n_running++] = t.h;
  auto streams_ended = [&](DWORD ms) {
    return n_running == 0 || WaitForMultipleObjects(n_running, running, TRUE, ms) == WAIT_OBJECT_0;
  };

  auto end_all = [&] {
    if (in_job) TerminateJobObject(job.h, 1);
    TerminateProcess(process.h, 1);
  };
  bool timed_out = WaitForSingleObject(process.h, _millis_until(deadline)) != WAIT_OBJECT_0;
  // The outputs end when every process holding the pipes has ended, which
  // children of the child may put off: they get the rest of the limit.
  if (!timed_out && !streams_ended(_millis_until(deadline))) timed_out = true;
  if (timed_out) {
    end_all();
    if (!streams_ended(END_GRACE_MS)) {
      // Held by something outside the job (a system without nested jobs):
      // the threads stop after their current call, which is cancelled
      // until they do, and are left behind when they still will not.
      for (auto& s : streams) s->stop = true;
      for (DWORD waited = 0; waited < CANCEL_GRACE_MS; waited += CANCEL_STEP_MS) {
        for (DWORD i = 0; i < n_running; ++i) CancelSynchronousIo(running[i]);
        if (streams_ended(CANCEL_STEP_MS)) break;
      }
    }
  }
  r.out = out_stream->take();
  r.err = err_stream->take();
  if (timed_out) {
    WaitForSingleObject(process.h, END_GRACE_MS);
    r.end = ProcessResult::End::timed_out;
    return r;
  }
  DWORD code = 0;
  GetExitCodeProcess(process.h, &code);
  r.end = ProcessResult::End::exited;
  r.status = int(code);
  return r;
}

// Windows has no per-process limit of open handles to raise.
void raise_open_file_limit() noexcept {}

// Sockets are no C runtime descriptors here, and the handles of a process
// have no limit of the kind the services would have to share.
std::optional<uint64_t> open_file_limit() noexcept { return std::nullopt; }

}  // namespace vardeen
