// Credit notes keep the till they were filed under, whose drawer paid them,
// through the upgrades that brought in the till that took a bill's money,
// on both engines: one from the release before, and one of a clinic that
// already ran the upgrade which moved them (it gets them back, and keeps
// those given since). On PostgreSQL the upgrade also puts a pharmacy bill's
// payment from before the till was kept, taken by a receptionist, at the
// desk, which the earlier upgrade meant to do but could not see.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "store/older_database.h"

namespace corv::store::testing {
namespace {

class RefundTillMigration : public ::testing::TestWithParam<std::string> {
 protected:
  struct Case {
    std::string what;
    std::string bill_till;
    Value paid_till;  // null: paid before the till was kept
    std::string giver_role;
    std::string filed;  // the till the credit note was filed under when given
    std::string given;  // when it was given
    std::string want_payment, want_refund;
  };

  // Files each case as a paid bill of ₹200 with its payment (collected by
  // the giver) and a credit note of ₹80; the clinic on PostgreSQL (made on
  // the first call).
  Error File(OlderDatabase& older, const std::vector<Case>& cases, size_t first) {
    return older.db().InTx(Ctx(), [&](Tx& tx) -> Error {
      if (!filed_) {
        filed_ = true;
        CORV_ASSIGN_OR_RETURN(clinic_, older.NewClinic(tx));
        CORV_ASSIGN_OR_RETURN(patient_,
                              tx.InsertID("INSERT INTO patients (code, name) VALUES ('P-000001', 'Asha')"));
      } else {
        CORV_RETURN_IF_ERROR(older.Bind(tx, clinic_));
      }
      for (size_t i = first; i < cases.size(); ++i) {
        const Case& c = cases[i];
        const std::string n = std::to_string(i + 1);
        CORV_ASSIGN_OR_RETURN(int64_t staff,
                              tx.InsertID("INSERT INTO staff (name, role, pin_hash) VALUES (?, ?, 'x')",
                                          {"Staff " + n, c.giver_role}));
        CORV_ASSIGN_OR_RETURN(
            int64_t bill,
            tx.InsertID(
                "INSERT INTO invoices (number, patient_id, status, till, subtotal_paise, total_paise, "
                "paid_at) VALUES (?, ?, 'paid', ?, 20000, 20000, '2026-12-01 06:00:00')",
                {"IN-" + n, patient_, c.bill_till}));
        auto r = tx.Exec(
            "INSERT INTO payments (invoice_id, mode, amount_paise, collected_by, till, created_at) VALUES "
            "(?, 'cash', 20000, ?, ?, '2026-12-01 06:00:00')",
            {bill, staff, c.paid_till});
        if (!r.ok()) return r.error();
        r = tx.Exec(
            "INSERT INTO refunds (number, invoice_id, till, mode, amount_paise, reason, given_by, "
            "approved_by, "
            "created_at) VALUES (?, ?, ?, 'cash', 8000, 'mistake', ?, ?, ?)",
            {"CN-" + n, bill, c.filed, staff, staff, c.given});
        if (!r.ok()) return r.error();
      }
      return {};
    });
  }

  // Each credit note's bill's payment till ("" when none) and its own till,
  // in the order filed.
  std::vector<std::pair<std::string, std::string>> Tills(OlderDatabase& older) {
    std::vector<std::pair<std::string, std::string>> got;
    Error err = older.db().InTx(Ctx(), [&](Tx& tx) -> Error {
      CORV_RETURN_IF_ERROR(older.Bind(tx, clinic_));
      CORV_ASSIGN_OR_RETURN(Rows rows,
                            tx.Query("SELECT COALESCE(p.till, ''), r.till FROM refunds r "
                                     "JOIN payments p ON p.invoice_id = r.invoice_id ORDER BY r.id"));
      for (const Row& r : rows) got.emplace_back(r.Text(0), r.Text(1));
      return {};
    });
    EXPECT_FALSE(err) << err.message();
    return got;
  }

  void Expect(OlderDatabase& older, const std::vector<Case>& cases) {
    const auto got = Tills(older);
    ASSERT_EQ(got.size(), cases.size());
    for (size_t i = 0; i < cases.size(); ++i) {
      EXPECT_EQ(got[i].first, cases[i].want_payment) << cases[i].what;
      EXPECT_EQ(got[i].second, cases[i].want_refund) << cases[i].what;
    }
    if (GetParam() == "postgres") {
      // Row security is forced on every table again.
      for (const char* table : {"payments", "refunds", "invoices", "staff"}) {
        Result<bool> forced = older.RowSecurityForced(table);
        ASSERT_TRUE(forced.ok()) << forced.error().message();
        EXPECT_TRUE(*forced) << table;
      }
    }
  }

