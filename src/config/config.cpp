/*
 * Builds one checked Config from the process environment and prepares the folders it points to.
 * Load() fills the fields through Raw, env, intEnv and boolEnv, then settles the edition, then
 * applies the rules that depend on it. The disk is changed only after those checks, so a refused
 * configuration creates no folders. Ports, proxy hops and paths are worked out from the fields at
 * each call and not stored.
 */
#include "config/config.h"

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "base/text.h"

namespace corv::config {

namespace fs = std::filesystem;

const char* EditionName(Edition e) { return e == Edition::Saas ? "saas" : "offline"; }

bool Config::TLSOff() const { return text::EqualFoldASCII(tls_addr, "off"); }

int Config::TLSPort() const { return saas() || TLSOff() ? 0 : PortOf(tls_addr); }

int Config::ProxyHops() const {
  // Zero counts as set: an explicit 0 has to override the hosted default of 1, and only the
  // negative marker falls through.
  if (trusted_proxy_hops >= 0) return trusted_proxy_hops;
  return saas() ? 1 : 0;
}

int PortOf(const std::string& addr) {
  // The last colon is the one before the port, so "[::1]:8443" gives 8443 although the host has
  // colons too.
  size_t colon = addr.rfind(':');
  if (colon == std::string::npos) return 0;
  std::string port = addr.substr(colon + 1);
  // At most five digits reach std::stoi, so it cannot throw for overflow; "99999" passes here and
  // the range test below turns it into 0.
  if (port.empty() || port.size() > 5 || !text::IsDigits(port)) return 0;
  int n = std::stoi(port);
  return n <= 65535 ? n : 0;
}

static std::string JoinPath(const std::string& dir, const char* name) {
  return (fs::path(dir) / name).string();
}
std::string Config::DBPath() const { return JoinPath(data_dir, "corvantile.db"); }
std::string Config::TLSDir() const { return JoinPath(data_dir, "tls"); }
std::string Config::BrandingDir() const { return JoinPath(data_dir, "branding"); }
std::string Config::LabReportsDir() const { return JoinPath(data_dir, "lab-reports"); }
std::string Config::RegistersDir() const { return JoinPath(data_dir, "registers"); }

static std::string Raw(const char* name) {
  // getenv gives null for an unset name, and a std::string must not be built from null. Unset and
  // empty therefore look the same to callers.
  const char* v = std::getenv(name);
  return v ? v : "";
}

std::string env(const char* name, const std::string& fallback) {
  std::string v = text::TrimSpace(Raw(name));
  return v.empty() ? fallback : v;
}

int64_t intEnv(const char* name, int64_t fallback) {
  std::string v = text::TrimSpace(Raw(name));
  if (v.empty()) return fallback;
  std::string_view s = v;
  // std::from_chars accepts a minus but no plus, so the plus is removed by hand.
  if (s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return fallback;
  int64_t n = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), n, 10);
  // The whole text must be consumed: "25x" stops at the x and gives the fallback, as do 0,
  // negative numbers and values too large for int64_t. The caller is not told.
  if (r.ec != std::errc() || r.ptr != s.data() + s.size() || n <= 0) return fallback;
  return n;
}

bool boolEnv(const char* name, bool fallback) {
  std::string v = text::TrimSpace(Raw(name));
  if (v == "1" || v == "t" || v == "T" || v == "TRUE" || v == "true" || v == "True") return true;
  if (v == "0" || v == "f" || v == "F" || v == "FALSE" || v == "false" || v == "False") return false;
  return fallback;
}

bool InCheckout() {
  std::error_code ec;
  // With an error_code, exists() answers false instead of throwing when the folder cannot be
  // examined.
  return fs::exists("CMakeLists.txt", ec);
}

std::string DefaultDataDirFor(const DataDirPlaces& p) {
  if (p.in_checkout) return "data";
  if (p.windows) {
    if (p.appdata.empty()) return "data";
    // Joined by hand: the rule is the same wherever it is built.
    std::string base = p.appdata;
    if (base.back() != '\\' && base.back() != '/') base += '\\';
    return base + "Corvantile";
  }
  std::string base = p.xdg_config_home;
  if (base.empty() || !fs::path(base).is_absolute()) {
    if (p.home.empty()) return "data";
    base = (fs::path(p.home) / ".config").string();
  }
  return (fs::path(base) / "Corvantile").string();
}

std::string defaultDataDir() {
  DataDirPlaces p;
  p.in_checkout = InCheckout();
#ifdef _WIN32
  // The platform is handed over as data, so DefaultDataDirFor's Windows rule can be run on any
  // build.
  p.windows = true;
#endif
  p.appdata = Raw("APPDATA");
  p.xdg_config_home = Raw("XDG_CONFIG_HOME");
  p.home = Raw("HOME");
  return DefaultDataDirFor(p);
}

