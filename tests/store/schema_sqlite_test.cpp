// The clinic edition's built-in scripts, and the clinic, settings, staff and
// security tables they leave behind.
#include <gtest/gtest.h>

#include <map>

#include "base/log.h"
#include "config/config.h"
#include "store/migrate.h"
#include "store/open.h"
#include "store/seeded_settings.h"
#include "store/sqlite.h"
#include "testkit/testkit.h"

namespace corv::store {
namespace {

// Each test gets a new database file in its own directory, made by store::Open, so the tables are
// examined as a clinic's first start leaves them.
class ClinicSchemaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cfg_.data_dir = dir_.path();
    Result<Opened> opened = store::Open(Ctx(), cfg_, *Logger::Discard());
    ASSERT_TRUE(opened.ok()) << opened.error().message();
    db_ = opened->db;
    applied_ = opened->applied;
  }
  // The Error is true when the statement failed, so ASSERT_FALSE(Exec(...)) means it went through
  // and EXPECT_TRUE(Exec(...)) means it was refused.
  Error Exec(std::string_view q, const Args& args = {}) { return db_->Exec(Ctx(), q, args).error(); }
  // Returns -1 after a failed query, which no COUNT can equal, so the caller's comparison fails
  // too and the query's text is in the message.
  int64_t Int(std::string_view q, const Args& args = {}) {
    Result<Row> r = db_->QueryRow(Ctx(), q, args);
    EXPECT_TRUE(r.ok()) << q << ": " << r.error().message();
    return r.ok() ? r->Int(0) : -1;
  }
  int64_t AddStaff(const std::string& name, const std::string& email = "") {
    Result<int64_t> id =
        db_->InsertID(Ctx(), "INSERT INTO staff (name, role, pin_hash, email) VALUES (?, ?, ?, ?)",
                      {name, "doctor", "x", email});
    EXPECT_TRUE(id.ok()) << id.error().message();
    return id.value_or(0);
  }

  // Declared before db_, so on teardown the fixture lets go of the database before the directory
  // object is destroyed.
  testkit::TempDir dir_;
  config::Config cfg_;
  std::shared_ptr<DB> db_;
  std::vector<std::string> applied_;
};

TEST_F(ClinicSchemaTest, EveryScriptRunsOnceInOrder) {
  std::vector<std::string> want;
  const std::string prefix = "sqlite/";
  // Builds the expected names from the embedded files: the prefix and the last four characters are
  // cut off, which leaves "0001_bootstrap" for the first. The lists are compared in order, so the
  // embedded files must stand in the order they run.
  for (const EmbeddedFile& f : embedded::store_migrations()) {
    if (f.path.substr(0, prefix.size()) == prefix) {
      std::string name(f.path.substr(prefix.size()));
      want.push_back(name.substr(0, name.size() - 4));
    }
  }
  EXPECT_EQ(applied_, want);
  EXPECT_EQ(applied_.front(), "0001_bootstrap");
  EXPECT_EQ(Int("SELECT COUNT(*) FROM schema_migrations"), static_cast<int64_t>(want.size()));

  // A second start applies nothing.
  db_->Close();
  // Opens the same data directory again, after closing the first handle. The names kept in
  // schema_migrations are what makes this start find nothing to do.
  Result<Opened> again = store::Open(Ctx(), cfg_, *Logger::Discard());
  ASSERT_TRUE(again.ok()) << again.error().message();
  EXPECT_TRUE(again->applied.empty());
}

TEST_F(ClinicSchemaTest, NewDatabaseHoldsTheClinicSettingsAndDefaultLetterhead) {
  Result<Row> clinic =
      db_->QueryRow(Ctx(), "SELECT id, name, closing_time, gst_registered, created_at FROM clinic");
  ASSERT_TRUE(clinic.ok());
  EXPECT_EQ(clinic->Int("id"), 1);
  EXPECT_EQ(clinic->Text("name"), "My Clinic");
  EXPECT_EQ(clinic->Text("closing_time"), "21:00");
  EXPECT_EQ(clinic->Int("gst_registered"), 0);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM clinic"), 1);

  std::map<std::string, std::string> settings;
  Result<Rows> rows = db_->Query(Ctx(), "SELECT key, value FROM settings WHERE clinic_id = 1");
  for (const Row& r : *rows) {
    settings[r.Text(0)] = r.Text(1);
  }
  EXPECT_EQ(settings, store::testing::SeededSettings(false, "My Clinic"));
  // Counts without the clinic filter. The map above would hide a repeated key and its query would
  // miss a row of another clinic, but either would push this past 20.
  EXPECT_EQ(Int("SELECT COUNT(*) FROM settings"), 20);

  Result<Rows> heads = db_->Query(Ctx(),
                                  "SELECT name, is_default, clinic_name, subtitle, footer_text, paper, "
                                  "margin_top_mm, show_doctor_block, active FROM letterheads");
  ASSERT_TRUE(heads.ok());
  // Fatal, because the next line indexes the first row.
  ASSERT_EQ(heads->size(), 1u);
  const Row& h = (*heads)[0];
  EXPECT_EQ(h.Text("name"), "Default");
  EXPECT_EQ(h.Int("is_default"), 1);
  EXPECT_EQ(h.Text("clinic_name"), "My Clinic");
  EXPECT_EQ(h.Text("footer_text"), "My Clinic");
  EXPECT_EQ(h.Text("subtitle"), "");
  EXPECT_EQ(h.Text("paper"), "A5");
  EXPECT_EQ(h.Int("margin_top_mm"), 12);
  EXPECT_EQ(h.Int("show_doctor_block"), 1);
}

