/*
 * Runs the boot binary downloader against a local HTTPS server in a child process and reads the
 * outcome back from the files on disk, the job and state maps, the event log and the server's
 * request log. The server and its certificates are made once and shared by the fixture's tests;
 * before each test the server is emptied and filled again, and the data directory is new. A test
 * then places old files or sets server rules, builds a BinaryFetcher, starts a run and waits for
 * it to go idle before it looks at anything. Bodies starting with "gammel" were there beforehand,
 * "ny" and "signert" ones come from the server. Two plain tests at the end need no server: they
 * feed built archives to the archive reader and check how a host variable is read.
 */
#include "binaries.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "config.h"
#include "errors.h"
#include "log.h"
#include "log_support.h"
#include "support.h"

using namespace vardeen;
using namespace std::chrono_literals;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;
namespace fs = std::filesystem;

using testing_support::eventually;

using testing_support::last_event_id;
using testing_support::logged;

namespace {

// Bound for whatever should end on its own: only a hang reaches it.
constexpr auto GENEROUS = std::chrono::milliseconds(60s);

// ---- Archive fixtures -------------------------------------------------------

struct TarEntry {
  // Written to the archive unchanged, so it may be absolute or contain "..".
  std::string name;
  std::string data;
  // A regular file is the one type that gets a size and a body; for the others tar_gz() writes a
  // header with size 0.
  unsigned type = AE_IFREG;
  std::string link;    // target of a symbolic link
  // Not meant to be combined with a hole: the size would then count the zeros alone, while the
  // write loop sends both.
  uint64_t zeros = 0;  // when non-zero: that many zero bytes instead of data
  // The member's size is the hole plus the data behind it.
  uint64_t hole = 0;   // when non-zero: a sparse file with a hole that long before data
};
// These helpers fill TarEntry by position, so a change in the order of its fields has to be
// followed in each of them.
TarEntry file(std::string name, std::string data) {
  return {std::move(name), std::move(data), AE_IFREG, "", 0};
}
TarEntry folder(std::string name) { return {std::move(name), "", AE_IFDIR, "", 0}; }
TarEntry link_to(std::string name, std::string target) {
  return {std::move(name), "", AE_IFLNK, std::move(target), 0};
}
// The entry stores just the count. The bytes are produced in chunks while the archive is written,
// so a huge member costs no memory here.
TarEntry zeros(std::string name, uint64_t n) { return {std::move(name), "", AE_IFREG, "", n}; }
// For example, a hole of 16 MiB before "ende" gives a member of 16777216 + 4 = 16777220 bytes with
// one data region, at offset 16777216.
TarEntry sparse(std::string name, uint64_t hole, std::string data) {
  return {std::move(name), std::move(data), AE_IFREG, "", 0, hole};
}

// Write callback for libarchive: `out` is the string that tar_gz() passed as client data.
// Returning n reports the whole block as taken; a smaller number would mean a partial write.
la_ssize_t append_out(archive*, void* out, const void* p, size_t n) {
  static_cast<std::string*>(out)->append(static_cast<const char*>(p), n);
  return la_ssize_t(n);
}

// A gzip-compressed pax archive of the entries, names kept as given.
std::string tar_gz(const std::vector<TarEntry>& entries) {
  std::unique_ptr<archive, int (*)(archive*)> a(archive_write_new(), archive_write_free);
  std::string out;
  archive_write_add_filter_gzip(a.get());
  // Restricted pax writes extended headers just for entries that a plain ustar header cannot
  // describe, which includes the map of a sparse file.
  archive_write_set_format_pax_restricted(a.get());
  // No open or close callback is needed, since the output is a string that already exists.
  if (archive_write_open(a.get(), &out, nullptr, append_out, nullptr) != ARCHIVE_OK)
    throw std::runtime_error(archive_error_string(a.get()));
  for (const auto& t : entries) {
    std::unique_ptr<archive_entry, void (*)(archive_entry*)> e(archive_entry_new(), archive_entry_free);
    archive_entry_set_pathname(e.get(), t.name.c_str());
    archive_entry_set_filetype(e.get(), t.type);
    archive_entry_set_perm(e.get(), 0644);
    if (t.type == AE_IFLNK) archive_entry_set_symlink(e.get(), t.link.c_str());
    // The size must be known before the header goes out, because tar stores it there. Examples: a
    // link gives 0, zeros(name, 5) gives 5, and a hole of 10 before 4 bytes of data gives 14.
    uint64_t size = t.type != AE_IFREG ? 0 : t.zeros ? t.zeros : t.hole + t.data.size();
    archive_entry_set_size(e.get(), la_int64_t(size));
    // After the size: libarchive drops a region that lies past it.
    if (t.hole) archive_entry_sparse_add_entry(e.get(), la_int64_t(t.hole), la_int64_t(t.data.size()));
    if (archive_write_header(a.get(), e.get()) != ARCHIVE_OK)
      throw std::runtime_error(archive_error_string(a.get()));
    if (t.zeros || t.hole) {
      // The writer is handed a hole's zeros too and leaves them out.
      const std::string chunk(1 << 20, '\0');
      // Sends the zeros in pieces of at most 1 MiB, the last one being whatever is left: 16 MiB
      // takes 16 writes, 16 MiB plus one byte takes 17.
      for (uint64_t left = t.zeros + t.hole; left > 0;) {
        size_t n = size_t(std::min<uint64_t>(left, chunk.size()));
        archive_write_data(a.get(), chunk.data(), n);
        left -= n;
      }
      // The data follows the hole directly, which is the offset that the sparse entry above
      // announced.
      if (t.hole) archive_write_data(a.get(), t.data.data(), t.data.size());
    } else if (size) {
      // Reached with a non-empty regular file. An empty one, a folder or a link ends with its
      // header.
      archive_write_data(a.get(), t.data.data(), t.data.size());
    }
  }
  // Closing writes the end of the archive and flushes what the gzip filter still buffers, so `out`
  // is complete only after this call.
  archive_write_close(a.get());
  return out;
}

// The member names of a tar.gz, to check that a fixture holds what it says.
std::vector<std::string> names_in(const std::string& body) {
  std::unique_ptr<archive, int (*)(archive*)> a(archive_read_new(), archive_read_free);
  archive_read_support_filter_gzip(a.get());
  archive_read_support_format_tar(a.get());
  archive_read_open_memory(a.get(), body.data(), body.size());
  std::vector<std::string> names;
  // Belongs to the archive and is reused for the next header, so the name is copied out before the
  // loop moves on. A status other than ARCHIVE_OK ends the loop, whether that is the end of the
  // archive or an error.
  archive_entry* e;
  while (archive_read_next_header(a.get(), &e) == ARCHIVE_OK) names.push_back(archive_entry_pathname(e));
  return names;
}

// Whether the member `name` of a tar.gz is stored as a sparse file.
bool holds_sparse(const std::string& body, const std::string& name) {
  std::unique_ptr<archive, int (*)(archive*)> a(archive_read_new(), archive_read_free);
  archive_read_support_filter_gzip(a.get());
  archive_read_support_format_tar(a.get());
  archive_read_open_memory(a.get(), body.data(), body.size());
  archive_entry* e;
  // The first member with that name decides. A name that is not there counts as not sparse.
  while (archive_read_next_header(a.get(), &e) == ARCHIVE_OK)
    if (archive_entry_pathname(e) == name) return archive_entry_sparse_count(e) > 0;
  return false;
}

// Three members make four files: the shim is stored once in the archive and written under two
// names, beside snponly.efi and beside ipxe.efi.
const std::string SHIM = "ipxeboot/x86_64-sb/shimx64.efi";
const std::string SB_SNPONLY = "ipxeboot/x86_64-sb/snponly.efi";
const std::string SB_IPXE = "ipxeboot/x86_64-sb/ipxe.efi";

// The member's name is part of the body, so a mix-up between members shows in a comparison. The
// explicit length 3 keeps the leading NUL, at which a plain C string would end; the bytes after it
// reveal any handling of the body as text.
std::string member_body(const std::string& member) {
  return "signert " + member + std::string("\0\x7f\xfe", 3);
}

// The release's members that matter, with other members around them.
std::vector<TarEntry> release_entries() {
  // The wanted members stand between others, so a reader has to skip bodies to reach them. The
  // arm64 shim carries different content and would show up if it were taken by mistake.
  return {
      folder("ipxeboot/"),
      folder("ipxeboot/x86_64-sb/"),
      file("ipxeboot/README", "om arkivet\n"),
      file(SHIM, member_body(SHIM)),
      file("ipxeboot/arm64-sb/shimaa64.efi", "andet"),
      file(SB_SNPONLY, member_body(SB_SNPONLY)),
      file(SB_IPXE, member_body(SB_IPXE)),
  };
}

// Works on its own copy and removes every entry of that name. A name that does not occur leaves
// the list as it was.
std::vector<TarEntry> without(std::vector<TarEntry> entries, const std::string& name) {
  std::erase_if(entries, [&](const TarEntry& t) { return t.name == name; });
  return entries;
}

// ---- The local HTTPS mirror -------------------------------------------------

// Certificates made for this process: the mirror's is signed by `ca`;
// `other_ca` signs nothing the mirror shows.
struct Pki {
  // `cert` and `key` are the server's own; `ca` is what a client must trust to accept them.
  fs::path ca, other_ca, cert, key;
};

// Returns an empty string on success, otherwise the first error, and then leaves `pki` untouched.
// All files are made in `dir`, which must exist.
std::string make_pki(const fs::path& dir, Pki& pki) {
  auto openssl = [](std::vector<std::string> args) {
    args.insert(args.begin(), "openssl");
    auto r = testing_support::run(args);
    // The prefix makes a failure non-empty even when openssl printed nothing, so the caller can
    // test for emptiness alone.
    return r.status == 0 ? std::string() : "openssl: " + r.err;
  };
  auto ca = [&](const std::string& stem, const std::string& cn) {
    // Makes a self-signed certificate and its key in one step. -nodes leaves the key unencrypted,
    // so that openssl does not stop to ask for a passphrase.
    return openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                    "-keyout", (dir / (stem + ".key")).string(), "-out", (dir / (stem + ".pem")).string(),
                    "-days", "2", "-subj", "/CN=" + cn});
  };
  // The clients connect to an IP address, which is matched against an IP entry in subjectAltName
  // and not against a DNS name. The file has to exist before the signing command below reads it.
  write_file(dir / "server.ext",
             "subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n");
  // The elements of a braced list are evaluated from left to right, and signing depends on that:
  // it needs the CA's key and certificate and the server's request from the commands before it.
  // All of them have run before the loop looks at the first result.
  for (const std::string& err : {
           ca("ca", "Vardeen test CA"),
           ca("other", "Vardeen other CA"),
           openssl({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
                    (dir / "server.key").string(), "-out", (dir / "server.csr").string(), "-subj",
                    "/CN=127.0.0.1"}),
           openssl({"x509", "-req", "-in", (dir / "server.csr").string(), "-CA", (dir / "ca.pem").string(),
                    "-CAkey", (dir / "ca.key").string(), "-CAcreateserial", "-out",
                    (dir / "server.pem").string(), "-days", "2", "-extfile", (dir / "server.ext").string()}),
       })
    if (!err.empty()) return err;
  pki = {dir / "ca.pem", dir / "other.pem", dir / "server.pem", dir / "server.key"};
  return "";
}

