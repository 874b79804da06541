// Hosted clinic provisioning and the sign-in address registry.
#include <gtest/gtest.h>

#include "store/postgres.h"
#include "store/provision.h"
#include "store/schema_fixture.h"

namespace corv::store::testing {
namespace {

using postgres::ClinicForLogin;
using postgres::ClinicForReset;
using postgres::ClinicIDs;
using postgres::Register;

// Runs the provisioning calls against a PostgreSQL schema through two handles. db() is the one
// under test and sees a clinic's rows through a bound context, while admin_ counts across clinics,
// so a test can show that a refused or failed call left nothing behind, even in a clinic whose id
// it never learned.
class Provisioning : public ::testing::Test {
 protected:
  // An ASSERT that fails returns from SetUp, so the schema's own error is checked before pg() is
  // asked for the URL, and admin_ is set only once its connection has opened.
  void SetUp() override {
    CORV_REQUIRE_POSTGRES();
    s_ = std::make_unique<SchemaDB>("postgres");
    ASSERT_TRUE(s_->error().empty()) << s_->error();
    Result<std::shared_ptr<DB>> admin = postgres::OpenForMigration(Ctx(), s_->pg()->AdminURL());
    ASSERT_TRUE(admin.ok()) << admin.error().message();
    admin_ = *admin;
  }
  void TearDown() override {
    // TearDown also runs when SetUp stopped early, and admin_ is then still null.
    if (admin_) admin_->Close();
  }

  DB& db() { return s_->db(); }
  // Counted over every clinic, past row-level security.
  int64_t All(const std::string& sql, const Args& args = {}) {
    // A failed query gives -1, which no COUNT(*) can return, so a comparison with an expected
    // count fails as well.
    Result<Row> r = admin_->QueryRow(Ctx(), sql, args);
    EXPECT_TRUE(r.ok()) << sql << ": " << r.error().message();
    return r.ok() ? r->Int(0) : -1;
  }
  // Makes statements on a table fail from now on (run by the tables' owner).
  void Break(const std::string& table, const std::string& when, const std::string& raise) {
    // Function and trigger are both named after the table, so a test can break a given table once.
    // The text in raise becomes the body of the PL/pgSQL block and gets its semicolon here.
    ASSERT_FALSE(s_->migrator()
                     .Exec(Ctx(), "CREATE FUNCTION refuse_" + table +
                                      "() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN " + raise + "; END $$")
                     .error());
    // The trigger fires before each affected row, so the exception aborts the statement before
    // anything is written. Rows already in the table stay, and operations other than the one named
    // in when still work.
    ASSERT_FALSE(s_->migrator()
                     .Exec(Ctx(), "CREATE TRIGGER refuse_" + table + " BEFORE " + when + " ON " + table +
                                      " FOR EACH ROW EXECUTE FUNCTION refuse_" + table + "()")
                     .error());
  }
  // The caller queries on the returned ctx and calls release() when done. After a failed bind it
  // gets an unbound context and a release that does nothing, so the test can carry on to its other
  // checks.
  Bound BindTo(int64_t clinic) {
    Result<Bound> b = db().Bind(Ctx(), clinic);
    EXPECT_TRUE(b.ok()) << b.error().message();
    return b.ok() ? *b : Bound{Ctx(), [] {}};
  }