// The inserts name no clinic_id, yet the conflict targets include it: the column's default fills
// it in. SQLite accepts a conflict target only if a unique index or key matches it, so the
// statements also prove that those keys exist.
TEST_F(ClinicSchemaTest, SettingsUpsertAndAgreementKeys) {
  const char* upsert =
      "INSERT INTO settings (key, value) VALUES (?, ?) "
      "ON CONFLICT (clinic_id, key) DO UPDATE SET value = excluded.value, updated_at = CURRENT_TIMESTAMP";
  ASSERT_FALSE(Exec(upsert, {"upi.id", "clinic@bank"}));
  ASSERT_FALSE(Exec(upsert, {"upi.id", "other@bank"}));
  EXPECT_EQ(db_->QueryRow(Ctx(), "SELECT value FROM settings WHERE key = 'upi.id'")->Text(0), "other@bank");

  const char* agree =
      "INSERT INTO agreements (kind, version, accepted_by) VALUES (?, ?, ?) "
      "ON CONFLICT (clinic_id, kind, version) DO NOTHING";
  ASSERT_FALSE(Exec(agree, {"terms", "1.0", "Dr A"}));
  // DO NOTHING makes a repeated acceptance succeed without a second row, and the first one, by Dr
  // A, stays as it was.
  ASSERT_FALSE(Exec(agree, {"terms", "1.0", "Dr B"}));
  EXPECT_EQ(Int("SELECT COUNT(*) FROM agreements"), 1);
  EXPECT_EQ(Int("SELECT clinic_id FROM agreements"), 1);
}

// Any error counts as a refusal here, so a new case must be valid in everything but the one value
// it is about.
TEST_F(ClinicSchemaTest, ChecksRefuseBadRows) {
  // The first staff row gets id 1, which the last case refers to. With that row in place, the
  // missing flag is the only thing wrong with the attempt.
  const int64_t staff = AddStaff("Dr A");
  struct Case {
    const char* what;
    const char* sql;
  } refused[] = {
      {"a second clinic row", "INSERT INTO clinic (id) VALUES (2)"},
      {"the same clinic row again", "INSERT INTO clinic (id) VALUES (1)"},
      {"an unknown role", "INSERT INTO staff (name, role, pin_hash) VALUES ('x', 'janitor', '')"},
      {"a discount cap over 100",
       "INSERT INTO staff (name, role, pin_hash, discount_cap_percent) VALUES ('x', 'nurse', '', 101)"},
      {"a flag of 2", "INSERT INTO staff (name, role, pin_hash, active) VALUES ('x', 'nurse', '', 2)"},
      {"appointment minutes of 4",
       "INSERT INTO staff (name, role, pin_hash, appointment_minutes) VALUES ('x', 'nurse', '', 4)"},
      {"an unknown booking",
       "INSERT INTO staff (name, role, pin_hash, booking) VALUES ('x', 'nurse', '', 'queue')"},
      {"an unknown agreement",
       "INSERT INTO agreements (kind, version, accepted_by) VALUES ('cookies', '1', 'x')"},
      {"an unknown update result", "INSERT INTO updates (version, result) VALUES ('1.2', 'half')"},
      {"an unknown backup reason", "INSERT INTO backups (path, reason) VALUES ('/b', 'whim')"},
      {"an unknown asset kind", "INSERT INTO brand_assets (kind, name, path) VALUES ('video', 'a', 'b')"},
      {"a letter paper", "INSERT INTO letterheads (name, paper) VALUES ('L', 'Letter')"},
      {"a negative margin", "INSERT INTO letterheads (name, margin_top_mm) VALUES ('L', -1)"},
      {"a session of nobody",
       "INSERT INTO sessions (token, staff_id, expires_at) VALUES ('t', 999, '2030-01-01 00:00:00')"},
      {"an attempt without its flag", "INSERT INTO auth_attempts (staff_id) VALUES (1)"},
  };
  // EXPECT lets the remaining cases run after one fails, and the label tells which it was.
  for (const Case& c : refused) EXPECT_TRUE(Exec(c.sql)) << c.what;

  // The defaults of a new staff row.
  Result<Row> s = db_->QueryRow(Ctx(), "SELECT * FROM staff WHERE id = ?", {staff});
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->Int("active"), 1);
  EXPECT_EQ(s->Int("practises"), 0);
  EXPECT_EQ(s->Int("appointment_minutes"), 15);
  EXPECT_EQ(s->Text("booking"), "slots");
  EXPECT_TRUE(s->IsNull("consultation_item_id"));
  EXPECT_EQ(s->Text("email"), "");
}

