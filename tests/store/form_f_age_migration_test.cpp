// Form F filed before a form kept its own age: an upgrade gives each the
// age she had on the clinic's day of filing, from her date of birth where
// one is recorded, else her record's age, on both engines. On PostgreSQL
// the migration role, bound to no clinic, still reaches a clinic's rows.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "store/older_database.h"

namespace corv::store::testing {
namespace {

class FormFAgeMigration : public ::testing::TestWithParam<std::string> {};

TEST_P(FormFAgeMigration, AFormFiledBeforeTakesHerAgeOnItsDay) {
  const bool hosted = GetParam() == "postgres";
  if (hosted) CORV_REQUIRE_POSTGRES();
  // The database as the release before this change left it.
  OlderDatabase older(GetParam(), hosted ? "0036" : "0051");
  ASSERT_EQ(older.error(), "");
  DB& db = older.db();

  struct Case {
    std::string what;
    Value born, age;
    std::string filed;  // UTC
    Value want;
  };
  const Value none;
  const std::vector<Case> cases = {
      {"the day before her birthday", "2000-05-01", int64_t{46}, "2026-04-30 06:00:00", int64_t{25}},
      {"on her birthday", "2000-05-01", int64_t{46}, "2026-05-01 06:00:00", int64_t{26}},
      // 00:45 in the clinic is still the day before in UTC: the clinic's day counts.
      {"on her birthday, at 00:45 in the clinic", "1997-12-18", int64_t{40}, "2025-12-17 19:15:00",
       int64_t{28}},
      {"a year earlier, the 29th of February", "2004-02-29", int64_t{22}, "2025-02-28 06:00:00", int64_t{20}},
      {"no date of birth: the record's age", none, int64_t{31}, "2026-01-10 06:00:00", int64_t{31}},
      {"a date of birth after the filing: the record's age", "2026-02-01", int64_t{29}, "2026-01-10 06:00:00",
       int64_t{29}},
      {"a date of birth that is no date: the record's age", "01/05/2000", int64_t{27}, "2026-01-10 06:00:00",
       int64_t{27}},
      {"neither", none, none, "2026-01-10 06:00:00", none},
  };
  // Binds the transaction to the clinic on PostgreSQL, where row security
  // hides every row of the migration role's own statements otherwise.
  int64_t clinic = 0;
  Error err = db.InTx(Ctx(), [&](Tx& tx) -> Error {
    CORV_ASSIGN_OR_RETURN(clinic, older.NewClinic(tx));
    for (size_t i = 0; i < cases.size(); ++i) {
      const Case& c = cases[i];
      const std::string n = std::to_string(i + 1);
      CORV_ASSIGN_OR_RETURN(int64_t patient,
                            tx.InsertID("INSERT INTO patients (code, name, sex, date_of_birth, age_years) "
                                        "VALUES (?, ?, 'female', ?, ?)",
                                        {"P-00000" + n, c.what, c.born, c.age}));
      CORV_ASSIGN_OR_RETURN(int64_t visit, tx.InsertID("INSERT INTO visits (patient_id, token_date) VALUES (?, ?)",
                                                       {patient, c.filed.substr(0, 10)}));
      CORV_ASSIGN_OR_RETURN(int64_t study, tx.InsertID("INSERT INTO radiology_studies (visit_id, patient_id, "
                                                       "modality, description) VALUES (?, ?, 'usg', 'USG')",
                                                       {visit, patient}));
      auto r = tx.Exec(
          "INSERT INTO form_f (number, study_id, patient_id, relative_name, address, mobile, referred_by, children, "
          "lmp, indication, created_at) VALUES (?, ?, ?, 'K', 'A', '9845012345', 'R', 'C', '2026-01-01', 'I', ?)",
          {"F-2026-000" + n, study, patient, c.filed});
      if (!r.ok()) return r.error();
    }
    return {};
  });
  ASSERT_FALSE(err) << err.message();

  Result<std::vector<std::string>> applied = older.Upgrade();
  ASSERT_TRUE(applied.ok()) << applied.error().message();
  ASSERT_FALSE(applied->empty());

  std::vector<Value> got;
  err = db.InTx(Ctx(), [&](Tx& tx) -> Error {
    CORV_RETURN_IF_ERROR(older.Bind(tx, clinic));
    CORV_ASSIGN_OR_RETURN(Rows rows, tx.Query("SELECT age_years FROM form_f ORDER BY number"));
    for (const Row& r : rows) got.push_back(r.OptInt(0) ? Value(*r.OptInt(0)) : Value());
    return {};
  });
  ASSERT_FALSE(err) << err.message();
  ASSERT_EQ(got.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(got[i].is_null(), cases[i].want.is_null()) << cases[i].what;
    if (!got[i].is_null() && !cases[i].want.is_null()) {
      EXPECT_EQ(got[i].AsInt(), cases[i].want.AsInt()) << cases[i].what;
    }
  }
  if (hosted) {
    // Row security is forced on both tables again.
    for (const char* table : {"form_f", "patients"}) {
      Result<Row> forced =
          db.QueryRow(Ctx(), "SELECT relforcerowsecurity FROM pg_class WHERE relname = ?", {std::string(table)});
      ASSERT_TRUE(forced.ok()) << forced.error().message();
      EXPECT_TRUE(forced->Bool(0)) << table;
    }
  }
}

// A clinic on PostgreSQL already upgraded by the release that first kept a
// form's age, which took the day of filing in UTC: the upgrade puts right
// the forms that release aged on the wrong day, and only those.
TEST(FormFAgeMigrationPostgres, FormsAgedOnTheUTCDayTakeTheClinicsDay) {
  CORV_REQUIRE_POSTGRES();
  // The database as the release before this change left it.
  OlderDatabase older("postgres", "0040");
  ASSERT_EQ(older.error(), "");
  DB& db = older.db();

  struct Case {
    std::string what;
    Value born;
    std::string filed;  // UTC
    int64_t stored, want;
  };
  const Value none;
  const std::vector<Case> cases = {
      {"on her birthday at 00:45 in the clinic, aged on the UTC day", "1998-12-18", "2026-12-17 19:15:00", 27,
       28},
      {"at 00:45 the day after her birthday", "1998-12-18", "2026-12-18 19:15:00", 28, 28},
      {"her age entered by staff, no date of birth", none, "2026-12-17 19:15:00", 27, 27},
      {"her date of birth changed since", "1997-06-01", "2026-12-17 19:15:00", 27, 27},
      {"filed after that upgrade, her age from her record", "1998-12-18", "2027-12-17 19:15:00", 28, 28},
  };
  int64_t clinic = 0;
  Error err = db.InTx(Ctx(), [&](Tx& tx) -> Error {
    CORV_ASSIGN_OR_RETURN(clinic, older.NewClinic(tx));
    for (size_t i = 0; i < cases.size(); ++i) {
      const Case& c = cases[i];
      const std::string n = std::to_string(i + 1);
      CORV_ASSIGN_OR_RETURN(int64_t patient,
                            tx.InsertID("INSERT INTO patients (code, name, sex, date_of_birth, age_years) "
                                        "VALUES (?, ?, 'female', ?, 40)",
                                        {"P-00000" + n, c.what, c.born}));
      CORV_ASSIGN_OR_RETURN(int64_t visit,
                            tx.InsertID("INSERT INTO visits (patient_id, token_date) VALUES (?, ?)",
                                        {patient, c.filed.substr(0, 10)}));
      CORV_ASSIGN_OR_RETURN(int64_t study, tx.InsertID("INSERT INTO radiology_studies (visit_id, patient_id, "
                                                       "modality, description) VALUES (?, ?, 'usg', 'USG')",
                                                       {visit, patient}));
      auto r = tx.Exec(
          "INSERT INTO form_f (number, study_id, patient_id, relative_name, address, mobile, referred_by, "
          "children, "
          "lmp, indication, created_at, age_years) VALUES (?, ?, ?, 'K', 'A', '9845012345', 'R', 'C', "
          "'2026-01-01', 'I', ?, ?)",
          {"F-2026-000" + n, study, patient, c.filed, c.stored});
      if (!r.ok()) return r.error();
    }
    // The clinic took that upgrade between the forms filed before it and
    // the one filed after.
    auto r = tx.Exec(
        "UPDATE schema_migrations SET applied_at = '2027-01-01 00:00:00' WHERE version = "
        "'0036_form_f_age'");
    return r.ok() ? Error() : r.error();
  });
  ASSERT_FALSE(err) << err.message();

  Result<std::vector<std::string>> applied = older.Upgrade();
  ASSERT_TRUE(applied.ok()) << applied.error().message();
  ASSERT_FALSE(applied->empty());

  std::vector<int64_t> got;
  err = db.InTx(Ctx(), [&](Tx& tx) -> Error {
    CORV_RETURN_IF_ERROR(older.Bind(tx, clinic));
    CORV_ASSIGN_OR_RETURN(Rows rows, tx.Query("SELECT age_years FROM form_f ORDER BY number"));
    for (const Row& r : rows) got.push_back(r.Int(0));
    return {};
  });
  ASSERT_FALSE(err) << err.message();
  ASSERT_EQ(got.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(got[i], cases[i].want) << cases[i].what;
  for (const char* table : {"form_f", "patients"}) {
    Result<Row> forced = db.QueryRow(Ctx(), "SELECT relforcerowsecurity FROM pg_class WHERE relname = ?",
                                     {std::string(table)});
    ASSERT_TRUE(forced.ok()) << forced.error().message();
    EXPECT_TRUE(forced->Bool(0)) << table;
  }
}

INSTANTIATE_TEST_SUITE_P(Engines, FormFAgeMigration, ::testing::Values("sqlite", "postgres"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace corv::store::testing