// The mirror: tests/https_mirror.py with one port per download host, ended
// by closing its standard input.
class Mirror {
 public:
  // Indexes 0 to 2 name a root, a port and a download host alike; ready() insists on exactly this
  // many ports.
  static constexpr int HOSTS = 3;

  // Starts the process without waiting for it. ready() must have returned true before host() is
  // used, because the port numbers are known only then.
  Mirror(const fs::path& dir, const Pki& pki) : dir_(dir) {
    std::vector<std::string> argv = {"python3", std::string(VARDEEN_SOURCE_DIR) + "/tests/https_mirror.py",
                                     "--cert",  pki.cert.string(),
                                     "--key",   pki.key.string(),
                                     "--rules", rules_path().string(),
                                     "--log",   log_path().string(),
                                     "--ready", (dir / "ready").string()};
    for (int i = 0; i < HOSTS; ++i) {
      fs::create_directories(root(i));
      argv.push_back("--root");
      argv.push_back(root(i).string());
    }
    int in[2];
    // The write end must not stay open in the child after exec: the server would then hold its own
    // standard input open and not see the end of file that tells it to stop.
    if (pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    // Made before the fork: the child of a process with other threads may
    // only make async-signal-safe calls.
    std::vector<char*> args;
    // The pointers lead into the strings of argv, which must therefore stay unchanged from here to
    // the exec. The null pointer behind them ends the list for execvp.
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork");
    if (pid_ == 0) {
      // The copy on descriptor 0 does not inherit O_CLOEXEC, so it survives the exec while both
      // original ends are closed by it.
      dup2(in[0], 0);
      execvp(args[0], args.data());
      // Reached only when the exec failed. _exit skips the exit handlers and buffered output that
      // the child copied from the test process; ready() then notices that the child has ended.
      _exit(127);
    }
    close(in[0]);
    // Kept open for as long as the server should run.
    stdin_ = in[1];
  }

  // Closing the pipe asks the server to end, and the loop then collects it. waitpid gives 0 while
  // the child is running and -1 if ready() has already collected it, so both other outcomes leave
  // the loop. After the deadline the process is killed and waited for, so that no zombie remains.
  ~Mirror() {
    close(stdin_);
    auto deadline = std::chrono::steady_clock::now() + GENEROUS;
    int st;
    while (waitpid(pid_, &st, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &st, 0);
        break;
      }
      std::this_thread::sleep_for(5ms);
    }
  }

  // Waits for the ports; false when the mirror did not come up.
  bool ready() {
    // A child that has ended makes waitpid return something other than 0, so a server that fails
    // at start is noticed at once and not after the full waiting time.
    if (!eventually([&] { return fs::exists(dir_ / "ready") || waitpid(pid_, nullptr, WNOHANG) != 0; }))
      return false;
    // The wait can also have ended because the process did.
    if (!fs::exists(dir_ / "ready")) return false;
    // The ready file holds a JSON array of port numbers in the order of the hosts. They are
    // appended, so this is to be called once per object.
    for (auto& p : Json::parse(read_file(dir_ / "ready"))) ports_.push_back(p.get<int>());
    return ports_.size() == HOSTS;
  }

