#include "share.h"

#include <algorithm>
#include <boost/asio/ip/host_name.hpp>
#include <cstdlib>
#include <stdexcept>

#include "log.h"
#include "platform/random.h"
#include "text.h"

namespace vardeen {

namespace {

const std::string CANNOT = "kunne ikke oprette delingen – ";
const std::string FAILED = CANNOT + "kør Vardeen som administrator. ";

std::string _last_line(std::string_view output) {
  size_t cut = output.find_last_of("\r\n");
  return std::string(strip_space(cut == std::string_view::npos ? output : output.substr(cut + 1)));
}

// Standard output, then standard error, each decoded on its own; a line
// end is put between them when the first lacks one, so that the last
// line of a failure is the error's own.
std::string _output_of(const ProcessResult& r) {
  std::string out = utf8_replace(r.out);
  std::string err = utf8_replace(r.err);
  if (!out.empty() && !err.empty() && out.back() != '\n' && out.back() != '\r') out += '\n';
  return std::string(strip_space(out + err));
}

bool _needs_share(const Json& profile) {
  if (!profile.is_object()) return false;
  auto os = profile.find("os");
  if (os == profile.end() || !os->is_string()) return false;
  const auto& kind = os->get_ref<const std::string&>();
  return std::find(SMB_KINDS.begin(), SMB_KINDS.end(), kind) != SMB_KINDS.end();
}

std::string _utf8(const std::filesystem::path& p) {
  std::u8string s = p.u8string();
  return std::string(s.begin(), s.end());
}

void _log_quietly(const std::string& status) {
  try {
    log("SMB", status);
  } catch (const std::exception&) {
    // A log file that cannot be written must not turn a finished
    // preparation into a failure; the status still says what happened.
  }
}

}  // namespace

std::string share_password(std::string_view random) {
  if (random.size() != PASSWORD_RANDOM_BYTES)
    throw std::invalid_argument("share_password: wrong number of bytes");
  static constexpr char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  // A multiple of three bytes: whole groups, no padding.
  for (size_t i = 0; i < random.size(); i += 3) {
    uint32_t group = uint32_t(uint8_t(random[i])) << 16 | uint32_t(uint8_t(random[i + 1])) << 8 |
                     uint32_t(uint8_t(random[i + 2]));
    for (int shift = 18; shift >= 0; shift -= 6) out += ALPHABET[(group >> shift) & 0x3F];
  }
  out += PASSWORD_SUFFIX;
  return out;
}

std::string new_share_password() { return share_password(random_bytes(PASSWORD_RANDOM_BYTES)); }

std::string ShareSystem::computer_name() {
#ifdef _WIN32
  // The NetBIOS name, which is what "{computer}\{account}" logons name.
  if (const char* name = std::getenv("COMPUTERNAME"); name && *name) return name;
#endif
  boost::system::error_code ec;
  std::string name = boost::asio::ip::host_name(ec);
  return ec || name.empty() ? "localhost" : name;
}

WindowsShare::WindowsShare(Config& cfg, Library& lib, ShareSystem system)
    : cfg_(cfg), lib_(lib), system_(std::move(system)) {}

Credentials WindowsShare::smb_credentials() const {
  if (!cfg_.get_text(key::SMB_HOST).empty() || !cfg_.get_text(key::SMB_USER).empty())
    return {cfg_.get_text(key::SMB_USER), cfg_.get_text(key::SMB_PASSWORD)};
  return {cfg_.get_text(key::SMB_AUTO_USER), cfg_.get_text(key::SMB_AUTO_PASSWORD)};
}

ShareResult WindowsShare::ensure_share(bool force) {
  std::lock_guard lock(share_mu_);
  try {
    return _ensure(force);
  } catch (const std::exception& e) {
    // A password or an account that cannot be saved, no random bytes: the
    // preparation failed like a script that failed, with this reason.
    std::string status = FAILED + _last_line(e.what());
    _set_status(status);
    _log_quietly(status);
    return {false, status};
  }
}

ShareResult WindowsShare::_ensure(bool force) {
  if (ok_ && !force) return {true, share_status()};
  // Taken before any setting is read.
  const uint64_t cleared = cleared_;
  std::string share = cfg_.get_text(key::SMB_SHARE);
  if (share.empty()) share = DEFAULT_SHARE;

  if (std::string host = cfg_.get_text(key::SMB_HOST); !host.empty()) {
    std::string status = "bruger ekstern deling \\\\" + host + "\\" + share;
    _set_status(status);
    return {true, status};
  }
  if (!system_.windows) {
    std::string status = "opret delingen manuelt i Samba: [" + share + "] path = " + _utf8(cfg_.images_dir) +
                         ", read only = yes, og angiv bruger/adgangskode under Avanceret";
    _set_status(status);
    return {false, status};
  }
  ShareResult result = _prepare(share, cleared);
  _set_status(result.status);
  _log_quietly(result.status);
  return result;
}

ShareResult WindowsShare::_prepare(const std::string& share, uint64_t cleared) {
  // The start script logs on with `smb_user` when it is set, so that is
  // the account that needs the rights.
  const std::string configured = cfg_.get_text(key::SMB_USER);
  const ShareAccount kind = configured.empty() ? ShareAccount::automatic : ShareAccount::configured;
  std::string password;
  if (kind == ShareAccount::automatic) {
    password = cfg_.get_text(key::SMB_AUTO_PASSWORD);
    if (password.empty()) {
      password = new_share_password();
      cfg_.update(Json{{key::SMB_AUTO_PASSWORD, password}});
    }
  }
  const std::string account = kind == ShareAccount::automatic ? std::string(AUTO_USER) : configured;

  const ProcessResult r = system_.run(share_invocation(account, share, cfg_.images_dir, password, kind));
  std::string output;
  bool succeeded = false;
  switch (r.end) {
    case ProcessResult::End::exited:
      output = _output_of(r);
      succeeded = r.status == 0;
      break;
    case ProcessResult::End::timed_out:
      output = "PowerShell blev stoppet efter " + std::to_string(SHARE_TIME_LIMIT.count()) +
               " sekunder uden at være færdig";
      break;
    case ProcessResult::End::not_started:
      output = "PowerShell kunne ikke startes: " + std::string(strip_space(utf8_replace(r.error)));
      break;
  }
  if (kind == ShareAccount::configured && r.end == ProcessResult::End::exited &&
      r.status == SHARE_NO_ACCOUNT_STATUS)
    return {false, CANNOT + "kontoen " + account +
                       " kan ikke findes på denne computer eller i dens domæne. Opret den, eller tøm feltet "
                       "Bruger under Avanceret for at bruge den automatiske bruger"};
  if (!succeeded) return {false, FAILED + _last_line(output)};

  const std::string host = system_.host_name();
  if (kind == ShareAccount::automatic) cfg_.update(Json{{key::SMB_AUTO_USER, host + "\\" + account}});
  ok_ = true;
  // Settings changed while it ran: the share of the new settings is still
  // to be made. Checked after the store, so that a clear_share_ok between
  // the two is not lost either.
  if (cleared_ != cleared) ok_ = false;
  std::string status =
      "klar: \\\\" + host + "\\" + share +
      (kind == ShareAccount::automatic
           ? " (automatisk bruger " + account + ")"
           : " (bruger " + account + " har læseadgang; kontoen og dens adgangskode styrer du selv)");
  if (!output.empty()) status += " – " + output;
  return {true, status};
}

void WindowsShare::prepare_windows() {
  try {
    for (const auto& name : lib_.names()) {
      std::optional<Json> profile;
      try {
        profile = lib_.profile(name);
      } catch (const std::exception&) {
        continue;  // removed or unreadable meanwhile: it has no profile
      }
      if (profile && _needs_share(*profile)) {
        ensure_share(false);
        return;
      }
    }
  } catch (const std::exception&) {
    // The images cannot be listed; the next trigger looks again.
  }
}

std::string WindowsShare::share_status() const {
  std::lock_guard lock(status_mu_);
  return status_;
}

void WindowsShare::_set_status(const std::string& status) {
  std::lock_guard lock(status_mu_);
  status_ = status;
}

}  // namespace vardeen
