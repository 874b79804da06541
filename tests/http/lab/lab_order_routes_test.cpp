// One lab order as the bench opens it, through the real router on
// 127.0.0.1, on a SQLite file and on PostgreSQL (hosted edition): the blank
// value of a fresh order, entered values in their order with the remarks
// and report files, an order raised without a bill, and the refusals
// (another clinic's order among them).
#include <gtest/gtest.h>

#include "lab_route_fixture.h"

namespace corv::labtest {
namespace {

using routetest::ErrorOf;
using routetest::IntAt;
using routetest::Parse;
using routetest::TextAt;
using servicetest::Engine;

// Reads single lab orders through GET /api/lab/orders/{id} and checks the reply against what was
// set up. The tests build the order with the fixture's helpers and shape the rest by SQL: rate
// card limits, result rows, verification, token. Open then fetches it as the lab and insists on a
// 200, while refusals call Get directly with other roles and paths. Since a parsed reply is a
// snapshot, a test that changes rows must open the order again to see them.
class LabOrderRoutesTest : public LabRoutes {
 protected:
  json::Value Open(int64_t order) {
    auto r = Get(lab, "/api/lab/orders/" + N(order));
    EXPECT_EQ(r.status, 200) << r.body;
    return Parse(r.body);
  }
};

TEST_P(LabOrderRoutesTest, FreshOrderOffersOneBlankValueFromTheRateCard) {
  const int64_t item = LabItem("HB", "edta");
  // Type, unit and limits are put on the rate item before the visit is made; no result is entered,
  // so the blank value has only these to draw on.
  t->Exec(
      "UPDATE rate_items SET result_type = 'number', unit = 'g/dL', ref_low = 12, ref_high = 16.5 WHERE id = "
      "?",
      {item});
  int64_t patient = 0;
  // PaidVisit also hands back the patient it made, whose age and sex are then filled in to give
  // "34 F".
  const int64_t visit = PaidVisit({item}, &patient);
  t->Exec("UPDATE patients SET age_years = 34, sex = 'female' WHERE id = ?", {patient});
  const int64_t order = FirstOrder(visit);

  auto r = Get(lab, "/api/lab/orders/" + N(order));
  ASSERT_EQ(r.status, 200) << r.body;
  const json::Value v = Parse(r.body);
  std::vector<std::string> keys;
  // Collected in the order of the reply and compared as a whole, so an added, missing or moved key
  // fails the test.
  for (const auto& [k, _] : v.members()) keys.push_back(k);
  const std::vector<std::string> want_keys = {"orderId",  "visitId",   "patientName", "ageSex",    "test",
                                              "doctor",   "orderedAt", "resultType",  "paidPaise", "receipt",
                                              "status",   "verified",  "analytes",    "remarks",   "reports"};
  EXPECT_EQ(keys, want_keys) << r.body;  // no token: the test visit has none
  EXPECT_EQ(IntAt(v, "orderId"), order);
  EXPECT_EQ(IntAt(v, "visitId"), visit);
  EXPECT_EQ(TextAt(v, "patientName"), "Patient");
  EXPECT_EQ(TextAt(v, "ageSex"), "34 F");
  EXPECT_EQ(TextAt(v, "test"), "Test HB");
  EXPECT_EQ(TextAt(v, "resultType"), "number");
  EXPECT_TRUE(TextAt(v, "orderedAt").ends_with("Z"));
  EXPECT_EQ(IntAt(v, "paidPaise"), 20000);
  // The receipt is the number of the invoice that bills this order, reached through the order's
  // invoice item.
  EXPECT_EQ(TextAt(v, "receipt"),
            t->Text("SELECT i.number FROM invoices i JOIN invoice_items ii ON ii.invoice_id = i.id "
                    "JOIN orders o ON o.invoice_item_id = ii.id WHERE o.id = ?",
                    {order}));
  // The third argument differs from "", so that a missing key cannot pass for an empty text.
  EXPECT_EQ(TextAt(v, "remarks", "absent"), "");
  EXPECT_EQ(TextAt(v, "status"), "in_queue");
  EXPECT_FALSE(v.Find("verified")->boolean());
  ASSERT_TRUE(v.Find("reports")->is_array());
  EXPECT_TRUE(v.Find("reports")->items().empty());

  const auto& values = v.Find("analytes")->items();
  ASSERT_EQ(values.size(), 1u) << r.body;
  // With nothing entered, the one blank value takes the test's own name. Its value is a JSON null,
  // present but empty, while its text is "".
  EXPECT_EQ(TextAt(values[0], "analyte"), "Test HB");
  EXPECT_TRUE(values[0].Find("value")->is_null());
  EXPECT_EQ(TextAt(values[0], "text", "absent"), "");
  EXPECT_EQ(TextAt(values[0], "unit"), "g/dL");
  // Compared as text, which also checks how the number is written: 12 and not 12.0.
  EXPECT_EQ(values[0].Find("refLow")->text(), "12");
  EXPECT_EQ(values[0].Find("refHigh")->text(), "16.5");
}

TEST_P(LabOrderRoutesTest, EnteredValuesInTheirOrderWithRemarksAndFiles) {
  const int64_t order = FirstOrder(PaidVisit({LabItem("LFT", "plain")}));
  // The result is written straight to the tables, with verified_at left unset, so the first
  // reading below shows it as entered but not verified.
  t->Exec(
      "INSERT INTO lab_results (order_id, remarks, number) VALUES (?, 'Haemolysed, repeat advised', 'LB-1')",
      {order});
  const int64_t result = t->Int("SELECT id FROM lab_results WHERE order_id = ?", {order});
  // ALT goes in first with sort_order 2 and Appearance second with 1, so the reply has to follow
  // sort_order and not the order of insertion.
  t->Exec(
      "INSERT INTO lab_result_values (lab_result_id, analyte, value_num, unit, ref_low, ref_high, "
      "sort_order) "
      "VALUES (?, 'ALT', 52, 'U/L', 7, 56, 2)",
      {result});
  t->Exec(
      "INSERT INTO lab_result_values (lab_result_id, analyte, value_text, sort_order) "
      "VALUES (?, 'Appearance', 'Icteric', 1)",
      {result});
  // The file goes through the real upload route. The boundary in the header has to be the one
  // MultipartBody puts between the parts, or the body could not be split.
  auto attached = testhttp::Fetch(
      port(), "POST", "/api/orders/" + N(order) + "/report",
      {{"Cookie", lab},
       {"Content-Type", std::string("multipart/form-data; boundary=") + routetest::kBoundary}},
      routetest::MultipartBody({{"file", "%PDF-1.4 scan", "lft.pdf"}}));
  ASSERT_EQ(attached.status, 200) << attached.body;

  const json::Value entered = Open(order);
  EXPECT_FALSE(entered.Find("verified")->boolean());  // entered, not yet verified
  // Verified and waiting for the pathologist: the bench may not change it.
  t->Exec("UPDATE lab_results SET verified_at = CURRENT_TIMESTAMP WHERE id = ?", {result});
  // Set apart from verified_at, since the reply reports the order's status and the verified flag
  // side by side.
  t->Exec("UPDATE orders SET status = 'in_progress' WHERE id = ?", {order});
  const json::Value v = Open(order);
  EXPECT_TRUE(v.Find("verified")->boolean());
  EXPECT_EQ(TextAt(v, "status"), "in_progress");
  EXPECT_EQ(TextAt(v, "remarks"), "Haemolysed, repeat advised");
  const auto& values = v.Find("analytes")->items();
  ASSERT_EQ(values.size(), 2u);
  EXPECT_EQ(TextAt(values[0], "analyte"), "Appearance");
  // A value in words has a null number, and with no limits stored its refLow is null too; ALT
  // below shows the numeric counterpart.
  EXPECT_TRUE(values[0].Find("value")->is_null());
  EXPECT_EQ(TextAt(values[0], "text"), "Icteric");
  EXPECT_TRUE(values[0].Find("refLow")->is_null());
  EXPECT_EQ(TextAt(values[1], "analyte"), "ALT");
  EXPECT_EQ(values[1].Find("value")->text(), "52");
  EXPECT_EQ(TextAt(values[1], "unit"), "U/L");
  EXPECT_EQ(values[1].Find("refHigh")->text(), "56");
  const auto& reports = v.Find("reports")->items();
  ASSERT_EQ(reports.size(), 1u);
  // The first file on an order is number 1, and it keeps the name it was uploaded under.
  EXPECT_EQ(IntAt(reports[0], "number"), 1);
  EXPECT_EQ(TextAt(reports[0], "name"), "lft.pdf");
}

TEST_P(LabOrderRoutesTest, OrderWithoutRateItemOrBill) {
  const int64_t patient = t->AddPatient("Walk In");
  // Sex is left unset, so ageSex comes out as "7 ": the age, the space, and nothing after it.
  t->Exec("UPDATE patients SET age_years = 7 WHERE id = ?", {patient});
  const int64_t visit = t->AddVisit(patient);
  // With a token on the visit the reply carries the key, which the fresh order above goes without.
  t->Exec("UPDATE visits SET token = 'A-12' WHERE id = ?", {visit});
  // No rate item and no invoice item are given, so the description has to serve as the test's
  // name, and type, amount and receipt fall back to "number", 0 and "".
  t->Exec(
      "INSERT INTO orders (visit_id, kind, description, ordered_by) VALUES (?, 'lab', 'Urine routine', ?)",
      {visit, doctor_id});
  const json::Value v = Open(t->Int("SELECT MAX(id) FROM orders WHERE visit_id = ?", {visit}));
  EXPECT_EQ(TextAt(v, "token"), "A-12");
  EXPECT_EQ(TextAt(v, "ageSex"), "7 ");
  // The name comes from ordered_by, the only link to a doctor that this insert sets.
  EXPECT_EQ(TextAt(v, "doctor"), "Dev");
  EXPECT_EQ(TextAt(v, "resultType"), "number");
  EXPECT_EQ(IntAt(v, "paidPaise"), 0);
  EXPECT_EQ(TextAt(v, "receipt", "absent"), "");
  const auto& values = v.Find("analytes")->items();
  ASSERT_EQ(values.size(), 1u);
  EXPECT_EQ(TextAt(values[0], "analyte"), "Urine routine");
  EXPECT_EQ(TextAt(values[0], "unit", "absent"), "");
  EXPECT_TRUE(values[0].Find("refHigh")->is_null());
}

// The 403 cases ask for an order that does exist, so only the role can be the reason. The owner
// opening the same order proves that it can be read; its empty error skips the message check.
TEST_P(LabOrderRoutesTest, Refusals) {
  const int64_t order = FirstOrder(PaidVisit({LabItem("CBC", "edta")}));
  struct Case {
    std::string who, path;
    int status;
    std::string error;
  } cases[] = {
      {lab, "/api/lab/orders/x", 400, "That test could not be identified."},
      {lab, "/api/lab/orders/999999", 404, "That record no longer exists."},
      {receptionist, "/api/lab/orders/" + N(order), 403, "Your role does not have access to this."},
      {doctor, "/api/lab/orders/" + N(order), 403, "Your role does not have access to this."},
      {owner, "/api/lab/orders/" + N(order), 200, ""},
  };
  for (const auto& c : cases) {
    auto r = Get(c.who, c.path);
    EXPECT_EQ(r.status, c.status) << c.path << " " << r.body;
    if (!c.error.empty()) {
      EXPECT_EQ(ErrorOf(r), c.error) << c.path;
    }
  }

  // Runs on PostgreSQL alone, the hosted edition, where clinics share a database. The answer is
  // the same 404 and wording as for an id that does not exist, so it does not give away that the
  // order is there.
  if (GetParam() == Engine::kPostgres) {
    // Another clinic's order is not there for this clinic's lab.
    auto r = Get(lab, "/api/lab/orders/" + N(t->AddForeignClinic().lab_order));
    EXPECT_EQ(r.status, 404) << r.body;
    EXPECT_EQ(ErrorOf(r), "That record no longer exists.");
  }
}

// Without this the TEST_P bodies above would have no engine to run on; GetParam in Refusals
// returns the value chosen here.
INSTANTIATE_TEST_SUITE_P(Engines, LabOrderRoutesTest, ::testing::Values(Engine::kSQLite, Engine::kPostgres),
                         [](const auto& info) { return servicetest::EngineName(info.param); });

}  // namespace
}  // namespace corv::labtest