  // at() throws when the ports are not known yet or the index is out of range, so no wrong address
  // is handed out.
  std::string host(int i) const { return "127.0.0.1:" + std::to_string(ports_.at(size_t(i))); }
  fs::path root(int i) const { return dir_ / ("root" + std::to_string(i)); }
  fs::path rules_path() const { return dir_ / "rules.json"; }
  fs::path log_path() const { return dir_ / "requests.log"; }

  // Empties the roots, the rules and the request log.
  void reset() {
    // The process and its ports stay as they are; just the files it works with are replaced.
    // Whatever a test wants served must be put in place after this call.
    for (int i = 0; i < HOSTS; ++i) {
      fs::remove_all(root(i));
      fs::create_directories(root(i));
    }
    rules_ = Json::object();
    write_file(rules_path(), rules_.dump());
    write_file(log_path(), "");
  }
  // A second rule for a path replaces the first. The path stands alone as the key, without a host.
  void rule(const std::string& path, const Json& r) {
    rules_[path] = r;
    write_file(rules_path(), rules_.dump());
  }
  // The path must begin with a slash, which is cut off: joined to the root with it, the path would
  // count as absolute and replace the root.
  void serve(int host, std::string_view path, const std::string& body) {
    write_file(root(host) / std::string(path.substr(1)), body);
  }
  // The "start" records of the requests so far, in arrival order.
  std::vector<Json> requests() const {
    std::vector<Json> out;
    std::string text = read_file(log_path());
    size_t pos = 0;
    // Takes complete lines only. Text after the last newline is a record the server may still be
    // writing, and parsing it would throw.
    for (size_t nl; (nl = text.find('\n', pos)) != std::string::npos; pos = nl + 1) {
      Json j = Json::parse(text.substr(pos, nl - pos));
      // A request counts from its start, so a test can wait for one that the server is still
      // holding back.
      if (j["event"] == "start") out.push_back(std::move(j));
    }
    return out;
  }
  // Counts over all hosts together, including requests that are still running or were answered
  // with an error.
  int count(std::string_view path) const {
    int n = 0;
    for (const auto& r : requests()) n += r["path"] == path;
    return n;
  }

 private:
  fs::path dir_;
  pid_t pid_ = -1;
  int stdin_ = -1;
  std::vector<int> ports_;
  // The full set of rules, kept here because each change rewrites the whole file.
  Json rules_ = Json::object();
};

// The order must match the variables set in SetUp(): port 0 is given out as the ipxe_boot host, 1
// as code and 2 as busybox. There is no default case, so that a compiler can warn about a new
// enumerator; -1 is no valid index.
int host_index(SourceHost h) {
  switch (h) {
    case SourceHost::ipxe_boot:
      return 0;
    case SourceHost::code:
      return 1;
    case SourceHost::busybox:
      return 2;
  }
  return -1;
}

// Differs per file and holds a NUL and a 0xff byte, for the same reasons as member_body().
std::string fresh_body(std::string_view name) {
  return "ny " + std::string(name) + std::string("\0\x01\xff", 3);
}

// Members are destroyed in reverse order, so the server has ended before the directory it reads
// from goes.
struct Shared {
  TempDir dir;
  Pki pki;
  std::unique_ptr<Mirror> mirror;
};

// ---- Tests against the mirror -----------------------------------------------

class BinariesTest : public ::testing::Test {
 protected:
  // Null until a set-up has fully succeeded. It outlives the single tests, as key generation and a
  // server start for each of them would be slow.
  static inline std::unique_ptr<Shared> shared;

  // Stops the server after the suite's last test and does not leave that to the destruction of
  // statics.
  static void TearDownTestSuite() { shared.reset(); }