Result<Config> Load() {
  Config c;
  std::string edition = env("CORVANTILE_EDITION", "offline");
  c.smtp_host = env("CORVANTILE_SMTP_HOST", "");
  c.smtp_port = intEnv("CORVANTILE_SMTP_PORT", 587);
  c.smtp_username = env("CORVANTILE_SMTP_USERNAME", "");
  // Read untrimmed, because blanks at either end may belong to the password.
  c.smtp_password = Raw("CORVANTILE_SMTP_PASSWORD");
  c.smtp_from = env("CORVANTILE_SMTP_FROM", "");
  c.smtp_from_name = env("CORVANTILE_SMTP_FROM_NAME", "Corvantile");
  c.whatsapp_api_base = env("CORVANTILE_WHATSAPP_API", "");
  c.checkin_url = env("CORVANTILE_CHECKIN_URL", "");
  c.checkin_website = env("CORVANTILE_CHECKIN_WEBSITE", "");
  c.addr = env("CORVANTILE_ADDR", "0.0.0.0:8080");
  c.tls_addr = env("CORVANTILE_TLS_ADDR", "0.0.0.0:8443");
  std::string data_dir = env("CORVANTILE_DATA_DIR", defaultDataDir());
  c.database_url = env("CORVANTILE_DATABASE_URL", "");
  c.public_host = text::ToLower(env("CORVANTILE_PUBLIC_HOST", ""));
  // Commas split first, then spaces, and empty pieces are dropped: "Clinic.local, pc1" gives
  // "clinic.local" and "pc1".
  for (const std::string& part : text::Split(text::ToLower(env("CORVANTILE_ALLOWED_HOSTS", "")), ",")) {
    for (const std::string& name : text::Split(part, " ")) {
      if (std::string n = text::TrimSpace(name); !n.empty()) c.allowed_hosts.push_back(n);
    }
  }
  c.migration_database_url = env("CORVANTILE_MIGRATION_DATABASE_URL", "");
  c.db_max_conns = intEnv("CORVANTILE_DB_MAX_CONNS", 25);
  c.web_dir = env("CORVANTILE_WEB_DIR", "");
  c.dev_mode = boolEnv("CORVANTILE_DEV", false);
  // Only lower-case "off" stops the limiting; any other value, "OFF" included, leaves it on.
  c.rate_limit_off = env("CORVANTILE_RATE_LIMIT", "on") == "off";
  c.shutdown_timeout = std::chrono::seconds(15);
  // Unlike the intEnv settings, a bad value here stops the start. "2" is taken; "9", "+1" and "2x"
  // are refused, and so is "-1", which keeps the unset marker out of reach.
  if (std::string hops = env("CORVANTILE_TRUSTED_PROXIES", ""); !hops.empty()) {
    int n = -1;
    auto r = std::from_chars(hops.data(), hops.data() + hops.size(), n, 10);
    if (r.ec != std::errc() || r.ptr != hops.data() + hops.size() || n < 0 || n > kMaxProxyHops) {
      return Error::New("CORVANTILE_TRUSTED_PROXIES must be a number of proxies from 0 to " +
                        std::to_string(kMaxProxyHops) + ", not " + text::Quote(hops));
    }
    c.trusted_proxy_hops = n;
  }

  if (edition == "offline") {
    c.edition = Edition::Offline;
  } else if (edition == "saas") {
    c.edition = Edition::Saas;
  } else {
    return Error::New("unknown edition " + text::Quote(edition) + ": use " + text::Quote("offline") +
                      " or " + text::Quote("saas"));
  }
  if (c.saas() && c.database_url.empty()) {
    return Error::New("the saas edition needs CORVANTILE_DATABASE_URL");
  }
  if (c.saas() && c.rate_limit_off) {
    return Error::New(
        "CORVANTILE_RATE_LIMIT=off is refused by the saas edition: the per-address limit is what makes "
        "the account lockout mean anything");
  }

  std::error_code ec;
  // Resolved against the working folder now, so a later change of that folder does not move the
  // data: "data" in /srv/app becomes /srv/app/data.
  fs::path abs = fs::absolute(data_dir, ec);
  if (ec) {
    return Error::Wrapped("resolving data directory " + text::Quote(data_dir) + ": " + ec.message(),
                          Error::New(ec.message()));
  }
  c.data_dir = abs.lexically_normal().string();
  // lexically_normal keeps a trailing slash, so "/srv/data/" is cut to "/srv/data"; the size test
  // spares the root "/".
  if (c.data_dir.size() > 1 && c.data_dir.back() == '/') c.data_dir.pop_back();

  // data_dir must come first. Were a subfolder first, create_directories would make data_dir along
  // the way, and its own turn would find it existing and skip its permissions.
  for (const std::string& dir : {c.data_dir, c.LabReportsDir(), c.BrandingDir(), c.TLSDir()}) {
    std::error_code mk;
    // Asked before creation, since afterwards the answer would always be yes. A folder that was
    // already there keeps the permissions its owner gave it.
    bool existed = fs::exists(dir, mk);
    fs::create_directories(dir, mk);
    if (mk || !fs::is_directory(dir)) {
      std::string why = mk ? mk.message() : "not a directory";
      return Error::Wrapped("creating " + dir + ": " + why, Error::New(why));
    }
    if (!existed) fs::permissions(dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                             fs::perms::others_read | fs::perms::others_exec,
                    fs::perm_options::replace, mk);
  }
  return c;
}

}  // namespace corv::config
