// The settings a new clinic starts with, in either edition: the one list
// that the schema tests of both editions compare the seeded rows against.
#pragma once

#include <map>
#include <string>

namespace corv::store::testing {

// Key to value. The hosted clinic's hospital name is its name at sign-up;
// the clinic edition leaves it empty for setup to fill.
inline std::map<std::string, std::string> SeededSettings(bool hosted, const std::string& clinic_name) {
  return {
      {"schema.edition", hosted ? "saas" : "offline"},
      {"branding.credit_line", "Powered by Corvantile · Ombrasen"},
      {"discount.cap_percent", "10"},
      {"token.format", "T-###"},
      {"token.reset", "daily"},
      {"brand.hospital_name", hosted ? clinic_name : ""},
      {"brand.short_name", ""},
      {"brand.tagline", ""},
      {"brand.accent", "teal"},
      {"brand.logo_asset_id", ""},
      {"brand.interface_font_id", ""},
      {"storage.backup_dir", ""},
      {"setup.completed", ""},
      {"security.lockout_minutes", "15"},
      {"security.max_attempts", "5"},
      {"vitals.default_systolic", "120"},
      {"vitals.default_diastolic", "80"},
      {"vitals.default_pulse", "78"},
      {"vitals.default_temp_f", "98.6"},
      {"vitals.default_spo2", "98"},
  };
}

}  // namespace corv::store::testing