  void SetUp() override {
    // Built in a local first: a failing ASSERT leaves SetUp() before `shared` is set, so the next
    // test tries again and does not find half a set-up.
    if (!shared) {
      auto s = std::make_unique<Shared>();
      std::string err = make_pki(s->dir.path(), s->pki);
      ASSERT_EQ(err, "");
      s->mirror = std::make_unique<Mirror>(s->dir.path(), s->pki);
      ASSERT_TRUE(s->mirror->ready()) << "the HTTPS mirror did not start";
      // Every download goes to the mirror on 127.0.0.1, never through a
      // proxy, and trusts the test CA only.
      setenv("VARDEEN_IPXE_BOOT_HOST", s->mirror->host(0).c_str(), 1);
      setenv("VARDEEN_CODE_HOST", s->mirror->host(1).c_str(), 1);
      setenv("VARDEEN_BUSYBOX_HOST", s->mirror->host(2).c_str(), 1);
      setenv("SSL_CERT_FILE", s->pki.ca.c_str(), 1);
      for (const char* v :
           {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
        unsetenv(v);
      setenv("NO_PROXY", "*", 1);
      setenv("no_proxy", "*", 1);
      shared = std::move(s);
    }
    // The reset comes first, since it would otherwise remove the files served below.
    mirror().reset();
    for (const auto& b : BINARIES)
      mirror().serve(host_index(b.source.host), b.source.path, fresh_body(b.name));
    serve_archive(tar_gz(release_entries()));
    cfg = std::make_unique<Config>(data.path());
    // Taken last, so that logged("BIN", mark) leaves out the events of earlier tests and of this
    // set-up.
    mark = last_event_id();
  }

  Mirror& mirror() { return *shared->mirror; }
  const Pki& pki() { return shared->pki; }
  void serve_archive(const std::string& body) {
    mirror().serve(host_index(SB_ARCHIVE.host), SB_ARCHIVE.path, body);
  }

  // The environment's hosts and CA, without system copies.
  FetchSetup setup() {
    // Copies installed on the machine that runs the tests would otherwise decide the outcome.
    // Tests about such copies list their own.
    auto s = FetchSetup::from_environment();
    s.copies.clear();
    return s;
  }

  // Starts a run and waits for it to end.
  bool run(BinaryFetcher& f, bool force) {
    // The call only starts the work, which goes on in the background. True means that the fetcher
    // became idle in time, not that the downloads succeeded.
    f.fetch_binaries(force);
    return f.wait_idle(GENEROUS);
  }

  fs::path bin(std::string_view name) const { return cfg->bin_dir / std::string(name); }
  std::string content(std::string_view name) const { return read_file(bin(name)); }

  // Puts an "old" copy of every file in place.
  void place_all_old() {
    // The size follows from the name: "gammel wimboot" is 7 + 7 = 14 bytes.
    for (const auto& b : BINARIES) write_file(bin(b.name), "gammel " + std::string(b.name));
    for (const auto& f : SB_FILES) write_file(bin(f.name), "gammel " + std::string(f.name));
  }

  // Every regular file below the data directory, relative to it.
  std::set<std::string> files_in_data() const {
    // is_regular_file() follows links, so a link to nothing or to a directory would be missed
    // without the second check.
    std::set<std::string> out;
    for (auto& e : fs::recursive_directory_iterator(data.path()))
      if (e.is_regular_file() || e.is_symlink())
        out.insert(fs::relative(e.path(), data.path()).generic_string());
    return out;
  }
  // Paths in the form files_in_data() gives, so comparing the two finds missing files as well as
  // extra ones, such as leftover .part files.
  static std::set<std::string> all_ten() {
    std::set<std::string> out;
    for (const auto& b : BINARIES) out.insert("bin/" + std::string(b.name));
    for (const auto& f : SB_FILES) out.insert("bin/" + std::string(f.name));
    return out;
  }

  void expect_all_fresh() {
    for (const auto& b : BINARIES) EXPECT_EQ(content(b.name), fresh_body(b.name)) << b.name;
    for (const auto& f : SB_FILES) EXPECT_EQ(content(f.name), member_body(std::string(f.member))) << f.name;
  }

  TempDir data;
  std::unique_ptr<Config> cfg;
  // Id of the last event before the test's own work began.
  int64_t mark = 0;
};

TEST_F(BinariesTest, FetchesEveryFileFromItsHost) {
  // A partial file that an earlier run left behind is simply overwritten.
  write_file(bin("wimboot.part"), "halv");
  BinaryFetcher f(*cfg, setup());
  ASSERT_TRUE(run(f, false));

  expect_all_fresh();
  // Both are written from the one shim member.
  EXPECT_EQ(content("sb/snponly-shim.efi"), content("sb/ipxe-shim.efi"));
  EXPECT_EQ(files_in_data(), all_ten());  // no .part left anywhere

  // The comparison covers the order and any extra line. The archive gets a single line, although
  // several files come from it.
  std::vector<std::string> want_log;
  for (const auto& b : BINARIES) want_log.push_back("hentede " + std::string(b.name));
  want_log.push_back("hentede signeret iPXE + shim til Secure Boot");
  EXPECT_EQ(logged("BIN", mark), want_log);

  // One request per source, in table order, each on its own host's port.
  auto reqs = mirror().requests();
  // The extra request is the archive's, which comes last.
  ASSERT_EQ(reqs.size(), std::size(BINARIES) + 1);
  for (size_t i = 0; i < std::size(BINARIES); ++i) {
    EXPECT_EQ(reqs[i]["path"], BINARIES[i].source.path);
    // The record's "port" is the index of the port in the server's list, not its number, so it
    // compares with host_index().
    EXPECT_EQ(reqs[i]["port"], host_index(BINARIES[i].source.host)) << BINARIES[i].name;
  }
  EXPECT_EQ(reqs.back()["path"], SB_ARCHIVE.path);
  EXPECT_EQ(reqs.back()["port"], host_index(SB_ARCHIVE.host));

  // The state map: ten entries in table order, keys in their order.
  Json state = f.binaries();
  // Both orders compared here depend on Json keeping keys as inserted; a sorted map would put
  // "fallback" first.
  std::vector<std::string> keys;
  for (auto& [k, v] : state.items()) {
    keys.push_back(k);
    std::vector<std::string> fields;
    for (auto& [fk, fv] : v.items()) fields.push_back(fk);
    EXPECT_EQ(fields, (std::vector<std::string>{"present", "size", "job", "fallback"}));
    EXPECT_EQ(v["present"], true) << k;
    EXPECT_EQ(v["size"], fs::file_size(bin(k))) << k;
    EXPECT_TRUE(v["job"].is_null()) << k;
    EXPECT_TRUE(v["fallback"].is_null()) << k;  // downloaded, every one
  }
  std::vector<std::string> want_keys;
  for (const auto& b : BINARIES) want_keys.emplace_back(b.name);
  for (const auto& s : SB_FILES) want_keys.emplace_back(s.name);
  EXPECT_EQ(keys, want_keys);
}

TEST_F(BinariesTest, AllPresentAtStartRequestsNothing) {
  place_all_old();
  BinaryFetcher f(*cfg, setup());
  // Before any run: no job, each file present with its size.
  Json before = f.binaries();
  ASSERT_TRUE(run(f, false));

  EXPECT_TRUE(mirror().requests().empty());
  EXPECT_TRUE(logged("BIN", mark).empty());
  // A file the run had no reason to fetch gets no entry at all. An entry without a value is
  // something else: a job that ended well.
  EXPECT_TRUE(f.bin_jobs().empty());
  Json state = f.binaries();
  EXPECT_EQ(state, before);
  for (auto& [name, v] : state.items()) {
    EXPECT_EQ(v["present"], true) << name;
    EXPECT_EQ(v["size"], ("gammel " + name).size()) << name;
    EXPECT_TRUE(v["job"].is_null()) << name;
  }
}

TEST_F(BinariesTest, NeverFetchedFilesShowNoJobWhetherPresentOrNot) {
  write_file(bin("wimboot"), "gammel");
  BinaryFetcher f(*cfg, setup());
  Json state = f.binaries();
  // The size is that of "gammel", 6 bytes.
  EXPECT_EQ(state["wimboot"],
            (Json{{"present", true}, {"size", 6}, {"job", nullptr}, {"fallback", nullptr}}));
  EXPECT_EQ(state["ipxe.efi"],
            (Json{{"present", false}, {"size", 0}, {"job", nullptr}, {"fallback", nullptr}}));
  // A directory of a boot file's name is not a present file, nor is an
  // empty file (what an empty download once left in place).
  fs::create_directories(bin("undionly.kpxe"));
  // The state is worked out anew on each call, so changes on disk show without a run in between.
  EXPECT_EQ(f.binaries()["undionly.kpxe"]["present"], false);
  write_file(bin("snponly.efi"), "");
  write_file(bin("sb/ipxe.efi"), "");
  for (const char* empty : {"snponly.efi", "sb/ipxe.efi"})
    EXPECT_EQ(f.binaries()[empty],
              (Json{{"present", false}, {"size", 0}, {"job", nullptr}, {"fallback", nullptr}}))
        << empty;
}

// Empty files left in place (by an empty download of an earlier version)
// are fetched again by a run that fetches only what is missing.
TEST_F(BinariesTest, EmptyFilesAreFetchedAgainLikeMissingOnes) {
  place_all_old();
  // One file with a source of its own and one from the archive, so both kinds are covered.
  write_file(bin("wimboot"), "");
  write_file(bin("sb/snponly.efi"), "");
  BinaryFetcher f(*cfg, setup());
  ASSERT_TRUE(run(f, false));

  EXPECT_EQ(content("wimboot"), fresh_body("wimboot"));
  EXPECT_EQ(content("sb/snponly.efi"), member_body(SB_SNPONLY));
  EXPECT_EQ(content("undionly.kpxe"), "gammel undionly.kpxe");
  EXPECT_EQ(content("sb/ipxe.efi"), "gammel sb/ipxe.efi");
  auto reqs = mirror().requests();
  // One download for wimboot and one for the archive, which is needed as soon as a single file
  // from it is missing.
  ASSERT_EQ(reqs.size(), 2u);
  // Index 4 of the table is wimboot. Other tests here use the same index, so a new order of the
  // table has to be followed in all of them.
  EXPECT_EQ(reqs[0]["path"], BINARIES[4].source.path);
  EXPECT_EQ(reqs[1]["path"], SB_ARCHIVE.path);
  for (const char* name : {"wimboot", "sb/snponly.efi"})
    EXPECT_EQ(f.binaries()[name]["present"], true) << name;
}

// The state is polled every few seconds: whether a file is the system's copy
// is read once per version of the two files, not on every poll.
TEST_F(BinariesTest, FallbackComparisonIsKeptUntilAFileChanges) {
  TempDir sys;
  write_file(sys / "undionly.kpxe", "systemets undionly");
  FetchSetup s = setup();
  s.copies = {{"undionly.kpxe", sys / "undionly.kpxe"}};
  write_file(bin("undionly.kpxe"), "systemets undionly");
  BinaryFetcher f(*cfg, s);
  // The path of the copy is shown when both files hold the same bytes.
  EXPECT_EQ(f.binaries()["undionly.kpxe"]["fallback"], (sys / "undionly.kpxe").string());

  // Other bytes of the same size under the same time: no poll reads them.
  auto same_version_other_bytes = [](const fs::path& p, const std::string& bytes) {
    // Read before the write, which sets a new time, and put back after it.
    auto when = fs::last_write_time(p);
    write_file(p, bytes);
    fs::last_write_time(p, when);
  };
  // Only the case changes, so the length stays at 18 bytes. The two files now differ, and the
  // unchanged answer below shows that the earlier comparison was kept.
  same_version_other_bytes(sys / "undionly.kpxe", "SYSTEMETS UNDIONLY");
  EXPECT_EQ(f.binaries()["undionly.kpxe"]["fallback"], (sys / "undionly.kpxe").string());
  same_version_other_bytes(bin("undionly.kpxe"), "SYSTEMETS UNDIONLY");
  EXPECT_EQ(f.binaries()["undionly.kpxe"]["fallback"], (sys / "undionly.kpxe").string());

  // A changed time on either side is a new comparison.
  auto touch = [](const fs::path& p) {
    // Five seconds are well above the resolution of file times, so the change cannot be lost to
    // rounding.
    fs::last_write_time(p, fs::last_write_time(p) + std::chrono::seconds(5));
  };
  touch(bin("undionly.kpxe"));
  EXPECT_EQ(f.binaries()["undionly.kpxe"]["fallback"], (sys / "undionly.kpxe").string()) << "same bytes now";
  // Makes the two files differ again. This alone would go unnoticed; the touch that follows forces
  // the new comparison.
  same_version_other_bytes(sys / "undionly.kpxe", "systemets undionly");
  touch(sys / "undionly.kpxe");
  EXPECT_EQ(f.binaries()["undionly.kpxe"]["fallback"], nullptr);
  // So is a changed size, whatever the time.
  same_version_other_bytes(bin("undionly.kpxe"), "egen");
  EXPECT_EQ(f.binaries()["undionly.kpxe"]["fallback"], nullptr);
  same_version_other_bytes(sys / "undionly.kpxe", "egen");
  EXPECT_EQ(f.binaries()["undionly.kpxe"]["fallback"], (sys / "undionly.kpxe").string());
}

TEST_F(BinariesTest, ForcedRunRefetchesEverything) {
  place_all_old();
  BinaryFetcher f(*cfg, setup());
  ASSERT_TRUE(run(f, true));

  expect_all_fresh();
  for (const auto& b : BINARIES) EXPECT_EQ(mirror().count(b.source.path), 1) << b.name;
  EXPECT_EQ(mirror().count(SB_ARCHIVE.path), 1);  // once for all four files
  auto jobs = f.bin_jobs();
  // A forced run has a job for each file, and an empty value means that it ended without an error.
  EXPECT_EQ(jobs.size(), all_ten().size());
  for (const auto& [name, job] : jobs) EXPECT_FALSE(job.has_value()) << name;
}

TEST_F(BinariesTest, UnforcedRunWritesOnlyMissingSecureBootFiles) {
  place_all_old();
  // The removed shim shares its archive member with snponly-shim.efi, which stays. That shows that
  // a run chooses by file and not by member.
  fs::remove(bin("sb/ipxe-shim.efi"));
  fs::remove(bin("sb/ipxe.efi"));
  BinaryFetcher f(*cfg, setup());
  ASSERT_TRUE(run(f, false));

  auto reqs = mirror().requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0]["path"], SB_ARCHIVE.path);
  EXPECT_EQ(content("sb/ipxe-shim.efi"), member_body(SHIM));
  EXPECT_EQ(content("sb/ipxe.efi"), member_body(SB_IPXE));
  EXPECT_EQ(content("sb/snponly-shim.efi"), "gammel sb/snponly-shim.efi");
  EXPECT_EQ(content("sb/snponly.efi"), "gammel sb/snponly.efi");
  auto jobs = f.bin_jobs();
  // Only the files this run wanted have a job.
  EXPECT_EQ(jobs.size(), 2u);
  EXPECT_TRUE(jobs.contains("sb/ipxe-shim.efi") && jobs.contains("sb/ipxe.efi"));
  EXPECT_EQ(logged("BIN", mark), std::vector<std::string>{"hentede signeret iPXE + shim til Secure Boot"});
}