TEST_F(ClinicSchemaTest, StaffEmailsAreUniqueWhenGiven) {
  // Two staff without an email can stand side by side, since the empty string is left out of the
  // unique rule.
  AddStaff("A");
  AddStaff("B");
  AddStaff("C", "c@clinic.in");
  Error dup = db_->Exec(Ctx(), "INSERT INTO staff (name, role, pin_hash, email) VALUES ('D', 'nurse', '', ?)",
                        {"c@clinic.in"})
                  .error();
  // Asks for a unique violation and not just any error, so a refusal by some other check would not
  // pass.
  EXPECT_TRUE(IsUniqueViolation(dup)) << dup.message();
}

// SQLite follows foreign keys only on a connection where they are switched on, so this also shows
// that store::Open gives such a connection.
TEST_F(ClinicSchemaTest, DeletingStaffTakesTheirSessionsAndIsRefusedWhileReferred) {
  const int64_t gone = AddStaff("Leaving");
  ASSERT_FALSE(Exec(
      "INSERT INTO sessions (token, staff_id, expires_at) VALUES ('h1', ?, '2030-01-01 00:00:00')", {gone}));
  ASSERT_FALSE(Exec("INSERT INTO auth_attempts (staff_id, succeeded) VALUES (?, 1)", {gone}));
  ASSERT_FALSE(Exec("INSERT INTO brand_assets (kind, name, path, staff_id) VALUES ('signature', 's', 'p', ?)",
                    {gone}));
  ASSERT_FALSE(Exec("DELETE FROM staff WHERE id = ?", {gone}));
  EXPECT_EQ(Int("SELECT COUNT(*) FROM sessions"), 0);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM auth_attempts"), 0);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM brand_assets"), 0);

  const int64_t kept = AddStaff("Staying");
  // A backup's taken_by does not cascade, unlike the three tables above: the staff row can't be
  // deleted while a backup names it.
  ASSERT_FALSE(Exec("INSERT INTO backups (path, taken_by) VALUES ('/b.cvbk', ?)", {kept}));
  EXPECT_TRUE(Exec("DELETE FROM staff WHERE id = ?", {kept}));
}

TEST(ClinicScriptsTest, LetterheadRepairUsesTheClinicsOwnDetails) {
  // A database made before the repair, whose clinic was set up meanwhile.
  testkit::TempDir dir;
  Result<std::shared_ptr<DB>> db = sqlite::Open(Ctx(), dir.Join("old.db"));
  ASSERT_TRUE(db.ok());
  std::vector<EmbeddedFile> upto;
  for (const EmbeddedFile& f : embedded::store_migrations()) {
    // Paths compare as text, which works because the numbers are padded to four digits. A path
    // that goes on after "sqlite/0012" is longer and so sorts after it, which leaves scripts up to
    // 0011.
    if (f.path.substr(0, 7) == "sqlite/" && f.path < "sqlite/0012") upto.push_back(f);
  }
  ASSERT_TRUE(Migrate(Ctx(), **db, EmbeddedSet{upto.data(), upto.size()}, "sqlite").ok());
  // Has to happen between the two migrations, so that the repair meets a clinic already set up.
  // The spaces around the address test the trimming: ' MG Road ' and '98450' become "MG Road · Ph
  // 98450".
  ASSERT_TRUE(
      (*db)
          ->Exec(Ctx(), "UPDATE clinic SET name = 'Sunrise Clinic', address = ' MG Road ', phone = '98450'")
          .ok());
  // Carries the same unset clinic name but is not the default, so a repair that matched on the
  // name alone would change it by mistake.
  ASSERT_TRUE(
      (*db)
          ->Exec(Ctx(),
                 "INSERT INTO letterheads (name, clinic_name, subtitle) VALUES ('Other', 'My Clinic', '')")
          .ok());
  // Given the full set, Migrate skips the scripts already recorded and runs those from 0012 on.
  ASSERT_TRUE(Migrate(Ctx(), **db, embedded::store_migrations(), "sqlite").ok());
  Result<Row> def = (*db)->QueryRow(
      Ctx(), "SELECT clinic_name, subtitle, footer_text FROM letterheads WHERE is_default = 1");
  ASSERT_TRUE(def.ok());
  EXPECT_EQ(def->Text(0), "Sunrise Clinic");
  EXPECT_EQ(def->Text(1), "MG Road · Ph 98450");
  EXPECT_EQ(def->Text(2), "Sunrise Clinic");
  // Only the default letterhead is touched.
  EXPECT_EQ((*db)->QueryRow(Ctx(), "SELECT clinic_name FROM letterheads WHERE name = 'Other'")->Text(0),
            "My Clinic");
}

