// The lab results filed before orders kept their result's time: an upgrade
// gives an order the time its result was entered only where that differs
// from its completion (a result signed after it was entered), in every
// clinic, so each completed lab order keeps the time the doctor's results
// showed it at, and the others are left as they were.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "store/older_database.h"

namespace corv::store::testing {
namespace {

class ResultsByDoctorMigration : public ::testing::TestWithParam<std::string> {};

TEST_P(ResultsByDoctorMigration, EachResultKeepsItsTimeAndOnlySignedOnesAreWritten) {
  const bool hosted = GetParam() == "postgres";
  if (hosted) CORV_REQUIRE_POSTGRES();
  // The database as the release before this change left it.
  OlderDatabase older(GetParam(), hosted ? "0048" : "0063");
  ASSERT_EQ(older.error(), "");
  DB& db = older.db();

  // Each order: kind, status, its completion, its result's entry (or none
  // for no result row, "null" for a row without one).
  struct Order {
    const char* kind;
    const char* status;
    const char* completed;
    const char* entered;
    const char* expected;  // result_entered_at after the upgrade, "" for NULL
  } orders[] = {
      {"lab", "completed", "2026-03-10 10:00:00", "2026-03-10 10:00:00", ""},  // entered as it completed
      {"lab", "completed", "2026-03-10 12:00:00", "2026-03-10 09:30:00",
       "2026-03-10 09:30:00"},                                                      // signed later
      {"lab", "completed", "2026-03-10 11:00:00", nullptr, ""},                     // no result row
      {"lab", "completed", "2026-03-10 11:30:00", "null", ""},                      // a report file alone
      {"lab", "completed", nullptr, "2026-03-10 08:00:00", "2026-03-10 08:00:00"},  // no completion kept
      {"lab", "in_progress", nullptr, "2026-03-10 10:30:00", ""},  // waiting for the signature
      {"procedure", "completed", "2026-03-10 12:30:00", nullptr, ""},
  };
  const int clinics = hosted ? 2 : 1;
  std::vector<int64_t> clinic_ids;
  for (int c = 0; c < clinics; ++c) {
    Error err = db.InTx(Ctx(), [&](Tx& tx) -> Error {
      CORV_ASSIGN_OR_RETURN(int64_t clinic, older.NewClinic(tx));
      clinic_ids.push_back(clinic);
      CORV_ASSIGN_OR_RETURN(
          int64_t doctor,
          tx.InsertID("INSERT INTO staff (name, role, pin_hash) VALUES ('Dr Rao', 'doctor', '')"));
      CORV_ASSIGN_OR_RETURN(int64_t patient,
                            tx.InsertID("INSERT INTO patients (code, name) VALUES ('P-000001', 'Asha')"));
      CORV_ASSIGN_OR_RETURN(int64_t visit,
                            tx.InsertID("INSERT INTO visits (patient_id, token_date, kind, status) "
                                        "VALUES (?, '2026-03-10', 'op', 'closed')",
                                        {patient}));
      for (const Order& o : orders) {
        CORV_ASSIGN_OR_RETURN(
            int64_t id,
            tx.InsertID("INSERT INTO orders (visit_id, kind, description, status, ordered_by, released_at, "
                        "completed_at) VALUES (?, ?, 'Haemoglobin', ?, ?, '2026-03-10 08:00:00', ?)",
                        {visit, o.kind, o.status, doctor, o.completed ? Value(o.completed) : Value()}));
        if (!o.entered) continue;
        const std::string entered = o.entered;
        auto r = tx.Exec("INSERT INTO lab_results (order_id, number, completed_at) VALUES (?, ?, ?)",
                         {id, "LB-" + std::to_string(id), entered == "null" ? Value() : Value(entered)});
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
      CORV_ASSIGN_OR_RETURN(
          Rows rows,
          tx.Query(
              "SELECT CAST(o.result_entered_at AS TEXT), "
              "COALESCE(o.result_entered_at, o.completed_at) = COALESCE(lr.completed_at, o.completed_at) "
              "OR (o.completed_at IS NULL AND lr.completed_at IS NULL) "
              "FROM orders o LEFT JOIN lab_results lr ON lr.order_id = o.id ORDER BY o.id"));
      EXPECT_EQ(rows.size(), std::size(orders));
      for (size_t i = 0; i < rows.size() && i < std::size(orders); ++i) {
        EXPECT_EQ(rows[i].Text(0), orders[i].expected) << "order " << i;
        if (std::string(orders[i].kind) == "lab" && std::string(orders[i].status) == "completed") {
          EXPECT_TRUE(rows[i].Bool(1)) << "order " << i << " keeps the time it was shown at";
        }
      }
      return {};
    });
    ASSERT_FALSE(err) << err.message();
  }
  if (hosted) {
    for (const char* table : {"orders", "lab_results"}) {
      Result<bool> forced = older.RowSecurityForced(table);
      ASSERT_TRUE(forced.ok()) << forced.error().message();
      EXPECT_TRUE(*forced) << table;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Engines, ResultsByDoctorMigration, ::testing::Values("sqlite", "postgres"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace corv::store::testing