// One source goes wrong in a forced run; everything else goes on.
TEST_F(BinariesTest, FailingSourceKeepsItsOldFileAndMarksOnlyItsJob) {
  const std::string wimboot_path(BINARIES[4].source.path);
  struct Row {
    const char* label;
    std::string file;
    Json rule;  // on the file's source path; null: its host refuses connections
    // A part of the job's text, enough to tell the causes apart.
    std::string says;
  };
  const std::vector<Row> rows = {
      {"error status", "wimboot", {{"status", 404}}, "serveren svarede med status 404"},
      {"server error", "wimboot", {{"status", 500}}, "serveren svarede med status 500"},
      {"redirect to a missing file", "wimboot", {{"redirect", "/gone"}}, "serveren svarede med status 404"},
      {"redirect without a target", "wimboot", {{"status", 302}}, "serveren svarede med status 302"},
      {"redirect loop", "wimboot", {{"redirect", wimboot_path}}, "for mange omdirigeringer"},
      {"redirect to plain http", "wimboot", {{"redirect", "http://127.0.0.1:1/wimboot"}}, "uden https"},
      {"endless stream",
       "wimboot",
       {{"stream", MAX_BINARY_BYTES + (1 << 20)}},
       "filen er større end " + std::to_string(MAX_BINARY_BYTES) + " bytes"},
      {"no server", "busybox-x86_64", nullptr, "ingen forbindelse til serveren"},
      {"empty answer", "wimboot", {{"stream", 0}}, "serveren sendte en tom fil (https://"},
      {"cut short", "wimboot", {{"cut", 5}}, "serveren afbrød overførslen"},
  };
  // SetUp() runs once per test and not once per row, so each row renews the data directory, the
  // configuration and the server's contents itself.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    TempDir dir;
    cfg = std::make_unique<Config>(dir.path());
    mirror().reset();
    for (const auto& b : BINARIES)
      mirror().serve(host_index(b.source.host), b.source.path, fresh_body(b.name));
    serve_archive(tar_gz(release_entries()));
    place_all_old();
    // The name in the row must occur in BINARIES, because the result of the search is dereferenced
    // unchecked.
    const BootBinary& failing = *std::find_if(std::begin(BINARIES), std::end(BINARIES),
                                              [&](const BootBinary& b) { return b.name == row.file; });
    FetchSetup s = setup();
    if (row.rule.is_null()) {
      // A port with no listener refuses the connection. The whole busybox host is replaced, so
      // this kind of row needs a file that is the only one from that host: all others are expected
      // to arrive.
      s.hosts.busybox = "127.0.0.1:" + std::to_string(testing_support::free_tcp_port());
    } else {
      mirror().rule(std::string(failing.source.path), row.rule);
    }
    // Leaves out the events of the rows before this one.
    int64_t since = last_event_id();
    BinaryFetcher f(*cfg, s);
    ASSERT_TRUE(run(f, true));

    // The old file survives, since a failed download does not touch it.
    EXPECT_EQ(content(row.file), "gammel " + row.file);
    EXPECT_FALSE(fs::exists(bin(row.file + ".part")));
    auto jobs = f.bin_jobs();
    ASSERT_TRUE(jobs[row.file].has_value());
    const std::string& job = *jobs[row.file];
    EXPECT_TRUE(job.starts_with("fejl: ")) << job;
    EXPECT_NE(job.find(row.says), std::string::npos) << job;
    auto lines = logged("BIN", since);
    // "fejl: " is 6 bytes long, so substr(6) leaves the bare cause, which the log line repeats
    // word for word.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "kunne ikke hente " + row.file + ": " + job.substr(6)),
              1);
    EXPECT_EQ(lines.size(), std::size(BINARIES) + 1);  // every other file still says "hentede"
    for (const auto& b : BINARIES) {
      if (b.name == row.file) continue;
      EXPECT_EQ(content(b.name), fresh_body(b.name)) << b.name;
      EXPECT_FALSE(jobs[std::string(b.name)].has_value()) << b.name;
    }
    for (const auto& sb : SB_FILES) EXPECT_EQ(content(sb.name), member_body(std::string(sb.member)));
  }
}

