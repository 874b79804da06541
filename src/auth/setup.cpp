/*
 * Reports how far first-run setup has got and carries it out. State gathers settings, clinic,
 * owner and agreement rows into one SetupState, which WriteJSON turns into the reply. Install
 * starts from State, does its checks, PIN hashing and folder probe outside the database, then
 * writes everything in one transaction that ends by storing the completed mark. That mark is any
 * non-empty "setup.completed" value, and it is what State and both of Install's checks look at.
 */
#include "auth/setup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "auth/service.h"
#include "base/json.h"
#include "base/text.h"
#include "store/owner.h"
#include "store/settings.h"

namespace corv::auth {

const Error ErrAlreadySetUp = Error::Sentinel(ErrorKind::kConflict, "this clinic is already set up");
const Error ErrAgreementsNeeded =
    Error::Sentinel(ErrorKind::kInvalid, "the terms and the privacy policy must both be accepted");
const Error ErrClinicNeedsName = Error::Sentinel(ErrorKind::kInvalid, "the clinic needs a name");
const Error ErrOwnerNeedsName = Error::Sentinel(ErrorKind::kInvalid, "the owner needs a name");
const Error ErrFolderNotWritable = Error::Sentinel(ErrorKind::kInvalid, "that folder cannot be written to");

namespace fs = std::filesystem;

void SetupState::WriteJSON(json::Writer& w) const {
  w.BeginObject()
      .Field("completed", completed)
      .Field("clinicName", clinic_name)
      .Field("dataDir", data_dir)
      .Field("backupDir", backup_dir)
      .Field("termsVersion", terms_version)
      .Field("privacyVersion", privacy_version)
      .Field("termsAccepted", terms_accepted)
      .Field("privacyAccepted", privacy_accepted)
      .OptString("acceptedBy", accepted_by)
      .OptString("acceptedAt", accepted_at)
      .Field("hasOwner", has_owner)
      .Key("restoreFailed");
  // The key is already written, so a value has to follow in both cases; an explicit null keeps the
  // object well formed.
  if (restore_failed) {
    restore_failed->WriteJSON(w);
  } else {
    w.Null();
  }
  w.EndObject();
}

Error CheckWritable(const std::string& dir) {
  auto refused = [&dir] {
    return Error::Wrapped(ErrFolderNotWritable.message() + ": " + dir, ErrFolderNotWritable);
  };
  std::error_code ec;
  fs::create_directories(dir, ec);
  // The directory test also covers a path that exists as something other than a folder.
  if (ec || !fs::is_directory(dir)) return refused();
  ::chmod(dir.c_str(), 0755);  // best effort, as mkdir -p would leave it
  std::string probe = (fs::path(dir) / ".corvantile-write-test").string();
  // Without O_EXCL, a probe left behind by an interrupted check is reused and truncated instead of
  // making the folder look unwritable.
  int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return refused();
  // A full disk can let open succeed and show itself only at write or close, so both results
  // count. The close runs whatever write returned, so the descriptor is released on each path.
  bool written = ::write(fd, "ok", 2) == 2;
  bool closed = ::close(fd) == 0;
  if (!written || !closed) {
    ::unlink(probe.c_str());
    return refused();
  }
  // Checks of one folder at the same moment share the probe's name: one
  // that finds it already removed by the other has still written there.
  if (::unlink(probe.c_str()) != 0 && errno != ENOENT) {
    return Error::New("remove " + probe + ": " + std::strerror(errno));
  }
  return Error();
}

// The clock is kept as a reference, so the one passed in must outlive this object.
Setup::Setup(std::shared_ptr<store::DB> db, std::shared_ptr<Service> auth, std::string data_dir,
             const Clock& clock)
    : db_(std::move(db)), auth_(std::move(auth)), data_dir_(std::move(data_dir)), clock_(clock) {}

// Failing to read the settings or the agreements ends the call with an error. The clinic name and
// the owner count are optional: if either query fails, its field keeps its default. restore_failed
// is not filled here.
Result<SetupState> Setup::State(const Ctx& ctx) {
  SetupState st;
  st.data_dir = data_dir_;
  auto on = db_->On(ctx);
  CORV_ASSIGN_OR_RETURN(store::Settings settings,
                        store::ReadSettings(on, {"setup.completed", "storage.backup_dir"}));
  st.completed = !settings.Get("setup.completed").empty();
  st.backup_dir = settings.Get("storage.backup_dir");

  if (auto name = db_->QueryRow(ctx, "SELECT name FROM clinic WHERE id = 1"); name.ok()) {
    st.clinic_name = name->Text(0);
  }
  // The placeholder owner is left out of the count, so has_owner stays false while it is the only
  // owner row.
  if (auto owners =
          db_->QueryRow(ctx, "SELECT COUNT(*) FROM staff WHERE role = 'owner' AND name <> 'Clinic Owner'");
      owners.ok()) {
    st.has_owner = owners->Int(0) > 0;
  }

  auto agreements =
      db_->Query(ctx, "SELECT kind, version, accepted_by, accepted_at FROM agreements ORDER BY id DESC");
  if (!agreements.ok()) return Error::Wrap(agreements.error(), "reading agreements");
  for (const store::Row& r : *agreements) {
    std::string kind = r.Text(0), version = r.Text(1);
    // Only the current versions count: with kTermsVersion at "1.0", a stored "0.9" row leaves
    // terms_accepted false, so raising a constant makes State report that agreement as not
    // accepted. Who accepted and when are taken from the terms row alone.
    if (kind == "terms" && version == kTermsVersion) {
      st.terms_accepted = true;
      st.accepted_by = r.Text(2);
      st.accepted_at = r.Text(3);
    } else if (kind == "privacy" && version == kPrivacyVersion) {
      st.privacy_accepted = true;
    }
  }
  return st;
}

namespace {

// "address · Ph phone", leaving out what is empty.
std::string Subtitle(const std::string& address, const std::string& phone) {
  if (phone.empty()) return address;
  std::string out = address;
  // The separator needs both parts: "12 Hill Road" and "555" give "12 Hill Road · Ph 555", while a
  // phone alone gives "Ph 555".
  if (!address.empty()) out += " · ";
  return out + "Ph " + phone;
}

}  // namespace

Error Setup::Install(const Ctx& ctx, const InstallRequest& req) {
  CORV_ASSIGN_OR_RETURN(SetupState state, State(ctx));
  // Spares a finished installation the hashing and folder work below; the check inside the
  // transaction is the one that settles a race.
  if (state.completed) return ErrAlreadySetUp;
  if (!req.accept_terms || !req.accept_privacy) return ErrAgreementsNeeded;
  // Both names are printed and shown (the owner's on the public sign-in
  // list): controls and the marks that turn text around are dropped; the
  // names are otherwise kept as sent.
  const std::string clinic_name = text::CleanText(req.clinic_name);
  // Trimming follows the cleaning, so a name made only of dropped characters and spaces is refused
  // as well. The trimmed copy serves this test only.
  if (text::TrimSpace(clinic_name).empty()) return ErrClinicNeedsName;
  const std::string owner_name = text::CleanText(req.owner_name);
  if (text::TrimSpace(owner_name).empty()) return ErrOwnerNeedsName;
  // Hashing comes before the folder check, so a refused PIN leaves no new backup folder behind.
  CORV_ASSIGN_OR_RETURN(std::string pin_hash, HashPIN(req.owner_pin));
  std::string backup_dir = text::TrimSpace(req.backup_dir);
  // A blank backup folder is allowed: it skips the probe and is saved as an empty setting.
  if (!backup_dir.empty()) CORV_RETURN_IF_ERROR(CheckWritable(backup_dir));
  std::string accepted_by = text::CleanName(req.accepted_by);
  if (accepted_by.empty()) accepted_by = text::TrimSpace(owner_name);

  // Read once, so the clinic row, the agreements and the completed mark all carry the same moment.
  const Time now = clock_.Now();
  std::string completed_at = timeutil::RFC3339Local(now);
  std::string subtitle = Subtitle(text::TrimSpace(req.address), text::TrimSpace(req.phone));
  std::string logo_setting = req.logo_asset_id ? std::to_string(*req.logo_asset_id) : "";

  return db_->InTx(ctx, [&](store::Tx& tx) -> Error {
    // Checked again inside the transaction: two forms sent together take
    // turns here, and the second finds the first one's mark.
    CORV_ASSIGN_OR_RETURN(store::Settings done, store::LockSettings(tx, {"setup.completed"}));
    if (!done.Get("setup.completed").empty()) return ErrAlreadySetUp;

    auto r = tx.Exec("UPDATE clinic SET name = ?, address = ?, phone = ?, updated_at = ? WHERE id = 1",
                     {clinic_name, req.address, req.phone, now});
    if (!r.ok()) return Error::Wrap(r.error(), "saving the clinic");

    // Must run before CreateOwner: afterwards it would also match a real owner who entered the
    // placeholder's name.
    r = tx.Exec("DELETE FROM staff WHERE name = 'Clinic Owner' AND role = 'owner'");
    if (!r.ok()) return r.error();

    auto owner = store::CreateOwner(tx, {.name = owner_name, .pin_hash = pin_hash});
    if (!owner.ok()) return owner.error();

    // COALESCE keeps the letterhead's present logo when none was sent. The brand.logo_asset_id
    // setting saved below differs: it becomes empty in that case.
    r = tx.Exec(
        "UPDATE letterheads SET clinic_name = ?, subtitle = ?, footer_text = ?, "
        "logo_asset_id = COALESCE(?, logo_asset_id) WHERE is_default = 1",
        {clinic_name, subtitle, clinic_name, req.logo_asset_id});
    if (!r.ok()) return Error::Wrap(r.error(), "naming the letterhead");

    for (auto [kind, version] : {std::pair{"terms", kTermsVersion}, std::pair{"privacy", kPrivacyVersion}}) {
      // An agreement already recorded for this kind and version keeps its first name and time; the
      // conflict is not an error.
      r = tx.Exec(
          "INSERT INTO agreements (kind, version, accepted_by, accepted_at) VALUES (?, ?, ?, ?) "
          "ON CONFLICT (clinic_id, kind, version) DO NOTHING",
          {kind, version, accepted_by, store::SQLTime(now)});
      if (!r.ok()) return Error::Wrap(r.error(), std::string("recording the ") + kind + " agreement");
    }

    return store::SaveSettings(tx,
                               {
                                   {"setup.completed", completed_at},
                                   {"storage.backup_dir", backup_dir},
                                   {"brand.hospital_name", clinic_name},
                                   {"brand.logo_asset_id", logo_setting},
                                   {"checkin.enabled", req.check_in ? "1" : "0"},
                               },
                               now);
  });
}

}  // namespace corv::auth
