// Consumables handed over against a work order before the hand-over wrote
// dispenses left only their stock movements, so their bill lines counted no
// cost: an upgrade gives each movement its dispenses row on the order's
// line, on both engines, and leaves other movements alone.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "store/older_database.h"

namespace corv::store::testing {
namespace {

class OrderDispensesMigration : public ::testing::TestWithParam<std::string> {};

TEST_P(OrderDispensesMigration, AHandOverOfAnOrderGetsItsDispenseOnItsLine) {
  const bool hosted = GetParam() == "postgres";
  if (hosted) CORV_REQUIRE_POSTGRES();
  OlderDatabase older(GetParam(), hosted ? "0041" : "0055");
  ASSERT_EQ(older.error(), "");
  DB& db = older.db();

  int64_t clinic = 0, staff = 0, kit = 0, gloves = 0;
  int64_t named_line = 0, stand_in_line = 0, counter_line = 0;
  Error err = db.InTx(Ctx(), [&](Tx& tx) -> Error {
    CORV_ASSIGN_OR_RETURN(clinic, older.NewClinic(tx));
    CORV_ASSIGN_OR_RETURN(staff, tx.InsertID("INSERT INTO staff (name, role, pin_hash) VALUES ('Pia', "
                                             "'pharmacist', 'x')"));
    CORV_ASSIGN_OR_RETURN(int64_t patient,
                          tx.InsertID("INSERT INTO patients (code, name) VALUES ('P-000001', 'Asha')"));
    CORV_ASSIGN_OR_RETURN(int64_t visit, tx.InsertID("INSERT INTO visits (patient_id, token_date) VALUES (?, "
                                                     "'2026-12-10')",
                                                     {patient}));
    CORV_ASSIGN_OR_RETURN(kit, tx.InsertID("INSERT INTO medicines (name, is_consumable) VALUES ('Gloves, "
                                           "Syringe, Band Aid', 1)"));
    CORV_ASSIGN_OR_RETURN(gloves, tx.InsertID("INSERT INTO medicines (name, is_consumable) VALUES ('Gloves', 1)"));
    CORV_ASSIGN_OR_RETURN(int64_t kit_batch, tx.InsertID("INSERT INTO medicine_batches (medicine_id, batch_no, "
                                                         "expiry, qty, cost_paise) VALUES (?, 'K1', '2099-01', "
                                                         "2, 5000)",
                                                         {kit}));
    CORV_ASSIGN_OR_RETURN(int64_t glove_batch, tx.InsertID("INSERT INTO medicine_batches (medicine_id, batch_no, "
                                                           "expiry, qty, cost_paise) VALUES (?, 'G1', "
                                                           "'2099-01', 9, 900)",
                                                           {gloves}));
    CORV_ASSIGN_OR_RETURN(int64_t bill, tx.InsertID("INSERT INTO invoices (number, patient_id, visit_id, status, "
                                                    "paid_at) VALUES ('RB-1', ?, ?, 'paid', '2026-12-10 05:00:00')",
                                                    {patient, visit}));
    auto line = [&](const std::string& what, const std::string& category) {
      return tx.InsertID("INSERT INTO invoice_items (invoice_id, description, category, qty, unit_price_paise, "
                         "amount_paise) VALUES (?, ?, ?, 8, 10000, 80000)",
                         {bill, what, category});
    };
    CORV_ASSIGN_OR_RETURN(named_line, line("Gloves, syringe, band aid", "consumable"));
    CORV_ASSIGN_OR_RETURN(stand_in_line, line("Gloves, syringe, band aid", "consumable"));
    CORV_ASSIGN_OR_RETURN(counter_line, line("Gloves", "medicine"));
    auto order = [&](Value line_id) {
      return tx.InsertID("INSERT INTO orders (visit_id, invoice_item_id, kind, description, status, released_at, "
                         "completed_at, completed_by) VALUES (?, ?, 'pharmacy', 'Gloves, syringe, band aid', "
                         "'completed', '2026-12-10 05:00:00', '2026-12-10 06:00:00', ?)",
                         {visit, line_id, staff});
    };
    CORV_ASSIGN_OR_RETURN(int64_t named, order(named_line));
    CORV_ASSIGN_OR_RETURN(int64_t stand_in, order(stand_in_line));
    CORV_ASSIGN_OR_RETURN(int64_t lineless, order(Value()));
    struct Move {
      int64_t medicine, batch, delta;
      std::string ref_type;
      int64_t ref_id;
    };
    // The named kit over two movements, gloves in its place, an order
    // without a line, and a counter dispense with its own row already.
    for (const Move& m : std::vector<Move>{{kit, kit_batch, -6, "order", named},
                                           {kit, kit_batch, -2, "order", named},
                                           {gloves, glove_batch, -8, "order", stand_in},
                                           {gloves, glove_batch, -1, "order", lineless},
                                           {gloves, glove_batch, -3, "invoice", bill}}) {
      auto r = tx.Exec("INSERT INTO stock_movements (medicine_id, batch_id, delta, reason, ref_type, ref_id, "
                       "created_by, created_at) VALUES (?, ?, ?, 'dispense', ?, ?, ?, '2026-12-10 06:00:00')",
                       {m.medicine, m.batch, m.delta, m.ref_type, m.ref_id, staff});
      if (!r.ok()) return r.error();
    }
    auto r = tx.Exec("INSERT INTO dispenses (invoice_item_id, medicine_id, batch_id, qty, dispensed_by, "
                     "dispensed_at) VALUES (?, ?, ?, 3, ?, '2026-12-10 06:00:00')",
                     {counter_line, gloves, glove_batch, staff});
    return r.ok() ? Error() : r.error();
  });
  ASSERT_FALSE(err) << err.message();

  Result<std::vector<std::string>> applied = older.Upgrade();
  ASSERT_TRUE(applied.ok()) << applied.error().message();
  ASSERT_FALSE(applied->empty());

  std::vector<std::string> got;
  err = db.InTx(Ctx(), [&](Tx& tx) -> Error {
    CORV_RETURN_IF_ERROR(older.Bind(tx, clinic));
    CORV_ASSIGN_OR_RETURN(Rows rows, tx.Query("SELECT invoice_item_id, medicine_id, qty, substituted, dispensed_by, "
                                              "dispensed_at FROM dispenses ORDER BY id"));
    for (const Row& r : rows) {
      got.push_back(std::to_string(r.Int(0)) + " " + std::to_string(r.Int(1)) + " " + std::to_string(r.Int(2)) +
                    " " + std::to_string(r.Int(3)) + " " + std::to_string(r.Int(4)) + " " +
                    timeutil::Stored(r.Instant(5).value_or(Time{})));
    }
    return {};
  });
  ASSERT_FALSE(err) << err.message();
  auto row = [&](int64_t line, int64_t medicine, int qty, int substituted) {
    return std::to_string(line) + " " + std::to_string(medicine) + " " + std::to_string(qty) + " " +
           std::to_string(substituted) + " " + std::to_string(staff) + " 2026-12-10 06:00:00";
  };
  EXPECT_EQ(got, (std::vector<std::string>{row(counter_line, gloves, 3, 0), row(named_line, kit, 6, 0),
                                           row(named_line, kit, 2, 0), row(stand_in_line, gloves, 8, 1)}));
  if (hosted) {
    for (const char* table : {"dispenses", "stock_movements", "orders", "medicines"}) {
      Result<Row> forced =
          db.QueryRow(Ctx(), "SELECT relforcerowsecurity FROM pg_class WHERE relname = ?", {std::string(table)});
      ASSERT_TRUE(forced.ok()) << forced.error().message();
      EXPECT_TRUE(forced->Bool(0)) << table;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Engines, OrderDispensesMigration, ::testing::Values("sqlite", "postgres"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace corv::store::testing