TEST_F(BinariesTest, FollowsRedirectsWithinAndAcrossHosts) {
  // A chain of two on one host, and a hop to another host as release
  // downloads do.
  mirror().rule("/undionly.kpxe", {{"redirect", "/moved/one"}});
  // A target without a host stays on the host that sent the redirect.
  mirror().rule("/moved/one", {{"redirect", "/moved/two"}});
  mirror().serve(0, "/moved/two", "flyttet undionly");
  const std::string wimboot_path(BINARIES[4].source.path);
  mirror().rule(wimboot_path, {{"redirect", "https://" + mirror().host(2) + "/elsewhere/wimboot"}});
  mirror().serve(2, "/elsewhere/wimboot", "wimboot fra et andet sted");
  BinaryFetcher f(*cfg, setup());
  ASSERT_TRUE(run(f, false));

  EXPECT_EQ(content("undionly.kpxe"), "flyttet undionly");
  EXPECT_EQ(content("wimboot"), "wimboot fra et andet sted");
  EXPECT_EQ(mirror().count("/moved/two"), 1);
  EXPECT_EQ(mirror().count("/elsewhere/wimboot"), 1);
  auto jobs = f.bin_jobs();
  EXPECT_FALSE(jobs["undionly.kpxe"].has_value());
  EXPECT_FALSE(jobs["wimboot"].has_value());
}

TEST_F(BinariesTest, RefusesACertificateFromAnotherCa) {
  FetchSetup s = setup();
  // Replaces the CA taken from the environment, so the server's certificate no longer leads to a
  // trusted one.
  s.ca_file = pki().other_ca.string();
  BinaryFetcher f(*cfg, s);
  ASSERT_TRUE(run(f, false));

  // Refused during the handshake: not one request reached the server.
  EXPECT_TRUE(mirror().requests().empty());
  EXPECT_TRUE(files_in_data().empty());
  auto jobs = f.bin_jobs();
  ASSERT_EQ(jobs.size(), all_ten().size());
  for (const auto& [name, job] : jobs) {
    ASSERT_TRUE(job.has_value()) << name;
    EXPECT_TRUE(job->starts_with("fejl: serverens certifikat kunne ikke godkendes")) << *job;
  }
  // The jobs are counted per file but the log lines per source, so the archive adds one line for
  // its four files.
  EXPECT_EQ(logged("BIN", mark).size(), std::size(BINARIES) + 1);
}

// Whatever breaks the Secure Boot step marks every wanted file, logs one
// line and writes none of them.
TEST_F(BinariesTest, SecureBootFailureMarksEveryWantedFileOnce) {
  struct Row {
    const char* label;
    // Called after the intact contents are served and the set-up is built, so it can change either
    // of them.
    std::function<void(Mirror&, FetchSetup&)> arrange;
    std::string says;
  };
  const std::vector<Row> rows = {
      {"archive lacks a member",
       [&](Mirror&, FetchSetup&) { serve_archive(tar_gz(without(release_entries(), SB_IPXE))); },
       "arkivet mangler " + SB_IPXE},
      {"archive not found",
       [](Mirror& m, FetchSetup&) {
         m.rule(std::string(SB_ARCHIVE.path), {{"status", 404}});
       },
       "serveren svarede med status 404"},
      {"HTML instead of the archive",
       [&](Mirror&, FetchSetup&) { serve_archive("<!doctype html><html><body>Log ind</body></html>\n"); },
       "arkivet kan ikke læses"},
      {"archive past its cap",
       [](Mirror& m, FetchSetup& s) {
         // 1 << 20 is 1048576, the number in the expected text. The server sends one byte more,
         // the smallest answer that must be refused.
         s.limits.archive = 1 << 20;
         m.rule(std::string(SB_ARCHIVE.path), {{"stream", (1 << 20) + 1}});
       },
       "filen er større end 1048576 bytes"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    TempDir dir;
    cfg = std::make_unique<Config>(dir.path());
    mirror().reset();
    for (const auto& b : BINARIES)
      mirror().serve(host_index(b.source.host), b.source.path, fresh_body(b.name));
    serve_archive(tar_gz(release_entries()));
    FetchSetup s = setup();
    row.arrange(mirror(), s);
    int64_t since = last_event_id();
    BinaryFetcher f(*cfg, s);
    ASSERT_TRUE(run(f, false));

    auto jobs = f.bin_jobs();
    std::string first;
    for (const auto& sb : SB_FILES) {
      auto& job = jobs[std::string(sb.name)];
      ASSERT_TRUE(job.has_value()) << sb.name;
      EXPECT_TRUE(job->starts_with("fejl: ")) << *job;
      EXPECT_NE(job->find(row.says), std::string::npos) << *job;
      // The first file's text is the measure for the others.
      if (first.empty()) first = *job;
      EXPECT_EQ(*job, first);  // one failure, one text
      EXPECT_FALSE(fs::exists(bin(sb.name))) << sb.name;
    }
    auto lines = logged("BIN", since);
    // The count by prefix rules out a second line with another cause; the exact count after it
    // checks the cause itself.
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& l) {
                              return l.starts_with("kunne ikke hente iPXE til Secure Boot");
                            }),
              1);
    EXPECT_EQ(
        std::count(lines.begin(), lines.end(), "kunne ikke hente iPXE til Secure Boot: " + first.substr(6)),
        1);
    // The archive step failing leaves the separate downloads alone.
    for (const auto& b : BINARIES) EXPECT_EQ(content(b.name), fresh_body(b.name));
  }
}

