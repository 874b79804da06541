// First-run setup of the clinic edition.
//
// A new installation starts with placeholders: the clinic row, the settings,
// the default letterhead and the placeholder owner "Clinic Owner" that
// start-up creates. Install turns them into the clinic's own: it names the
// clinic, replaces the placeholder owner by the real one with a PIN,
// records that the terms ("1.0") and the privacy policy ("1.1") were
// accepted, sets the backup folder and the daily check-in choice, and marks
// setup complete. Once complete, Install refuses for good.
//
// Every write of Install happens in one transaction, and the completed
// check is repeated inside it, so of two forms sent at the same moment only
// one succeeds (SQLite's writers take turns). A failure leaves the database
// as it was; only the backup folder, when checked, stays created.
//
// Threads: one Setup for the program's life, shared by all requests; it
// keeps no state of its own. The backup operations share CheckWritable.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/ctx.h"
#include "base/error.h"
#include "base/timeutil.h"
#include "domain/records/restore_failure.h"
#include "store/db.h"
#include "store/owner.h"

namespace corv::json {
class Writer;
}

namespace corv::auth {

class Service;

inline constexpr const char* kTermsVersion = "1.0";
inline constexpr const char* kPrivacyVersion = "1.1";
// The owner that start-up makes while the clinic is not set up.
inline constexpr const char* kPlaceholderOwner = store::kPlaceholderOwner;

extern const Error ErrAlreadySetUp;       // "this clinic is already set up"
extern const Error ErrAgreementsNeeded;   // "the terms and the privacy policy must both be accepted"
extern const Error ErrClinicNeedsName;    // "the clinic needs a name"
extern const Error ErrOwnerNeedsName;     // "the owner needs a name"
extern const Error ErrFolderNotWritable;  // "that folder cannot be written to"

// What the setup form needs to know (GET /api/setup).
struct SetupState {
  bool completed = false;
  std::string clinic_name;
  std::string data_dir;
  std::string backup_dir;
  std::string terms_version = kTermsVersion;
  std::string privacy_version = kPrivacyVersion;
  bool terms_accepted = false;
  bool privacy_accepted = false;
  std::string accepted_by;  // omitted when empty
  std::string accepted_at;  // omitted when empty; the store's UTC time text
  bool has_owner = false;
  // A staged restore that could not be applied at the last start; null
  // when none.
  std::optional<domain::RestoreFailure> restore_failed;

  void WriteJSON(json::Writer& w) const;
};

// The setup form (POST /api/setup/install).
struct InstallRequest {
  std::string clinic_name;
  std::string address;
  std::string phone;
  std::optional<int64_t> logo_asset_id;
  std::string owner_name;
  std::string owner_pin;
  std::string backup_dir;
  bool check_in = false;
  bool accept_terms = false;
  bool accept_privacy = false;
  std::string accepted_by;  // blank: the owner
};

// Creates dir (and missing parents) and proves it can hold a file by
// writing and removing ".corvantile-write-test". A folder that cannot be
// made or written to gives an error wrapping ErrFolderNotWritable whose text
// ends ": <dir>"; a probe that cannot be removed gives that failure as is
// (one already removed by a check of the same folder at the same moment is
// no failure).
Error CheckWritable(const std::string& dir);

class Setup {
 public:
  Setup(std::shared_ptr<store::DB> db, std::shared_ptr<Service> auth, std::string data_dir,
        const Clock& clock = Clock::System());
  Setup& WithVersion(std::string version) {
    version_ = std::move(version);
    return *this;
  }

  Result<SetupState> State(const Ctx& ctx);
  // The checks, in order: already set up, agreements, clinic name, owner
  // name, PIN, backup folder; then the transaction.
  Error Install(const Ctx& ctx, const InstallRequest& req);

  const std::string& version() const { return version_; }
  const std::string& data_dir() const { return data_dir_; }
  const std::shared_ptr<store::DB>& db() const { return db_; }

 private:
  std::shared_ptr<store::DB> db_;
  std::shared_ptr<Service> auth_;
  std::string data_dir_;
  std::string version_;
  const Clock& clock_;
};

}  // namespace corv::auth