// Payments from before the till was kept count at their bill's till, but a
// pharmacy bill's payment a receptionist took was taken at the desk.
TEST(ClinicScriptsTest, PaymentTillsFromBeforeFollowWhoTookThem) {
  testkit::TempDir dir;
  Result<std::shared_ptr<DB>> db = sqlite::Open(Ctx(), dir.Join("old.db"));
  ASSERT_TRUE(db.ok());
  std::vector<EmbeddedFile> upto;
  for (const EmbeddedFile& f : embedded::store_migrations()) {
    // Stops short of script 0050, so the payments below are stored as they were before it, without
    // a till of their own.
    if (f.path.substr(0, 7) == "sqlite/" && f.path < "sqlite/0050") upto.push_back(f);
  }
  ASSERT_TRUE(Migrate(Ctx(), **db, EmbeddedSet{upto.data(), upto.size()}, "sqlite").ok());
  // The order follows the references: staff and patients, then invoices, then payments. Payments
  // 1, 2 and 4 are for pharmacy bills, taken by the receptionist, the pharmacist and the owner;
  // payment 3 is the receptionist's on a reception bill.
  for (const char* q : {
           "INSERT INTO staff (id, name, role, pin_hash) VALUES (1, 'Rita', 'receptionist', ''), "
           "(2, 'Pia', 'pharmacist', ''), (3, 'Olga', 'owner', '')",
           "INSERT INTO patients (id, code, name) VALUES (1, 'P-000001', 'Asha')",
           "INSERT INTO invoices (id, number, patient_id, status, till, subtotal_paise, total_paise, paid_at) "
           "VALUES (1, 'IN-1', 1, 'paid', 'pharmacy', 10500, 10500, CURRENT_TIMESTAMP), "
           "(2, 'IN-2', 1, 'paid', 'pharmacy', 10500, 10500, CURRENT_TIMESTAMP), "
           "(3, 'IN-3', 1, 'paid', 'reception', 10500, 10500, CURRENT_TIMESTAMP), "
           "(4, 'IN-4', 1, 'paid', 'pharmacy', 10500, 10500, CURRENT_TIMESTAMP)",
           "INSERT INTO payments (invoice_id, mode, amount_paise, collected_by) VALUES (1, 'cash', 10500, 1), "
           "(2, 'cash', 10500, 2), (3, 'cash', 10500, 1), (4, 'cash', 10500, 3)",
       }) {
    auto done = (*db)->Exec(Ctx(), q);
    ASSERT_TRUE(done.ok()) << q << ": " << done.error().message();
  }
  ASSERT_TRUE(Migrate(Ctx(), **db, embedded::store_migrations(), "sqlite").ok());
  // GROUP_CONCAT leaves out NULLs, so each becomes '-' to keep its place in the list, and the
  // inner query puts the payments in invoice order.
  Result<Row> tills = (*db)->QueryRow(
      Ctx(), "SELECT GROUP_CONCAT(COALESCE(till, '-'), ',') FROM (SELECT till FROM payments ORDER BY invoice_id)");
  ASSERT_TRUE(tills.ok());
  // Only payment 1 gets a till of its own, since its taker's desk differs from its bill's till.
  // The others stay NULL, the owner's included, and so count at the bill's till.
  EXPECT_EQ(tills->Text(0), "reception,-,-,-");
}

}  // namespace
}  // namespace corv::store
