/*
 * Drives the package service through its calls on a database built anew for each test and checks
 * both the returned values and the rows left behind. SetUp seeds one staff member and four rate
 * items, and Make turns ids of such items into a request for Save. A save with id 0 creates a
 * package and one with an existing id edits it. The last test passes saved packages on to Billing,
 * where one invoice line turns into price shares and work orders. The expected sums rest on the
 * seeded rates of 30000, 50000, 20000 and 0 paise.
 */
#include "service/billing/packages.h"

#include <gtest/gtest.h>

#include "service/billing/billing.h"
#include "service/common/errors.h"
#include "service/fixture.h"

namespace corv::service {
namespace {

using servicetest::Engine;
using servicetest::TestDB;

// Members are destroyed in reverse order, so packages goes before t, whose database it was given.
class PackagesTest : public ::testing::TestWithParam<Engine> {
 protected:
  void SetUp() override {
    // A skip here leaves SetUp at once and the test body does not run, so no test meets the null t
    // and packages.
    if (!TestDB::Available(GetParam())) GTEST_SKIP() << "PostgreSQL not configured";
    t = std::make_unique<TestDB>(GetParam());
    packages = std::make_unique<Packages>(t->db);
    owner = t->AddStaff("Owner", "owner");
    cbc = t->AddRateItem("T-CBC", "CBC", "lab", "lab", 30000);
    lipids = t->AddRateItem("T-LIP", "Lipids", "lab", "lab", 50000);
    ecg = t->AddRateItem("T-ECG", "ECG", "procedure", "nurse", 20000);
    review = t->AddRateItem("T-REV", "Review", "consultation", "doctor", 0);
  }

  // Fills in just the rate item id of each piece; the names and rates in a saved package come from
  // Save looking the items up. Leave id at 0 for a new package.
  HealthPackage Make(std::string name, int64_t price, std::vector<int64_t> items, int64_t id = 0) {
    HealthPackage p;
    p.id = id;
    p.name = std::move(name);
    p.price_paise = price;
    for (int64_t i : items) p.pieces.push_back(PackagePiece{i, "", "", "", "", 0});
    return p;
  }