  std::unique_ptr<SchemaDB> s_;
  std::shared_ptr<DB> admin_;
};

TEST_F(Provisioning, RegisterCreatesTheWholeClinic) {
  // The padded name and mixed-case address exercise trimming and lower-casing; the empty owner
  // name must come back as "Clinic Owner".
  Result<postgres::Registered> reg =
      Register(Ctx(), db(), "  Green Valley Clinic ", "", "  Owner@GreenValley.Example ", "bcrypt-hash");
  ASSERT_TRUE(reg.ok()) << reg.error().message();
  EXPECT_EQ(
      All("SELECT COUNT(*) FROM clinics WHERE id = ? AND status = 'active' AND name = 'Green Valley Clinic'",
          {reg->clinic_id}),
      1);
  Bound b = BindTo(reg->clinic_id);
  // Values are read as text, so counts are compared with strings. The statements name no clinic:
  // the binding in b.ctx confines them to the new one, although the fixture's clinic has rows in
  // the same tables.
  auto one = [&](const std::string& sql) {
    Result<Row> r = db().QueryRow(b.ctx, sql);
    EXPECT_TRUE(r.ok()) << sql << ": " << r.error().message();
    return r.ok() ? r->Text(0) : "";
  };
  EXPECT_EQ(one("SELECT COUNT(*) FROM rate_items"), "30");
  EXPECT_EQ(one("SELECT COUNT(*) FROM packages"), "4");
  EXPECT_EQ(one("SELECT COUNT(*) FROM package_items"), "22");
  EXPECT_EQ(one("SELECT COUNT(*) FROM settings"), "20");
  EXPECT_EQ(one("SELECT value FROM settings WHERE key = 'brand.hospital_name'"), "Green Valley Clinic");
  EXPECT_EQ(one("SELECT name FROM clinic WHERE id = 1"), "Green Valley Clinic");
  EXPECT_EQ(one("SELECT clinic_name FROM letterheads WHERE is_default = 1"), "Green Valley Clinic");
  // The bars join the row into one string. pin_hash is empty, hence the two bars before the cap of
  // 100. As || with a NULL gives NULL, the match also shows that none of these columns is NULL.
  EXPECT_EQ(
      one("SELECT name || '|' || role || '|' || email || '|' || password_hash || '|' || pin_hash || '|' || "
          "discount_cap_percent || '|' || can_approve_discount || '|' || practises || '|' || id FROM staff"),
      "Clinic Owner|owner|owner@greenvalley.example|bcrypt-hash||100|1|1|" + std::to_string(reg->owner_id));
  b.release();

  EXPECT_EQ(All("SELECT COUNT(*) FROM logins WHERE email = 'owner@greenvalley.example' AND clinic_id = ? AND "
                "staff_id = ?",
                {reg->clinic_id, reg->owner_id}),
            1);
  // Sign-in starts from an address alone, so the lookup runs on an unbound context; the padded,
  // partly upper-case spelling has to lead to the same registry row.
  Result<int64_t> found = ClinicForLogin(Ctx(), db(), " OWNER@greenvalley.example");
  ASSERT_TRUE(found.ok()) << found.error().message();
  EXPECT_EQ(*found, reg->clinic_id);
}

TEST_F(Provisioning, RegisterRefusesBeforeWritingAnything) {
  const int64_t clinics = All("SELECT COUNT(*) FROM clinics");
  struct Case {
    const char* clinic;
    const char* email;
    Error want;
  } cases[] = {
      {"   ", "a@b.example", postgres::ErrClinicNameNeeded},
      {"Clinic", "no-at-sign", postgres::ErrEmailNeeded},
      {"Clinic", "  ", postgres::ErrEmailNeeded},
      // The fixture's clinic took this address in lower case.
      {"Clinic", "MEERA@Sunrise.example", postgres::ErrEmailTaken},
  };
  // Each row has a single fault, so the error tells which check refused it. The address of two
  // spaces is empty once trimmed and counts as missing.
  for (const Case& c : cases) {
    Result<postgres::Registered> reg = Register(Ctx(), db(), c.clinic, "Owner", c.email, "hash");
    ASSERT_FALSE(reg.ok()) << c.clinic << " " << c.email;
    EXPECT_TRUE(reg.error().Is(c.want)) << reg.error().message();
  }
  EXPECT_EQ(All("SELECT COUNT(*) FROM clinics"), clinics);
}

// Refuses the owner's staff row, then compares the tables Register fills with their counts from
// before the call.
TEST_F(Provisioning, AFailurePartWayRemovesTheClinic) {
  const int64_t clinics = All("SELECT COUNT(*) FROM clinics");
  const int64_t items = All("SELECT COUNT(*) FROM rate_items");
  const int64_t settings = All("SELECT COUNT(*) FROM settings");

  Break("staff", "INSERT", "RAISE EXCEPTION 'staff are not accepted today'");
  Result<postgres::Registered> reg = Register(Ctx(), db(), "Hill Clinic", "Owner", "o@hill.example", "hash");
  ASSERT_FALSE(reg.ok());
  // The prefix names the step that failed, which tells this failure apart from one in another
  // step.
  EXPECT_NE(reg.error().message().find("creating the owner account: "), std::string::npos)
      << reg.error().message();
  EXPECT_EQ(All("SELECT COUNT(*) FROM clinics"), clinics);
  EXPECT_EQ(All("SELECT COUNT(*) FROM rate_items"), items);
  EXPECT_EQ(All("SELECT COUNT(*) FROM settings"), settings);
  // The one row left in letterheads, and in clinic, belongs to the fixture's clinic.
  EXPECT_EQ(All("SELECT COUNT(*) FROM letterheads"), 1);
  EXPECT_EQ(All("SELECT COUNT(*) FROM clinic"), 1);
  EXPECT_EQ(All("SELECT COUNT(*) FROM logins WHERE email = 'o@hill.example'"), 0);
}

TEST_F(Provisioning, AnAddressTakenMeanwhileRemovesTheClinic) {
  const int64_t clinics = All("SELECT COUNT(*) FROM clinics");
  // No row holds this address, so a check made beforehand finds it free. The trigger raises the
  // unique violation that a concurrent registration would cause at the insert, and Register has to
  // turn it into ErrEmailTaken.
  Break("logins", "INSERT", "RAISE unique_violation USING MESSAGE = 'duplicate key value'");
  Result<postgres::Registered> reg = Register(Ctx(), db(), "Hill Clinic", "Owner", "o@hill.example", "hash");
  ASSERT_FALSE(reg.ok());
  EXPECT_TRUE(reg.error().Is(postgres::ErrEmailTaken)) << reg.error().message();
  EXPECT_EQ(All("SELECT COUNT(*) FROM clinics"), clinics);
  EXPECT_EQ(All("SELECT COUNT(*) FROM staff WHERE email = 'o@hill.example'"), 0);
}

TEST_F(Provisioning, LookupsFindOnlyActiveClinicsButTheLoopsSeeAll) {
  Result<postgres::Registered> other =
      Register(Ctx(), db(), "Hill Clinic", "Owner", "o@hill.example", "hash");
  ASSERT_TRUE(other.ok()) << other.error().message();
  ASSERT_FALSE(db().Exec(Ctx(),
                         "INSERT INTO password_resets (token_hash, clinic_id, staff_id, email, expires_at) "
                         "VALUES ('h1', ?, ?, 'o@hill.example', '2030-01-01 00:00:00')",
                         {other->clinic_id, other->owner_id})
                   .error());
  // Found while the clinic is active, so the ErrNoRows for the same token below comes from the
  // suspension.
  Result<int64_t> reset = ClinicForReset(Ctx(), db(), "h1");
  ASSERT_TRUE(reset.ok()) << reset.error().message();
  EXPECT_EQ(*reset, other->clinic_id);

  ASSERT_FALSE(
      db().Exec(Ctx(), "UPDATE clinics SET status = 'suspended' WHERE id = ?", {other->clinic_id}).error());
  // A suspended clinic and an unknown address give the same ErrNoRows, so callers cannot tell them
  // apart by the error.
  EXPECT_TRUE(ClinicForLogin(Ctx(), db(), "o@hill.example").error().Is(ErrNoRows));
  EXPECT_TRUE(ClinicForReset(Ctx(), db(), "h1").error().Is(ErrNoRows));
  EXPECT_TRUE(ClinicForLogin(Ctx(), db(), "nobody@hill.example").error().Is(ErrNoRows));
  Result<std::vector<int64_t>> ids = ClinicIDs(Ctx(), db());
  ASSERT_TRUE(ids.ok()) << ids.error().message();
  // The comparison covers the order too: the fixture's clinic comes first, and the suspended one
  // is still listed.
  EXPECT_EQ(*ids, (std::vector<int64_t>{s_->clinic_id(), other->clinic_id}));
}

TEST_F(Provisioning, AddStaffKeepsTheRegistryInStep) {
  const int64_t clinic = s_->clinic_id();
  // Neither practises nor a password is given here. The stored row is expected to have practises 1
  // and an empty password hash, hence the bar that ends the string.
  postgres::NewStaff doctor{.name = "  Dr Iyer ", .role = "doctor", .email = " Iyer@Sunrise.Example"};
  Result<int64_t> id = postgres::AddStaff(s_->ctx(), db(), clinic, doctor);
  ASSERT_TRUE(id.ok()) << id.error().message();
  EXPECT_EQ(
      s_->Text(
          "SELECT name || '|' || email || '|' || practises || '|' || password_hash FROM staff WHERE id = ?",
          {*id}),
      "Dr Iyer|iyer@sunrise.example|1|");
  EXPECT_EQ(All("SELECT COUNT(*) FROM logins WHERE email = 'iyer@sunrise.example' AND staff_id = ?", {*id}),
            1);

  // Differs from the registered address in letter case alone and must still count as taken.
  postgres::NewStaff nurse{.name = "Asha", .role = "nurse", .email = "MEERA@sunrise.example"};
  EXPECT_TRUE(postgres::AddStaff(s_->ctx(), db(), clinic, nurse).error().Is(postgres::ErrEmailTaken));
  nurse.email = "asha";
  EXPECT_TRUE(postgres::AddStaff(s_->ctx(), db(), clinic, nurse).error().Is(postgres::ErrEmailNeeded));

  // When the address cannot be registered, the staff row goes again.
  const int64_t staff = s_->Int("SELECT COUNT(*) FROM staff");
  Break("logins", "INSERT", "RAISE EXCEPTION 'registry closed'");
  nurse.email = "asha@sunrise.example";
  Result<int64_t> failed = postgres::AddStaff(s_->ctx(), db(), clinic, nurse);
  ASSERT_FALSE(failed.ok());
  // The trigger's own text has to survive in the error, as this is not one of the named refusals.
  EXPECT_NE(failed.error().message().find("registry closed"), std::string::npos) << failed.error().message();
  EXPECT_EQ(s_->Int("SELECT COUNT(*) FROM staff"), staff);
}

TEST_F(Provisioning, ChangeStaffEmailMovesBothRowsOrNeither) {
  const int64_t clinic = s_->clinic_id();
  postgres::NewStaff person{.name = "Asha", .role = "nurse", .email = "asha@sunrise.example"};
  Result<int64_t> asha = postgres::AddStaff(s_->ctx(), db(), clinic, person);
  ASSERT_TRUE(asha.ok()) << asha.error().message();
  const int64_t owner = s_->Int("SELECT id FROM staff WHERE role = 'owner'");
  // Dates every row back, so a later write that stamps updated_at shows up even if it happens
  // within the same second as the insert.
  ASSERT_FALSE(s_->Exec("UPDATE staff SET updated_at = '2020-01-01 00:00:00'"));
  auto row = [&](int64_t id) {
    return s_->Text("SELECT email || '|' || updated_at FROM staff WHERE id = ?", {id}) + "|" +
           std::to_string(All("SELECT COUNT(*) FROM logins l JOIN staff s ON s.id = l.staff_id "
                              "WHERE l.staff_id = ? AND l.email = s.email",
                              {id}));
  };
  const std::string asha_before = row(*asha), owner_before = row(owner);

  // The same address writes nothing; another person's is refused.
  EXPECT_FALSE(postgres::ChangeStaffEmail(s_->ctx(), db(), clinic, *asha, " ASHA@sunrise.example"));
  EXPECT_TRUE(postgres::ChangeStaffEmail(s_->ctx(), db(), clinic, *asha, "meera@sunrise.example")
                  .Is(postgres::ErrEmailTaken));
  EXPECT_TRUE(postgres::ChangeStaffEmail(s_->ctx(), db(), clinic, *asha, "").Is(postgres::ErrEmailNeeded));
  // One comparison after all three calls covers address, time stamp and registry link together.
  EXPECT_EQ(row(*asha), asha_before);
  EXPECT_EQ(row(owner), owner_before);

  // A new address moves both rows.
  ASSERT_FALSE(postgres::ChangeStaffEmail(s_->ctx(), db(), clinic, *asha, "asha.k@sunrise.example"));
  EXPECT_EQ(
      All("SELECT COUNT(*) FROM logins WHERE email = 'asha.k@sunrise.example' AND staff_id = ?", {*asha}), 1);
  EXPECT_EQ(s_->Text("SELECT email FROM staff WHERE id = ?", {*asha}), "asha.k@sunrise.example");

  // A person without a sign-in address gets one.
  const int64_t bare = s_->Insert("INSERT INTO staff (name, role, pin_hash) VALUES ('Ravi', 'lab', '')");
  ASSERT_FALSE(postgres::ChangeStaffEmail(s_->ctx(), db(), clinic, bare, "ravi@sunrise.example"));
  EXPECT_EQ(All("SELECT COUNT(*) FROM logins WHERE email = 'ravi@sunrise.example' AND staff_id = ?", {bare}),
            1);

  // When the registry cannot follow, the staff row keeps its old address.
  Break("logins", "UPDATE", "RAISE EXCEPTION 'registry closed'");
  Error err = postgres::ChangeStaffEmail(s_->ctx(), db(), clinic, *asha, "asha.new@sunrise.example");
  EXPECT_NE(err.message().find("changing the sign-in address: "), std::string::npos) << err.message();
  EXPECT_EQ(s_->Text("SELECT email FROM staff WHERE id = ?", {*asha}), "asha.k@sunrise.example");

  // Another clinic's staff member is not found under this clinic's binding.
  Result<postgres::Registered> other =
      Register(Ctx(), db(), "Hill Clinic", "Owner", "o@hill.example", "hash");
  ASSERT_TRUE(other.ok()) << other.error().message();
  // The trigger refused updates only, so the registration above could still insert its login. The
  // owner's row therefore exists, but in the other clinic.
  err = postgres::ChangeStaffEmail(s_->ctx(), db(), clinic, other->owner_id, "x@hill.example");
  EXPECT_TRUE(err.Is(ErrNoRows)) << err.message();
}

}  // namespace
}  // namespace corv::store::testing
