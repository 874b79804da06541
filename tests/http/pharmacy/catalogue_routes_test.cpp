// The owner's catalogue, suppliers and stock-movement log through the real
// router on 127.0.0.1, on a SQLite file and on PostgreSQL (hosted edition).
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "pharmacy_route_fixture.h"

namespace corv::pharmacytest {
namespace {

using routetest::ErrorOf;
using routetest::IntAt;
using routetest::Parse;
using routetest::TextAt;
using servicetest::Engine;

// Both helpers post as the owner, because saving the catalogue is the owner's right; the first
// test also shows a pharmacist's save answered with 403.
class CatalogueRoutesTest : public PharmacyRoutes {
 protected:
  testhttp::Reply SaveMedicine(const std::string& body) { return Post(owner, "/api/medicines", body); }
  testhttp::Reply SaveSupplier(const std::string& body) { return Post(owner, "/api/suppliers", body); }
};

// One medicine is carried through the whole test: saved, refused as a duplicate, edited, stocked,
// listed and retired. The steps build on each other, so their order matters.
TEST_P(CatalogueRoutesTest, MedicinesAreSavedWithTheirDefaultsAndRefusals) {
  // The padded name must be stored trimmed, and a pack size of 0 must become 1 with the unit
  // defaulting to tab.
  auto r = SaveMedicine(
      "{\"name\":\" Paracetamol \",\"packSize\":0,\"hsn\":\"3004\",\"gstRateBp\":1200,\"mrpPaise\":250}");
  ASSERT_EQ(r.status, 200) << r.body;
  const int64_t para = IntAt(Parse(r.body), "id");
  // Not GST-registered: no HSN and no rate, whatever the form sent.
  EXPECT_EQ(t->Text("SELECT name || '|' || pack_size || '|' || pack_unit || '|' || hsn || '|' || gst_rate_bp "
                    "FROM medicines WHERE id = ?",
                    {para}),
            "Paracetamol|1|tab||0");

  // The first case relies on the Paracetamol saved above and differs from it only in letter case,
  // so names must be compared without regard to case. The message quotes the name as it was sent.
  // The last case is valid JSON with a number where the name's text belongs.
  struct Case {
    std::string body;
    int status;
    std::string error;
  } cases[] = {
      {"{\"name\":\"paracetamol\"}", 409, "There is already a medicine called paracetamol."},
      {"{\"name\":\"   \"}", 400, "A medicine needs a name."},
      {"{\"name\":\"Ors\",\"mrpPaise\":-1}", 400,
       "A price, a reorder level and a tax rate cannot be negative."},
      {"{\"name\":\"Ors\",\"reorderLevel\":-1}", 400,
       "A price, a reorder level and a tax rate cannot be negative."},
      {"{\"name\":7}", 400, "That medicine could not be read."},
  };
  for (const auto& c : cases) {
    r = SaveMedicine(c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(ErrorOf(r), c.error) << c.body;
  }

  // An edit answers ok; GST registration keeps the tax fields.
  t->SetGSTRegistered(true);
  // The id makes this an edit. The medicine keeps its own name, so the duplicate check must not
  // count the row being edited.
  r = SaveMedicine("{\"id\":" + N(para) +
                   ",\"name\":\"Paracetamol\",\"packSize\":10,\"packUnit\":\"strip\","
                   "\"hsn\":\"3004\",\"gstRateBp\":1200,\"mrpPaise\":300}");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_TRUE(Parse(r.body).Find("ok")->boolean());
  // Quantities 7 and 3 add up to the 10 expected in stock below.
  Batch(para, "P1", "2099-01", 7);
  Batch(para, "P0", "2000-01", 3);

  auto list = Parse(Get(pharmacist, "/api/pharmacy/catalogue").body);
  EXPECT_TRUE(list.Find("gstRegistered")->boolean());
  // A size of one also proves that none of the refused saves left a row behind.
  ASSERT_EQ(list.Find("medicines")->items().size(), 1u);
  // This refers into the parsed document, so list has to stay alive while m is read.
  const auto& m = list.Find("medicines")->items()[0];
  EXPECT_EQ(IntAt(m, "medicineId"), para);
  EXPECT_EQ(IntAt(m, "inStock"), 10);  // expired batches count too
  EXPECT_EQ(TextAt(m, "hsn"), "3004");
  EXPECT_EQ(IntAt(m, "packSize"), 10);

  // Retired, it leaves the catalogue and its name is free again.
  EXPECT_EQ(Post(owner, "/api/medicines/" + N(para) + "/retire").status, 200);
  EXPECT_EQ(Parse(Get(pharmacist, "/api/pharmacy/catalogue").body).Find("medicines")->items().size(), 0u);
  EXPECT_EQ(SaveMedicine("{\"name\":\"Paracetamol\"}").status, 200);
  // The old id is retired a second time while a new medicine holds the same name; it must still
  // answer 200.
  EXPECT_EQ(Post(owner, "/api/medicines/" + N(para) + "/retire").status, 200) << "retiring again";
  // A well-formed id that matches nothing is a 404, while one that is not a number gets its own
  // message.
  EXPECT_EQ(Post(owner, "/api/medicines/999999/retire").status, 404);
  EXPECT_EQ(ErrorOf(Post(owner, "/api/medicines/abc/retire")), "That medicine could not be identified.");
  EXPECT_EQ(Post(pharmacist, "/api/medicines", "{\"name\":\"Ors\"}").status, 403);
}

TEST_P(CatalogueRoutesTest, SuppliersKeepTheirNamesAndGSTINs) {
  auto r = SaveSupplier("{\"name\":\" Medline \",\"gstin\":\" 29abcde1234f1z5 \",\"phone\":\" 98450 \"}");
  ASSERT_EQ(r.status, 200) << r.body;
  const int64_t medline = IntAt(Parse(r.body), "id");
  // The GSTIN is trimmed and put into upper case, and the name and phone are trimmed.
  EXPECT_EQ(t->Text("SELECT name || '|' || gstin || '|' || phone FROM suppliers WHERE id = ?", {medline}),
            "Medline|29ABCDE1234F1Z5|98450");
  ASSERT_EQ(SaveSupplier("{\"name\":\"Apex\"}").status, 200);
  // Medline is retired before the cases run, so that the duplicate case meets a retired supplier
  // and the list further down holds Apex alone.
  ASSERT_EQ(Post(owner, "/api/suppliers/" + N(medline) + "/retire").status, 200);

  struct Case {
    std::string body;
    int status;
    std::string error;
  } cases[] = {
      {"{\"name\":\"Zen\",\"gstin\":\"29ABCDE1234F1Z\"}", 400,
       "A GSTIN is 15 characters, or leave it empty."},
      {"{\"name\":\"\"}", 400, "A supplier needs a name."},
      {"{\"name\":\"medline\"}", 409, "There is already a supplier called medline."},  // retired, still taken
      {"{\"name\":[]}", 400, "That supplier could not be read."},
  };
  for (const auto& c : cases) {
    r = SaveSupplier(c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(ErrorOf(r), c.error) << c.body;
  }
  r = Get(pharmacist, "/api/pharmacy/suppliers");
  ASSERT_EQ(r.status, 200);
  const json::Value suppliers = Parse(r.body);
  const auto& list = suppliers.Find("suppliers")->items();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(TextAt(list[0], "name"), "Apex");
  // Apex was saved without a GSTIN, so the key is left out of the reply altogether and not sent as
  // an empty string.
  EXPECT_EQ(list[0].Find("gstin"), nullptr);
  EXPECT_EQ(ErrorOf(Post(owner, "/api/suppliers/x/retire")), "That supplier could not be identified.");
}

TEST_P(CatalogueRoutesTest, ANameSavedFromSeveralPlacesAtOnceIsTakenOnce) {
  const struct {
    std::string path, body, table, taken;
  } forms[] = {
      {"/api/medicines", "{\"name\":\"Cetirizine\"}", "medicines",
       "There is already a medicine called Cetirizine."},
      {"/api/suppliers", "{\"name\":\"Medline\"}", "suppliers",
       "There is already a supplier called Medline."},
  };
  for (const auto& f : forms) {
    // Sized before any thread starts, so each thread writes its own element and no reallocation
    // can move one from under it.
    std::vector<testhttp::Reply> replies(8);
    std::vector<std::thread> owners;
    // Capturing r by reference binds to the vector's element, which outlives the loop step; f
    // stays valid because the threads are joined within the same pass.
    for (auto& r : replies) owners.emplace_back([&] { r = Post(owner, f.path, f.body); });
    for (auto& o : owners) o.join();
    int saved = 0;
    for (const auto& r : replies) {
      if (r.status == 200) {
        ++saved;
      } else {
        // The losers must get the ordinary duplicate answer, whichever request wins, and not a
        // server error.
        EXPECT_EQ(r.status, 409) << r.body;
        EXPECT_EQ(ErrorOf(r), f.taken);
      }
    }
    EXPECT_EQ(saved, 1) << f.table;
    // The replies alone could hide a second row, so the table is counted too.
    EXPECT_EQ(t->Int("SELECT COUNT(*) FROM " + f.table), 1) << f.table;
  }
}

TEST_P(CatalogueRoutesTest, TheMovementLogFiltersAndSumsWhatWasWrittenOff) {
  const int64_t med = t->AddMedicine("Ibuprofen", 500, 0);
  const int64_t batch = Batch(med, "I1", "2099-01", 20);  // cost 100 a unit
  // Stock is adjusted as the pharmacist, whose name the log must later show.
  auto adjust = [&](int delta, const std::string& why) {
    return Post(pharmacist, "/api/pharmacy/stock/adjust",
                "{\"medicineId\":" + N(med) + ",\"batchId\":" + N(batch) +
                    ",\"delta\":" + std::to_string(delta) + ",\"reason\":\"" + why + "\"}");
  };
  ASSERT_EQ(adjust(-3, "broken").status, 200);
  ASSERT_EQ(adjust(2, "found").status, 200);
  // Stamped by the server's clock, as the service stamps the two before.
  t->Exec(
      "INSERT INTO stock_movements (medicine_id, batch_id, delta, reason, created_at) "
      "VALUES (?, ?, 5, 'purchase', ?)",
      {med, batch, store::SQLTime(Clock::System().Now())});

  auto r = Get(owner, "/api/pharmacy/movements");
  ASSERT_EQ(r.status, 200) << r.body;
  auto log = Parse(r.body);
  const auto& rows = log.Find("movements")->items();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(IntAt(log, "adjustments"), 2);
  // Only the loss counts: 3 units at 100 make 300. The 2 found units are not set against it, which
  // would give 100.
  EXPECT_EQ(IntAt(log, "writtenOffPaise"), 300);
  EXPECT_EQ(TextAt(rows[0], "by"), "the system");  // newest first
  // The inserted purchase names no user, hence the system, and is worth 5 units at 100.
  EXPECT_EQ(IntAt(rows[0], "valuePaise"), 500);
  EXPECT_EQ(TextAt(rows[2], "by"), "Pia");
  EXPECT_EQ(TextAt(rows[2], "note"), "broken");
  EXPECT_EQ(TextAt(rows[2], "item"), "Ibuprofen");
  EXPECT_EQ(TextAt(rows[2], "batch"), "I1");
  EXPECT_EQ(IntAt(rows[2], "valuePaise"), -300);

  r = Get(owner, "/api/pharmacy/movements?reason=sale");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(ErrorOf(r), "That is not a kind of stock movement.");
  // A plus sign in a query decodes to a space, so this checks that the reason is trimmed before it
  // is matched.
  r = Get(owner, "/api/pharmacy/movements?reason=+adjustment+");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Parse(r.body).Find("movements")->items().size(), 2u);
  EXPECT_EQ(Get(pharmacist, "/api/pharmacy/movements").status, 403);

  // The recursion yields 520 rows, which with the three above makes 523, enough for a limit of 500
  // to really cut the list.
  t->Exec(
      "INSERT INTO stock_movements (medicine_id, batch_id, delta, reason) "
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 520) "
      "SELECT ?, ?, 1, 'purchase' FROM n",
      {med, batch});
  // Limits from 1 to 500 are honoured, and anything else falls back to 200. Thus 501 gives 200
  // rows and is not clamped to 500.
  const std::pair<std::string, size_t> limits[] = {{"", 200},    {"0", 200},   {"501", 200},
                                                   {"abc", 200}, {"500", 500}, {"1", 1}};
  for (const auto& [limit, want] : limits) {
    r = Get(owner, "/api/pharmacy/movements?limit=" + limit);
    ASSERT_EQ(r.status, 200) << limit;
    EXPECT_EQ(Parse(r.body).Find("movements")->items().size(), want) << limit;
  }
}

// Every test above runs once per engine, with the engine's name as the suffix of the test's name.
INSTANTIATE_TEST_SUITE_P(Engines, CatalogueRoutesTest, ::testing::Values(Engine::kSQLite, Engine::kPostgres),
                         [](const auto& info) { return servicetest::EngineName(info.param); });

}  // namespace
}  // namespace corv::pharmacytest