  std::unique_ptr<TestDB> t;
  std::unique_ptr<Packages> packages;
  int64_t owner = 0, cbc = 0, lipids = 0, ecg = 0, review = 0;
};

TEST_P(PackagesTest, SaveListAndPriceHistory) {
  // The new code depends on how many packages the table already holds, so the count has to be
  // taken before the save.
  const int64_t before = t->Int("SELECT COUNT(*) FROM packages");
  // cbc is sent twice, at positions 0 and 2. The second is dropped and the rest keep their order,
  // which puts ECG at index 2 of the saved pieces.
  HealthPackage in = Make("  Basic check ", 90000, {cbc, lipids, cbc, ecg, review});
  in.instructions = " Come fasting ";
  auto saved = packages->Save(t->ctx, owner, in);
  ASSERT_TRUE(saved.ok()) << saved.error().message();
  char code[32];
  // The number is padded to three digits: with no packages before, the code is HC-001.
  std::snprintf(code, sizeof code, "HC-%03lld", static_cast<long long>(before + 1));
  EXPECT_EQ(saved->code, code) << "numbered after every package, casualty ones included";
  EXPECT_EQ(saved->name, "Basic check");
  EXPECT_EQ(saved->instructions, "Come fasting");
  EXPECT_TRUE(saved->active);
  ASSERT_EQ(saved->pieces.size(), 4u) << "a repeated test is kept once";
  EXPECT_EQ(saved->pieces[2].name, "ECG");
  // 30000 + 50000 + 20000 + 0 = 100000, with cbc counted once; the repeat would have made it
  // 130000. The saving is 100000 - 90000.
  EXPECT_EQ(saved->alone_paise, 100000);
  EXPECT_EQ(saved->saves_paise, 10000);
  EXPECT_EQ(saved->includes, "2 lab tests, ECG and a review");
  // Creating a package already writes its first history row, so the counts below start from 1.
  EXPECT_EQ(t->Int("SELECT COUNT(*) FROM package_price_history WHERE package_id = ?", {saved->id}), 1);

  // Only the instructions change: no history row. The price changes: one.
  HealthPackage edit = Make("Basic check", 90000, {cbc, ecg}, saved->id);
  edit.instructions = "Bring old reports";
  auto again = packages->Save(t->ctx, owner, edit);
  ASSERT_TRUE(again.ok()) << again.error().message();
  EXPECT_EQ(again->code, code);
  EXPECT_EQ(again->pieces.size(), 2u);
  EXPECT_EQ(t->Int("SELECT COUNT(*) FROM package_price_history WHERE package_id = ?", {saved->id}), 1);
  edit.price_paise = 120000;
  again = packages->Save(t->ctx, owner, edit);
  ASSERT_TRUE(again.ok());
  // cbc and ecg alone cost 50000, so a price of 120000 would give -70000 without the floor.
  EXPECT_EQ(again->saves_paise, 0) << "never below 0";
  EXPECT_EQ(t->Int("SELECT COUNT(*) FROM package_price_history WHERE package_id = ?", {saved->id}), 2);
  EXPECT_EQ(
      t->Int("SELECT changed_by FROM package_price_history WHERE package_id = ? ORDER BY id DESC LIMIT 1",
             {saved->id}),
      owner);

  // Retired packages are listed only when all are asked for; saving brings one back.
  ASSERT_FALSE(packages->Retire(t->ctx, saved->id));
  // Retire returns an Error that tests true when something failed, so ASSERT_FALSE means success.
  ASSERT_FALSE(packages->Retire(t->ctx, saved->id)) << "retiring again still matches the row";
  EXPECT_TRUE(packages->List(t->ctx, false)->empty());
  ASSERT_EQ(packages->List(t->ctx, true)->size(), 1u);
  EXPECT_FALSE((*packages->List(t->ctx, true))[0].active);
  // edit still carries the package's id, so this is an update of the retired row and not a second
  // package.
  ASSERT_TRUE(packages->Save(t->ctx, owner, edit).ok());
  EXPECT_EQ(packages->List(t->ctx, false)->size(), 1u);
}

TEST_P(PackagesTest, Refusals) {
  int64_t stock = t->AddRateItem("T-GLV", "Gloves", "consumable", "stock", 100);
  // T-GLV has both a goods category and the stock route. This one is a procedure, which shows that
  // the route alone is enough for a refusal.
  int64_t stock_service = t->AddRateItem("T-STK", "Stock task", "procedure", "stock", 100);
  // The rate of 0 is not what gets this item refused: review also costs 0 and is accepted in the
  // other tests. The open price is.
  int64_t open = t->AddRateItem("T-OPN", "Custom", "emergency", "none", 0, 0, "", true);
  int64_t retired = t->AddRateItem("T-OLD", "Old", "lab", "lab", 100);
  t->Exec("UPDATE rate_items SET active = 0 WHERE id = ?", {retired});
  const std::string incomplete = "a package needs a name, a price and at least two things in it";
  const std::string pieces =
      "a package is built from services on the rate card \xE2\x80\x94 not medicines, stock or open-priced "
      "charges";
  struct Case {
    HealthPackage pkg;
    std::string want;
  };
  // Twice fails on the count because repeats are removed first, leaving one piece. The name made
  // of blanks fails because it is trimmed before the check.
  const Case cases[] = {
      {Make("Twice", 100, {cbc, cbc}), incomplete},       {Make("Free", 0, {cbc, ecg}), incomplete},
      {Make("   ", 100, {cbc, ecg}), incomplete},         {Make("Consumable", 100, {cbc, stock}), pieces},
      {Make("Stock", 100, {cbc, stock_service}), pieces}, {Make("Open", 100, {cbc, open}), pieces},
      {Make("Retired", 100, {cbc, retired}), pieces},     {Make("Unknown", 100, {cbc, 987654}), pieces},
  };
  const int64_t before = t->Int("SELECT COUNT(*) FROM packages");
  for (const auto& c : cases) {
    auto r = packages->Save(t->ctx, owner, c.pkg);
    // Stops the test if a save went through, since the next line reads the error.
    ASSERT_FALSE(r.ok()) << c.pkg.name;
    EXPECT_EQ(r.error().message(), c.want) << c.pkg.name;
  }
  EXPECT_EQ(t->Int("SELECT COUNT(*) FROM packages"), before);

  // A casualty package, or no package, is not a health check.
  t->Exec("INSERT INTO packages (code, name) VALUES ('PKG-T', 'Casualty kit')");
  int64_t casualty = t->Int("SELECT id FROM packages WHERE code = 'PKG-T'");
  EXPECT_TRUE(packages->Retire(t->ctx, casualty).Is(ErrNotFound));
  EXPECT_TRUE(packages->Retire(t->ctx, 424242).Is(ErrNotFound));
  // Name, price and pieces are all valid here, so the id is the one thing left to refuse.
  auto edit = packages->Save(t->ctx, owner, Make("Kit", 100, {cbc, ecg}, casualty));
  ASSERT_FALSE(edit.ok());
  EXPECT_TRUE(edit.error().Is(ErrNotFound));
}

TEST_P(PackagesTest, BilledPackageSharesItsPriceAndStartsItsWork) {
  auto saved = packages->Save(t->ctx, owner, Make("Check", 99999, {cbc, lipids, ecg, review}));
  ASSERT_TRUE(saved.ok()) << saved.error().message();
  // All three pieces have a rate of 0, so there is no total to weigh them by; this is the case
  // that falls back to equal shares.
  auto zero = packages->Save(t->ctx, owner,
                             Make("Free pieces", 50000,
                                  {review, t->AddRateItem("T-Z1", "Z1", "procedure", "none", 0),
                                   t->AddRateItem("T-Z2", "Z2", "procedure", "none", 0)}));
  ASSERT_TRUE(zero.ok()) << zero.error().message();

  Billing billing(t->db, nullptr);
  int64_t patient = t->AddPatient("Asha");
  LineRequest a, b;
  a.package_id = saved->id;
  a.qty = 2;
  b.package_id = zero->id;
  auto bill = billing.CreateInvoice(t->ctx, patient, std::nullopt, "reception", owner, {a, b});
  ASSERT_TRUE(bill.ok()) << bill.error().message();
  ASSERT_TRUE(bill->visit_id) << "a package with lab tests and a review needs a visit";
  // Items come back in the order of the requests: 0 is the line for a, 1 the line for b.
  const auto& line = bill->items[0];
  EXPECT_EQ(line.category, "package");
  EXPECT_EQ(line.description, "Check");
  EXPECT_EQ(line.unit_price.value(), 99999);
  EXPECT_EQ(line.amount.value(), 199998);
  EXPECT_EQ(line.gst.value(), 0);
  EXPECT_EQ(line.package_id, std::optional<int64_t>(saved->id));
  EXPECT_EQ(line.includes, "2 lab tests, ECG and a review");

  // Shares by rate alone (300 + 500 + 200 + 0), the remainder on the last.
  auto shares = t->db->Query(t->ctx,
                             "SELECT share_ppm, alone_paise, routes_to FROM invoice_item_parts "
                             "WHERE invoice_item_id = ? ORDER BY id",
                             {line.id});
  ASSERT_TRUE(shares.ok());
  ASSERT_EQ(shares->size(), 4u);
  // Shares are in parts per million of the total alone: 30000 of 100000 gives 300000. The first
  // three already add up to 1000000, so nothing is left for the review.
  EXPECT_EQ((*shares)[0].Int(0), 300000);
  EXPECT_EQ((*shares)[1].Int(0), 500000);
  EXPECT_EQ((*shares)[2].Int(0), 200000);
  EXPECT_EQ((*shares)[3].Int(0), 0);
  // This is the rate for one unit; the quantity of 2 does not multiply it.
  EXPECT_EQ((*shares)[1].Int(1), 50000);
  auto equal =
      t->db->Query(t->ctx, "SELECT share_ppm FROM invoice_item_parts WHERE invoice_item_id = ? ORDER BY id",
                   {bill->items[1].id});
  ASSERT_TRUE(equal.ok());
  ASSERT_EQ(equal->size(), 3u);
  // 1000000 / 3 is 333333 with 1 left over, which the last piece takes so that the shares add up
  // to the whole.
  EXPECT_EQ((*equal)[0].Int(0), 333333);
  EXPECT_EQ((*equal)[2].Int(0), 333334);

  // Two lab orders and one procedure order on the package line; no more.
  EXPECT_EQ(t->Int("SELECT COUNT(*) FROM orders WHERE invoice_item_id = ? AND kind = 'lab'", {line.id}), 2);
  EXPECT_EQ(t->Int("SELECT COUNT(*) FROM orders WHERE invoice_item_id = ? AND kind = 'procedure'", {line.id}),
            1);
  // The count covers both lines of the bill: the reviews and the pieces routed to none place no
  // order, and a quantity of 2 does not double the orders.
  EXPECT_EQ(t->Int("SELECT COUNT(*) FROM orders"), 3);

  // A retired package cannot be billed.
  ASSERT_FALSE(packages->Retire(t->ctx, saved->id));
  auto retired = billing.CreateInvoice(t->ctx, patient, std::nullopt, "reception", owner, {a});
  ASSERT_FALSE(retired.ok());
  EXPECT_EQ(retired.error().message(), "not found: package " + std::to_string(saved->id));
}

// Runs each test once per engine; the lambda supplies the engine's name as the suffix of the test
// name.
INSTANTIATE_TEST_SUITE_P(Engines, PackagesTest, ::testing::Values(Engine::kSQLite, Engine::kPostgres),
                         [](const auto& info) { return servicetest::EngineName(info.param); });

}  // namespace
}  // namespace corv::service
