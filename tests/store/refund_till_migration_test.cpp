// Credit notes given before a refund came out of the drawer that took the
// bill's money: an upgrade files each under the till that took its bill's
// payment, on both engines. On PostgreSQL it also puts a pharmacy bill's
// payment from before the till was kept, taken by a receptionist, at the
// desk, which the earlier upgrade meant to do but could not see.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "store/older_database.h"

namespace corv::store::testing {
namespace {

class RefundTillMigration : public ::testing::TestWithParam<std::string> {};

TEST_P(RefundTillMigration, ACreditNoteIsFiledUnderTheTillThatTookTheMoney) {
  const bool hosted = GetParam() == "postgres";
  if (hosted) CORV_REQUIRE_POSTGRES();
  // The database as the release before this change left it.
  OlderDatabase older(GetParam(), hosted ? "0043" : "0057");
  ASSERT_EQ(older.error(), "");
  DB& db = older.db();

  struct Case {
    std::string what;
    std::string bill_till;
    Value paid_till;  // null: paid before the till was kept
    std::string collector_role;
    std::string want_payment, want_refund;
  };
  const Value none;
  std::vector<Case> cases = {
      {"a pharmacy bill paid at the desk", "pharmacy", "reception", "receptionist", "reception", "reception"},
      {"a pharmacy bill paid at the counter", "pharmacy", "pharmacy", "pharmacist", "pharmacy", "pharmacy"},
      {"a reception bill paid at the desk", "reception", "reception", "owner", "reception", "reception"},
      {"a pharmacy bill paid by the owner before tills were kept", "pharmacy", none, "owner", "", "pharmacy"},
      {"a reception bill paid before tills were kept", "reception", none, "receptionist", "", "reception"},
  };
  // Only PostgreSQL still holds such a payment: the earlier upgrade put
  // SQLite's at the desk.
  if (hosted) {
    cases.push_back({"a pharmacy bill paid by a receptionist before tills were kept", "pharmacy", none,
                     "receptionist", "reception", "reception"});
  }
  int64_t clinic = 0;
  Error err = db.InTx(Ctx(), [&](Tx& tx) -> Error {
    CORV_ASSIGN_OR_RETURN(clinic, older.NewClinic(tx));
    CORV_ASSIGN_OR_RETURN(int64_t patient,
                          tx.InsertID("INSERT INTO patients (code, name) VALUES ('P-000001', 'Asha')"));
    for (size_t i = 0; i < cases.size(); ++i) {
      const Case& c = cases[i];
      const std::string n = std::to_string(i + 1);
      CORV_ASSIGN_OR_RETURN(int64_t staff,
                            tx.InsertID("INSERT INTO staff (name, role, pin_hash) VALUES (?, ?, 'x')",
                                        {"Staff " + n, c.collector_role}));
      CORV_ASSIGN_OR_RETURN(
          int64_t bill,
          tx.InsertID("INSERT INTO invoices (number, patient_id, status, till, subtotal_paise, total_paise, "
                      "paid_at) VALUES (?, ?, 'paid', ?, 20000, 20000, '2026-12-01 06:00:00')",
                      {"IN-" + n, patient, c.bill_till}));
      auto r = tx.Exec(
          "INSERT INTO payments (invoice_id, mode, amount_paise, collected_by, till) VALUES (?, 'cash', "
          "20000, ?, ?)",
          {bill, staff, c.paid_till});
      if (!r.ok()) return r.error();
      // The release before filed every credit note under its bill's till.
      r = tx.Exec(
          "INSERT INTO refunds (number, invoice_id, till, mode, amount_paise, reason, given_by, approved_by) "
          "VALUES (?, ?, ?, 'cash', 8000, 'mistake', ?, ?)",
          {"CN-" + n, bill, c.bill_till, staff, staff});
      if (!r.ok()) return r.error();
    }
    return {};
  });
  ASSERT_FALSE(err) << err.message();

  Result<std::vector<std::string>> applied = older.Upgrade();
  ASSERT_TRUE(applied.ok()) << applied.error().message();
  ASSERT_FALSE(applied->empty());

  std::vector<std::pair<std::string, std::string>> got;
  err = db.InTx(Ctx(), [&](Tx& tx) -> Error {
    CORV_RETURN_IF_ERROR(older.Bind(tx, clinic));
    CORV_ASSIGN_OR_RETURN(Rows rows,
                          tx.Query("SELECT COALESCE(p.till, ''), r.till FROM refunds r "
                                   "JOIN payments p ON p.invoice_id = r.invoice_id ORDER BY r.id"));
    for (const Row& r : rows) got.emplace_back(r.Text(0), r.Text(1));
    return {};
  });
  ASSERT_FALSE(err) << err.message();
  ASSERT_EQ(got.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(got[i].first, cases[i].want_payment) << cases[i].what;
    EXPECT_EQ(got[i].second, cases[i].want_refund) << cases[i].what;
  }
  if (hosted) {
    // Row security is forced on every table again.
    for (const char* table : {"payments", "refunds", "invoices", "staff"}) {
      Result<bool> forced = older.RowSecurityForced(table);
      ASSERT_TRUE(forced.ok()) << forced.error().message();
      EXPECT_TRUE(*forced) << table;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Engines, RefundTillMigration, ::testing::Values("sqlite", "postgres"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace corv::store::testing
