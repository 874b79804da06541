// The visits of home collections booked before the visit carried the mark:
// an upgrade marks each, in every clinic, and no other visit, so the day's
// lists keep leaving them out.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "store/older_database.h"

namespace corv::store::testing {
namespace {

class HomeCollectionVisitsMigration : public ::testing::TestWithParam<std::string> {};

TEST_P(HomeCollectionVisitsMigration, EveryCollectionsVisitIsMarkedAndNoOther) {
  const bool hosted = GetParam() == "postgres";
  if (hosted) CORV_REQUIRE_POSTGRES();
  // The database as the release before this change left it.
  OlderDatabase older(GetParam(), hosted ? "0044" : "0058");
  ASSERT_EQ(older.error(), "");
  DB& db = older.db();

  // Two clinics on PostgreSQL (one on SQLite), each with a collection
  // still booked, one cancelled with its visit, and a desk visit whose
  // reason happens to read the same.
  const int clinics = hosted ? 2 : 1;
  std::vector<int64_t> clinic_ids;
  for (int c = 0; c < clinics; ++c) {
    Error err = db.InTx(Ctx(), [&](Tx& tx) -> Error {
      CORV_ASSIGN_OR_RETURN(int64_t clinic, older.NewClinic(tx));
      clinic_ids.push_back(clinic);
      CORV_ASSIGN_OR_RETURN(int64_t patient,
                            tx.InsertID("INSERT INTO patients (code, name) VALUES ('P-000001', 'Asha')"));
      const char* statuses[] = {"registered", "cancelled", "registered"};
      for (int i = 0; i < 3; ++i) {
        const std::string status = statuses[i];
        CORV_ASSIGN_OR_RETURN(int64_t visit,
                              tx.InsertID("INSERT INTO visits (patient_id, token_date, kind, reason, status) "
                                          "VALUES (?, '2026-12-01', 'op', 'Home collection', ?)",
                                          {patient, status}));
        if (i == 2) continue;  // the desk's visit
        auto r = tx.Exec(
            "INSERT INTO home_collections (patient_id, visit_id, day, slot, address, status) "
            "VALUES (?, ?, '2026-12-01', '07:00', 'MG Road', ?)",
            {patient, visit, status == "cancelled" ? "cancelled" : "booked"});
        if (!r.ok()) return r.error();
      }
      return {};
    });
    ASSERT_FALSE(err) << err.message();
  }

  Result<std::vector<std::string>> applied = older.Upgrade();
  ASSERT_TRUE(applied.ok()) << applied.error().message();
  ASSERT_FALSE(applied->empty());

  for (int64_t clinic : clinic_ids) {
    Error err = db.InTx(Ctx(), [&](Tx& tx) -> Error {
      CORV_RETURN_IF_ERROR(older.Bind(tx, clinic));
      CORV_ASSIGN_OR_RETURN(Rows rows, tx.Query("SELECT v.id, v.home_collection, "
                                                "EXISTS (SELECT 1 FROM home_collections h WHERE h.visit_id = v.id) "
                                                "FROM visits v ORDER BY v.id"));
      EXPECT_EQ(rows.size(), 3u);
      for (const Row& r : rows) EXPECT_EQ(r.Int(1), r.Bool(2) ? 1 : 0) << "visit " << r.Int(0);
      return {};
    });
    ASSERT_FALSE(err) << err.message();
  }
  if (hosted) {
    for (const char* table : {"visits", "home_collections"}) {
      Result<bool> forced = older.RowSecurityForced(table);
      ASSERT_TRUE(forced.ok()) << forced.error().message();
      EXPECT_TRUE(*forced) << table;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Engines, HomeCollectionVisitsMigration, ::testing::Values("sqlite", "postgres"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace corv::store::testing
