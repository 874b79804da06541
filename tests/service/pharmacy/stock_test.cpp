// The calendar rules of batch stock (expired, expiring, this month's batch)
// and the batch chooser, on a fixed clock, on both engines.
#include <gtest/gtest.h>

#include <algorithm>

#include "base/log.h"
#include "realtime/hub.h"
#include "service/billing/billing.h"
#include "service/common/errors.h"
#include "service/fixture.h"
#include "service/pharmacy/move_stock.h"
#include "service/pharmacy/pharmacy.h"

namespace corv::service {
namespace {

using servicetest::Engine;
using servicetest::TestDB;

// Each test runs once per engine. Members are destroyed in reverse order of declaration, so
// pharmacy goes before the test database, and the clock goes last.
class PharmacyStockTest : public ::testing::TestWithParam<Engine> {
 protected:
  void SetUp() override {
    // GTEST_SKIP returns from SetUp and gtest then leaves out the test body, so no test touches
    // the pointers that are still null here.
    if (!TestDB::Available(GetParam())) GTEST_SKIP() << "PostgreSQL not configured";
    t = std::make_unique<TestDB>(GetParam());
    auto hub = std::make_shared<realtime::Hub>(Logger::Discard(),
                                               [](const Ctx& c) { return store::ClinicFrom(c).value_or(0); });
    pharmacy = std::make_unique<Pharmacy>(t->db, hub, std::make_shared<Billing>(t->db, hub), clock);
    staff = t->AddStaff("Pia", "pharmacist");
  }

  // Inserts the batch by SQL rather than through ReceiveStock, which refuses a batch expiring this
  // month and so could not set up the old stock these tests need. The id is read back by medicine
  // and batch number, so a test must not repeat that pair.
  int64_t Batch(int64_t medicine, const std::string& no, const std::string& expiry, int64_t qty) {
    t->Exec("INSERT INTO medicine_batches (medicine_id, batch_no, expiry, qty) VALUES (?, ?, ?, ?)",
            {medicine, no, expiry, qty});
    return t->Int("SELECT id FROM medicine_batches WHERE medicine_id = ? AND batch_no = ?", {medicine, no});
  }

