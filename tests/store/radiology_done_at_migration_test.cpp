// The studies stored before a study's finishing time was a column of its
// own: after an upgrade each one, in every clinic, is finished at its
// report's time, else at the time it was taken, and one not taken yet is
// not finished; the column follows a report written later.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "store/older_database.h"

namespace corv::store::testing {
namespace {

class RadiologyDoneAtMigration : public ::testing::TestWithParam<std::string> {};

TEST_P(RadiologyDoneAtMigration, EachStudyIsFinishedAtItsReportElseWhenItWasTaken) {
  const bool hosted = GetParam() == "postgres";
  if (hosted) CORV_REQUIRE_POSTGRES();
  // The database as the release before this change left it.
  OlderDatabase older(GetParam(), hosted ? "0050" : "0065");
  ASSERT_EQ(older.error(), "");
  DB& db = older.db();

  const int clinics = hosted ? 2 : 1;
  std::vector<int64_t> clinic_ids;
  for (int c = 0; c < clinics; ++c) {
    Error err = db.InTx(Ctx(), [&](Tx& tx) -> Error {
      CORV_ASSIGN_OR_RETURN(int64_t clinic, older.NewClinic(tx));
      clinic_ids.push_back(clinic);
      CORV_ASSIGN_OR_RETURN(int64_t patient,
                            tx.InsertID("INSERT INTO patients (code, name) VALUES ('P-000001', 'Asha')"));
      CORV_ASSIGN_OR_RETURN(int64_t visit, tx.InsertID("INSERT INTO visits (patient_id, token_date, kind, status) "
                                                       "VALUES (?, '2026-12-01', 'op', 'closed')",
                                                       {patient}));
      auto r = tx.Exec(
          "INSERT INTO radiology_studies (visit_id, patient_id, modality, description, status, taken_at, "
          "reported_at) VALUES (?, ?, 'xray', 'Chest', 'reported', '2026-12-01 04:00:00', '2026-12-01 06:30:00'), "
          "(?, ?, 'xray', 'Chest', 'done', '2026-12-02 05:00:00', NULL), "
          "(?, ?, 'xray', 'Chest', 'waiting', NULL, NULL)",
          {visit, patient, visit, patient, visit, patient});
      return r.ok() ? Error() : r.error();
    });
    ASSERT_FALSE(err) << err.message();
  }

  Result<std::vector<std::string>> applied = older.Upgrade();
  ASSERT_TRUE(applied.ok()) << applied.error().message();
  ASSERT_FALSE(applied->empty());

  for (int64_t clinic : clinic_ids) {
    Error err = db.InTx(Ctx(), [&](Tx& tx) -> Error {
      CORV_RETURN_IF_ERROR(older.Bind(tx, clinic));
      CORV_ASSIGN_OR_RETURN(Rows rows, tx.Query("SELECT done_at FROM radiology_studies ORDER BY id"));
      std::vector<std::string> done;
      for (const Row& r : rows) {
        auto at = r.Instant(0);
        done.push_back(at ? SQLTime(*at) : "none");
      }
      EXPECT_EQ(done, (std::vector<std::string>{"2026-12-01 06:30:00", "2026-12-02 05:00:00", "none"}));
      CORV_ASSIGN_OR_RETURN(auto reported,
                            tx.Exec("UPDATE radiology_studies SET status = 'reported', "
                                    "reported_at = '2026-12-02 07:00:00' WHERE status = 'done'"));
      EXPECT_EQ(reported.rows_affected, 1);
      CORV_ASSIGN_OR_RETURN(Row later, tx.QueryRow("SELECT COUNT(*) FROM radiology_studies "
                                                   "WHERE done_at >= '2026-12-02 06:00:00'"));
      EXPECT_EQ(later.Int(0), 1);
      return {};
    });
    ASSERT_FALSE(err) << err.message();
  }
}

INSTANTIATE_TEST_SUITE_P(Engines, RadiologyDoneAtMigration, ::testing::Values("sqlite", "postgres"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace corv::store::testing