TEST_F(BinariesTest, HostileMemberNamesWriteNothingOutsideSb) {
  // An absolute name inside the test's own data directory: a file written there would be found by
  // the checks and would do no harm elsewhere.
  const fs::path outside = data.path() / "udenfor" / "ond";
  std::vector<TarEntry> entries = {
      file(outside.string(), "absolut"),
      file("../ond", "op et trin"),
      file("../../ond", "op to trin"),
      file("ipxeboot/x86_64-sb/../../../ond", "op gennem arkivet"),
      file("./" + SB_IPXE, "ikke det rigtige navn"),
      link_to(SHIM, "/etc/passwd"),
      file("sb/ipxe.efi", "fast navn, forkert indhold"),
  };
  // The real members come last, so the reader has to get past the misleading ones, among them a
  // link under the shim's exact name.
  for (auto& e : release_entries()) entries.push_back(e);
  std::string body = tar_gz(entries);
  auto names = names_in(body);
  // Without this check the test would pass for the wrong reason if the writer had altered the
  // names.
  ASSERT_EQ(names.front(), outside.string());  // the fixture kept the absolute name
  ASSERT_NE(std::find(names.begin(), names.end(), "../../ond"), names.end());
  serve_archive(body);
  BinaryFetcher f(*cfg, setup());
  ASSERT_TRUE(run(f, false));

  EXPECT_EQ(files_in_data(), all_ten());
  EXPECT_FALSE(fs::exists(outside.parent_path()));
  // Taken from the bin directory, "../ond" would land in the data directory, where files_in_data()
  // sees it, and "../../ond" beside it, which is checked here.
  EXPECT_FALSE(fs::exists(data.path().parent_path() / "ond"));
  for (const auto& sb : SB_FILES) {
    EXPECT_FALSE(fs::is_symlink(bin(sb.name))) << sb.name;
    EXPECT_EQ(content(sb.name), member_body(std::string(sb.member))) << sb.name;
  }
}

TEST_F(BinariesTest, RunsStartedTogetherNeverOverlap) {
  TempDir gates;
  const fs::path gate = gates / "gate";
  // The server holds its answer to this path until the gate file exists.
  mirror().rule("/undionly.kpxe", {{"gate", gate.string()}});
  BinaryFetcher f(*cfg, setup());
  f.fetch_binaries(true);
  // The first run is held in its first download while three more are
  // asked for, one of them from another thread.
  ASSERT_TRUE(eventually([&] { return mirror().count("/undionly.kpxe") == 1; }));
  // Forced and unforced requests are mixed on purpose. The files are all in place after the first
  // run, so a second fetch of every source shows that the merged run was a forced one.
  std::thread other([&] { f.fetch_binaries(true); });
  f.fetch_binaries(false);
  f.fetch_binaries(true);
  // All three calls have returned before the gate opens, so they were made while the first run was
  // still held, and none of them waited for it.
  other.join();
  write_file(gate, "");
  ASSERT_TRUE(f.wait_idle(GENEROUS));

  // Never two requests at once, and the three asked during the first run
  // became one run after it: every source exactly twice.
  for (const auto& r : mirror().requests()) EXPECT_EQ(r["in_flight"], 1) << r.dump();
  for (const auto& b : BINARIES) EXPECT_EQ(mirror().count(b.source.path), 2) << b.name;
  EXPECT_EQ(mirror().count(SB_ARCHIVE.path), 2);
  expect_all_fresh();
  EXPECT_EQ(files_in_data(), all_ten());
}

TEST_F(BinariesTest, DestroyingTheFetcherStopsARunningDownload) {
  TempDir gates;
  const fs::path gate = gates / "gate";
  mirror().rule("/undionly.kpxe", {{"gate", gate.string()}});
  auto f = std::make_unique<BinaryFetcher>(*cfg, setup());
  f->fetch_binaries(false);
  ASSERT_TRUE(eventually([&] { return mirror().count("/undionly.kpxe") == 1; }));
  // Done on another thread, so that a destructor that hangs can be given a time limit.
  auto gone = std::async(std::launch::async, [&] { f.reset(); });
  bool stopped = gone.wait_for(GENEROUS) == std::future_status::ready;
  // Has to come before the ASSERT: leaving the test destroys the future, which waits for its
  // thread, and a held request could then block it for good.
  write_file(gate, "");  // lets the mirror's request end either way
  ASSERT_TRUE(stopped);

  // Being stopped is not reported as a failed download.
  EXPECT_TRUE(logged("BIN", mark).empty());
  EXPECT_FALSE(fs::exists(bin("undionly.kpxe.part")));
  EXPECT_EQ(mirror().requests().size(), 1u);  // nothing after the stop
}

TEST_F(BinariesTest, MissingFilesAreSeededFromTheSystemsCopy) {
  TempDir sys;
  write_file(sys / "undionly.kpxe", "systemets undionly");
  write_file(sys / "snponly.efi", "systemets snponly");
  write_file(sys / "ipxe.efi", "systemets ipxe");
  write_file(sys / "tom", "");
  // An empty file in place counts as missing.
  write_file(bin("snponly.efi"), "");
  FetchSetup s = setup();
  // One name may be listed several times. The entries are tried in order, and the first copy that
  // exists and is not empty is used: here the third one for undionly.kpxe.
  s.copies = {
      {"undionly.kpxe", sys / "findes-ikke"},
      {"undionly.kpxe", sys / "tom"},  // no copy to seed from either
      {"undionly.kpxe", sys / "undionly.kpxe"},
      {"snponly.efi", sys / "snponly.efi"},
      {"ipxe.efi", sys / "ipxe.efi"},
  };
  // Two of the three downloads with a copy fail, and ipxe.efi works, so its copy must stay unused.
  mirror().rule("/undionly.kpxe", {{"status", 404}});
  mirror().rule("/x86_64-efi/snponly.efi", {{"status", 503}});
  BinaryFetcher f(*cfg, s);
  ASSERT_TRUE(run(f, false));

  EXPECT_EQ(content("undionly.kpxe"), "systemets undionly");
  EXPECT_EQ(content("snponly.efi"), "systemets snponly");
  EXPECT_EQ(content("ipxe.efi"), fresh_body("ipxe.efi"));  // the download worked: no copy
  Json state = f.binaries();
  EXPECT_EQ(state["undionly.kpxe"]["present"], true);
  // The failure stays visible in the job although a usable file is now in place.
  EXPECT_EQ(state["undionly.kpxe"]["job"],
            "fejl: serveren svarede med status 404 (https://" + mirror().host(0) + "/undionly.kpxe)");
  EXPECT_TRUE(
      state["snponly.efi"]["job"].get<std::string>().starts_with("fejl: serveren svarede med status 503"));
  auto lines = logged("BIN", mark);
  auto seeded = [&](const std::string& name, const fs::path& from) {
    return std::count(lines.begin(), lines.end(), "bruger systemets kopi af " + name + ": " + from.string());
  };
  EXPECT_EQ(seeded("undionly.kpxe", sys / "undionly.kpxe"), 1);
  EXPECT_EQ(seeded("snponly.efi", sys / "snponly.efi"), 1);
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.starts_with("bruger systemets kopi"); }),
            2);
  EXPECT_EQ(files_in_data(), all_ten());
  // The copies are shown as such; a download is none.
  EXPECT_EQ(state["undionly.kpxe"]["fallback"], (sys / "undionly.kpxe").string());
  EXPECT_EQ(state["snponly.efi"]["fallback"], (sys / "snponly.efi").string());
  for (const char* downloaded : {"ipxe.efi", "wimboot", "sb/ipxe.efi"})
    EXPECT_EQ(state[downloaded]["fallback"], nullptr) << downloaded;

  // Once the downloads work, the next run (the next start's, unforced)
  // replaces the copies and fetches nothing else.
  mirror().reset();
  for (const auto& b : BINARIES) mirror().serve(host_index(b.source.host), b.source.path, fresh_body(b.name));
  serve_archive(tar_gz(release_entries()));
  int64_t since = last_event_id();
  ASSERT_TRUE(run(f, false));
  expect_all_fresh();
  // One each for undionly.kpxe and snponly.efi. An unforced run counts a file equal to the
  // system's copy as still to be fetched and leaves the real downloads alone.
  EXPECT_EQ(mirror().requests().size(), 2u);
  EXPECT_FALSE(f.bin_jobs()["undionly.kpxe"].has_value());
  for (const auto& l : logged("BIN", since)) EXPECT_FALSE(l.starts_with("bruger systemets kopi")) << l;
  state = f.binaries();
  for (const char* name : {"undionly.kpxe", "snponly.efi"})
    EXPECT_EQ(state[name]["fallback"], nullptr) << name;

  // A file the administrator placed by hand is no copy, even beside one.
  write_file(bin("undionly.kpxe"), "egen undionly");
  // The server now has nothing to offer, so the file could not be replaced; the empty request list
  // below shows that this was not even tried.
  mirror().reset();
  ASSERT_TRUE(run(f, false));
  EXPECT_EQ(content("undionly.kpxe"), "egen undionly");
  EXPECT_TRUE(mirror().requests().empty());
}