  // 30 November 2026, noon on the clinic's clock.
  FixedClock clock{timeutil::LocalMidnight(Date{2026, 11, 30}) + std::chrono::hours(12)};
  std::unique_ptr<TestDB> t;
  std::unique_ptr<Pharmacy> pharmacy;
  int64_t staff = 0;
};

TEST_P(PharmacyStockTest, StockFlagsFollowTheLocalMonth) {
  const int64_t med = t->AddMedicine("Amoxicillin", 1200, 1200);
  // A reorder level of 10 puts MAR, with 10 in stock, exactly on the limit and therefore low,
  // while APR with 11 is not.
  t->Exec("UPDATE medicines SET reorder_level = 10, hsn = '3004' WHERE id = ?", {med});
  const int64_t empty = t->AddMedicine("Gauze", 500, 0);
  Batch(empty, "G0", "2028-01", 0);
  struct Case {
    std::string batch, expiry;
    int64_t qty;
    bool expired, expiring, low;
  };
  // With the clock on 30 November, a batch marked 2026-11 is expiring but not yet expired, since a
  // batch lasts through its month. Three months on would be 30 February, which runs over to 2
  // March 2027, so March still counts as expiring and April does not.
  const Case cases[] = {
      {"OCT", "2026-10", 50, true, false, false},
      {"NOV", "2026-11", 50, false, true, false},
      {"MAR", "2027-03", 10, false, true, true},  // 30 Nov + 3 months runs into March
      {"APR", "2027-04", 11, false, false, false},
  };
  for (const auto& c : cases) Batch(med, c.batch, c.expiry, c.qty);

  // The medicine carries its HSN code and a rate of 1200 basis points in both passes. Without the
  // flag the label must leave them blank and zero.
  for (bool gst : {false, true}) {
    auto rows = pharmacy->Stock(t->ctx, gst);
    ASSERT_TRUE(rows.ok()) << rows.error().message();
    // The four cases and the empty Gauze batch, which is listed although it holds nothing.
    ASSERT_EQ(rows->size(), 5u);
    for (const auto& c : cases) {
      auto it =
          std::find_if(rows->begin(), rows->end(), [&](const StockRow& r) { return r.batch == c.batch; });
      // An ASSERT, because the lines below dereference the iterator.
      ASSERT_NE(it, rows->end()) << c.batch;
      EXPECT_EQ(it->expired, c.expired) << c.batch;
      EXPECT_EQ(it->expiring, c.expiring) << c.batch;
      EXPECT_EQ(it->low_stock, c.low) << c.batch;
      EXPECT_EQ(it->label.hsn, gst ? "3004" : "") << c.batch;
      EXPECT_EQ(it->label.gst_rate_bp, gst ? 1200 : 0) << c.batch;
    }
    EXPECT_EQ(rows->front().batch, "OCT");  // by expiry
    EXPECT_TRUE(rows->back().low_stock);    // an empty batch with no reorder level
  }
}

TEST_P(PharmacyStockTest, ThisMonthsBatchDispensesButIsNotReceived) {
  const int64_t med = t->AddMedicine("Cetirizine", 300, 0);
  const int64_t last_month = Batch(med, "OLD", "2026-10", 100);
  const int64_t this_month = Batch(med, "NOW", "2026-11", 3);

  // Batch 0 leaves the choice to the chooser. OLD expires sooner and holds 100, but it is past its
  // month, so NOW is taken, down to its last 3.
  auto picked = pharmacy->PickBatch(t->ctx, med, 0, 3);
  ASSERT_TRUE(picked.ok()) << picked.error().message();
  EXPECT_EQ(picked->batch_id, this_month);
  EXPECT_EQ(picked->name, "Cetirizine");

  // Naming a batch outright does not get round its expiry.
  auto expired = pharmacy->PickBatch(t->ctx, med, last_month, 1);
  EXPECT_TRUE(expired.error().Is(ErrBatchExpired));
  EXPECT_EQ(expired.error().message(),
            "that batch has expired and cannot be dispensed: Cetirizine batch expired 2026-10");
  // The 100 expired units do not count, and 4 is one more than NOW holds.
  EXPECT_EQ(pharmacy->PickBatch(t->ctx, med, 0, 4).error().message(),
            "there is not enough stock for that: no unexpired batch of Cetirizine has 4 in stock");

  t->Exec("INSERT INTO suppliers (name) VALUES ('Medline')");
  PurchaseRequest req;
  req.supplier_id = t->Int("SELECT id FROM suppliers");
  req.invoice_no = "M-1";
  req.lines.push_back({med, "NEW", "2026-11", 10, 100, 300, 0});
  auto refused = pharmacy->ReceiveStock(t->ctx, staff, req);
  EXPECT_EQ(refused.error().message(),
            "that batch has expired and cannot be dispensed: batch NEW expires 2026-11");
  // Only the expiry changes between the two receipts, so the month alone decided the refusal.
  // December is the first month accepted.
  req.lines[0].expiry = "2026-12";
  EXPECT_TRUE(pharmacy->ReceiveStock(t->ctx, staff, req).ok());

  // The receipt, its new batch and the stock it moved carry the clinic's
  // clock, as does an adjustment.
  ASSERT_FALSE(pharmacy->AdjustStock(t->ctx, med, this_month, -1, "broken strip", staff));
  const std::string stamp = store::SQLTime(clock.Now());
  // OLD and NOW were inserted without a received_at, so the batch query looks at NEW alone.
  for (const char* sql : {"SELECT created_at FROM purchases",
                          "SELECT received_at FROM medicine_batches "
                          "WHERE batch_no = 'NEW'",
                          "SELECT created_at FROM stock_movements"}) {
    auto rows = t->db->Query(t->ctx, sql);
    ASSERT_TRUE(rows.ok()) << rows.error().message();
    // Without this an empty result would pass, as the loop below would compare nothing.
    ASSERT_FALSE(rows->empty()) << sql;
    for (const store::Row& r : *rows) EXPECT_EQ(store::SQLTime(*r.Instant(0)), stamp) << sql;
  }
}

TEST_P(PharmacyStockTest, AQuantityIsNeverSplitOverBatches) {
  const int64_t med = t->AddMedicine("Paracetamol", 200, 0);
  const int64_t early = Batch(med, "A", "2027-01", 6);
  Batch(med, "B", "2027-02", 5);
  // A and B hold 11 between them, yet neither has 8 by itself.
  auto eight = pharmacy->PickBatch(t->ctx, med, 0, 8);
  EXPECT_TRUE(eight.error().Is(ErrNotEnoughStock)) << eight.error().message();
  // Both batches could give 5, and B would fit exactly, but the earlier expiry wins.
  auto five = pharmacy->PickBatch(t->ctx, med, 0, 5);
  ASSERT_TRUE(five.ok());
  EXPECT_EQ(five->batch_id, early);

  // This medicine has no batches either, yet the answer is not found rather than short of stock.
  const int64_t retired = t->AddMedicine("Old", 200, 0, false);
  EXPECT_EQ(pharmacy->PickBatch(t->ctx, retired, 0, 1).error().kind(), ErrorKind::kNotFound);
}

INSTANTIATE_TEST_SUITE_P(Engines, PharmacyStockTest, ::testing::Values(Engine::kSQLite, Engine::kPostgres),
                         [](const auto& info) { return servicetest::EngineName(info.param); });

}  // namespace
}  // namespace corv::service