  bool filed_ = false;
  int64_t clinic_ = 0, patient_ = 0;
};

// Given on the release before, which filed every credit note under its
// bill's till, and paid it from that till's drawer.
constexpr const char* kBefore = "2026-12-01 06:30:00";

TEST_P(RefundTillMigration, ACreditNoteKeepsTheTillItWasGivenAt) {
  const bool hosted = GetParam() == "postgres";
  if (hosted) CORV_REQUIRE_POSTGRES();
  // The database as the release before this change left it.
  OlderDatabase older(GetParam(), hosted ? "0043" : "0057");
  ASSERT_EQ(older.error(), "");
  const Value none;
  std::vector<Case> cases = {
      {"a pharmacy bill paid at the desk, refunded by the pharmacist", "pharmacy", "reception", "pharmacist",
       "pharmacy", kBefore, "reception", "pharmacy"},
      {"a pharmacy bill paid at the counter", "pharmacy", "pharmacy", "pharmacist", "pharmacy", kBefore,
       "pharmacy", "pharmacy"},
      {"a reception bill paid at the desk", "reception", "reception", "owner", "reception", kBefore,
       "reception", "reception"},
      {"a pharmacy bill paid by the owner before tills were kept", "pharmacy", none, "owner", "pharmacy",
       kBefore, "", "pharmacy"},
      {"a reception bill paid before tills were kept", "reception", none, "receptionist", "reception",
       kBefore, "", "reception"},
  };
  // Only PostgreSQL still holds such a payment: the earlier upgrade put
  // SQLite's at the desk.
  if (hosted) {
    cases.push_back({"a pharmacy bill paid by a receptionist before tills were kept", "pharmacy", none,
                     "receptionist", "pharmacy", kBefore, "reception", "pharmacy"});
  }
  Error err = File(older, cases, 0);
  ASSERT_FALSE(err) << err.message();

  Result<std::vector<std::string>> applied = older.Upgrade();
  ASSERT_TRUE(applied.ok()) << applied.error().message();
  ASSERT_FALSE(applied->empty());
  Expect(older, cases);
}

TEST_P(RefundTillMigration, AClinicThatRanTheMoveGetsItsCreditNotesBack) {
  const bool hosted = GetParam() == "postgres";
  if (hosted) CORV_REQUIRE_POSTGRES();
  OlderDatabase older(GetParam(), hosted ? "0043" : "0057");
  ASSERT_EQ(older.error(), "");
  std::vector<Case> cases = {
      {"the pharmacist's refund of a desk-paid pharmacy bill, given before", "pharmacy", "reception",
       "pharmacist", "pharmacy", kBefore, "reception", "pharmacy"},
      {"the owner's refund of a desk-paid pharmacy bill, given before", "pharmacy", "reception", "owner",
       "pharmacy", kBefore, "reception", "pharmacy"},
      {"a refund of a pharmacy bill paid at the counter, given before", "pharmacy", "pharmacy", "pharmacist",
       "pharmacy", kBefore, "pharmacy", "pharmacy"},
  };
  Error err = File(older, cases, 0);
  ASSERT_FALSE(err) << err.message();

  // The release that moved them, upgraded to on 5 Dec: each credit note of
  // a desk-paid bill now stands at the desk.
  FixedClock upgraded(*timeutil::ParseStored("2026-12-05 04:00:00"));
  Result<std::vector<std::string>> moved = older.UpgradeTo(hosted ? "0046" : "0061", upgraded);
  ASSERT_TRUE(moved.ok()) << moved.error().message();
  const auto after_move = Tills(older);
  ASSERT_EQ(after_move.size(), cases.size());
  EXPECT_EQ(after_move[0].second, "reception");
  EXPECT_EQ(after_move[1].second, "reception");

  // Given since, at the till that took the money, by whoever gives refunds
  // there: they keep it.
  const size_t since = cases.size();
  cases.push_back({"the receptionist's refund of a desk-paid pharmacy bill, given since", "pharmacy",
                   "reception", "receptionist", "reception", "2026-12-08 05:00:00", "reception",
                   "reception"});
  cases.push_back({"the owner's refund of a desk-paid pharmacy bill, given since", "pharmacy", "reception",
                   "owner", "reception", "2026-12-08 05:00:00", "reception", "reception"});
  err = File(older, cases, since);
  ASSERT_FALSE(err) << err.message();

  Result<std::vector<std::string>> applied = older.Upgrade();
  ASSERT_TRUE(applied.ok()) << applied.error().message();
  ASSERT_FALSE(applied->empty());
  Expect(older, cases);
}

INSTANTIATE_TEST_SUITE_P(Engines, RefundTillMigration, ::testing::Values("sqlite", "postgres"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace corv::store::testing
