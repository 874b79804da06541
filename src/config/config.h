// The program's settings from CORVANTILE_ environment variables.
//
// Load() reads them once at start into a Config that is copied by value and
// never changes. It checks the combination of values and creates the data
// folder with its "lab-reports", "branding" and "tls" subfolders. Settings
// the owner changes at run time live in the settings table, not here.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "base/error.h"

namespace corv::config {

// "offline": the clinic edition (one clinic, SQLite). "saas": the hosted
// edition (many clinics, PostgreSQL).
enum class Edition { Offline, Saas };
const char* EditionName(Edition e);

struct Config {
  Edition edition = Edition::Offline;
  std::string addr;                    // plain HTTP host:port
  std::string data_dir;                // absolute after Load
  std::string database_url;            // hosted: the application role
  std::string migration_database_url;  // hosted: empty means database_url
  std::string tls_addr;                // "off" in any case: no HTTPS
  std::string public_host;             // lower case
  // Names besides its addresses that the clinic edition answers to
  // (CORVANTILE_ALLOWED_HOSTS, separated by commas or spaces; lower case).
  std::vector<std::string> allowed_hosts;
  int64_t db_max_conns = 25;
  std::string web_dir;
  bool rate_limit_off = false;
  // How many reverse proxies in front of the server append to
  // X-Forwarded-For (CORVANTILE_TRUSTED_PROXIES, 0 to kMaxProxyHops); -1
  // takes the edition's default (ProxyHops).
  int trusted_proxy_hops = -1;
  std::string smtp_host;
  int64_t smtp_port = 587;
  std::string smtp_username;
  std::string smtp_password;  // never logged
  std::string smtp_from;
  std::string smtp_from_name;
  std::string whatsapp_api_base;
  std::string checkin_url;
  std::string checkin_website;
  std::chrono::seconds shutdown_timeout{15};
  bool dev_mode = false;

  bool saas() const { return edition == Edition::Saas; }
  // The trusted proxy hops in force: trusted_proxy_hops when set, else 1 in
  // the hosted edition (its own reverse proxy) and 0 in the clinic edition
  // (browsers connect directly; X-Forwarded-For is ignored).
  int ProxyHops() const;
  // True when the HTTPS listener is switched off ("off" in any letter case).
  bool TLSOff() const;
  // The port the HTTPS listener takes from tls_addr; 0 when there is no
  // listener (switched off, or the hosted edition) or no port can be read.
  int TLSPort() const;

  std::string DBPath() const;         // data_dir/corvantile.db
  std::string TLSDir() const;         // data_dir/tls
  std::string BrandingDir() const;    // data_dir/branding
  std::string LabReportsDir() const;  // data_dir/lab-reports
  std::string RegistersDir() const;   // data_dir/registers
};

inline constexpr int kMaxProxyHops = 8;

// The port of a host:port text; 0 when it has none that can be read.
int PortOf(const std::string& addr);

// Reads, checks and prepares. On failure the record is not returned and
// nothing is created after the failing step.
Result<Config> Load();

// The variable's value trimmed; fallback when that is empty.
std::string env(const char* name, const std::string& fallback);
// A positive base-10 integer (optional sign); fallback otherwise.
int64_t intEnv(const char* name, int64_t fallback);
// Go's strconv.ParseBool words; fallback for anything else.
bool boolEnv(const char* name, bool fallback);
// What the default data folder is decided from.
struct DataDirPlaces {
  bool in_checkout = false;  // CMakeLists.txt in the working folder
  bool windows = false;      // the program was built for Windows
  std::string appdata;       // %APPDATA%, the user's roaming folder
  std::string xdg_config_home;
  std::string home;
};
// The default data folder: "data" in a development checkout; on Windows
// "<%APPDATA%>\Corvantile" (a console run's own folder; the installed
// service is given its folder instead), "data" when APPDATA is empty;
// elsewhere $XDG_CONFIG_HOME/Corvantile when that is absolute, else
// ~/.config/Corvantile, "data" without a home.
std::string DefaultDataDirFor(const DataDirPlaces& p);
// DefaultDataDirFor this program and its environment.
std::string defaultDataDir();
// True when the working folder is a development checkout.
bool InCheckout();

}  // namespace corv::config