// ---- The archive reader alone -----------------------------------------------

struct MembersRow {
  const char* label;
  // A function, so that the archive is built under the row's SCOPED_TRACE and a failed check
  // inside it names the row.
  std::function<std::string()> body;
  FetchLimits limits;
  std::string fails_with;  // empty: succeeds with the release's members
};

TEST(ReadMembers, HostileAndBrokenArchives) {
  const std::set<std::string> wanted = {SHIM, SB_SNPONLY, SB_IPXE};
  FetchLimits small_unpacked;
  // 8 << 20 is 8388608, the number in the expected texts. Both fillers below unpack to at least 16
  // MiB, twice as much.
  small_unpacked.unpacked = 8 << 20;
  const std::vector<MembersRow> rows = {
      {"the release", [] { return tar_gz(release_entries()); }, {}, ""},
      {"first of two copies counts",
       [] {
         // The later copy has another body, so taking it would show in the comparison.
         auto e = release_entries();
         e.push_back(file(SB_IPXE, "senere kopi"));
         return tar_gz(e);
       },
       {},
       ""},
      {"HTML instead of an archive",
       [] { return std::string("<html><body>Log ind</body></html>"); },
       {},
       "arkivet kan ikke læses"},
      {"empty body", [] { return std::string(); }, {}, "arkivet kan ikke læses"},
      {"cut short",
       [] {
         // Past the gzip header, before the first wanted member ends.
         return tar_gz(release_entries()).substr(0, 40);
       },
       {},
       "arkivet kan ikke læses"},
      {"names only match exactly",
       [] {
         // Each added name would match after some tidying of the path or after ignoring case, so
         // the member must still be reported as missing.
         auto e = without(release_entries(), SB_IPXE);
         for (const char* n : {"./ipxeboot/x86_64-sb/ipxe.efi", "/ipxeboot/x86_64-sb/ipxe.efi",
                               "IPXEBOOT/x86_64-sb/ipxe.efi", "ipxeboot//x86_64-sb/ipxe.efi"})
           e.push_back(file(n, "næsten"));
         return tar_gz(e);
       },
       {},
       "arkivet mangler " + SB_IPXE},
      {"symbolic link under a wanted name",
       [] {
         auto e = without(release_entries(), SB_IPXE);
         e.push_back(link_to(SB_IPXE, "/etc/passwd"));
         return tar_gz(e);
       },
       {},
       "arkivet mangler " + SB_IPXE},
      {"directory under a wanted name",
       [] {
         auto e = without(release_entries(), SB_IPXE);
         e.push_back(folder(SB_IPXE));
         return tar_gz(e);
       },
       {},
       "arkivet mangler " + SB_IPXE},
      {"wanted member past its cap",
       [] {
         auto e = release_entries();
         // One byte past the cap, and placed before the intact member of the same name: the reader
         // must fail here and not go on to the good copy.
         e.insert(e.begin(), zeros(SB_IPXE, MAX_MEMBER_BYTES + 1));
         return tar_gz(e);
       },
       {},
       "arkivets " + SB_IPXE + " er større end " + std::to_string(MAX_MEMBER_BYTES) + " bytes"},
      // A bomb in a member nobody wants: the budget is lowered so the bomb
      // stays small; the real budget works the same way.
      {"gzip bomb",
       [] {
         auto e = release_entries();
         // Placed first, so the filler has to be passed before any wanted member is found.
         e.insert(e.begin(), zeros("ipxeboot/fyld", uint64_t(16) << 20));
         return tar_gz(e);
       },
       small_unpacked, "arkivet fylder udpakket mere end 8388608 bytes"},
      // The zeros of a hole are made up by the reader, not inflated: a few
      // hundred bytes of archive can stand for a petabyte of them.
      {"sparse member nobody wants",
       [] {
         auto e = release_entries();
         e.insert(e.begin(), sparse("ipxeboot/hul", uint64_t(16) << 20, "ende"));
         std::string body = tar_gz(e);
         EXPECT_TRUE(holds_sparse(body, "ipxeboot/hul"));  // not written out in full
         return body;
       },
       small_unpacked, "arkivet fylder udpakket mere end 8388608 bytes"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    std::string body = row.body();
    if (row.fails_with.empty()) {
      auto got = _read_members(body, wanted, row.limits);
      std::map<std::string, std::string> want;
      // The whole map is compared, so members that were not asked for must be absent from the
      // result.
      for (const auto& w : wanted) want[w] = member_body(w);
      EXPECT_EQ(got, want);
    } else {
      try {
        _read_members(body, wanted, row.limits);
        // Reached when nothing was thrown. An exception of another type is not caught below, and
        // the test framework reports it as a failure.
        ADD_FAILURE() << "no failure";
      } catch (const Error& e) {
        EXPECT_NE(std::string(e.what()).find(row.fails_with), std::string::npos) << e.what();
      }
    }
  }
}

// ---- Hosts from the environment ---------------------------------------------

TEST(DownloadHosts, EnvironmentOverridesTheBuildSetting) {
  const char* saved = std::getenv("VARDEEN_CODE_HOST");
  // Copied at once, because changing the environment may invalidate the pointer from getenv.
  // `saved` is used afterwards only to tell unset from set.
  std::string restore = saved ? saved : "";
  struct Row {
    const char* value;  // nullptr: unset
    std::string host;
  };
  const std::string built_in = DownloadHosts::built_in().code;
  // An empty variable counts as unset and does not lead to an address without a host.
  const std::vector<Row> rows = {
      {nullptr, built_in},
      {"", built_in},
      {"127.0.0.1:8443", "127.0.0.1:8443"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.value ? row.value : "(unset)");
    if (row.value)
      setenv("VARDEEN_CODE_HOST", row.value, 1);
    else
      unsetenv("VARDEEN_CODE_HOST");
    DownloadHosts h = DownloadHosts::from_environment();
    EXPECT_EQ(h.code, row.host);
    // Nothing is put between host and path, because the path brings its own leading slash.
    EXPECT_EQ(h.url(SB_ARCHIVE), "https://" + row.host + std::string(SB_ARCHIVE.path));
  }
  // The tests against the server set this variable once per process, so a value left over from
  // here would send their downloads elsewhere.
  if (saved)
    setenv("VARDEEN_CODE_HOST", restore.c_str(), 1);
  else
    unsetenv("VARDEEN_CODE_HOST");
}

}  // namespace
