// The bill, package and rate-card routes through the real router and edge
// on 127.0.0.1, on a SQLite file and on PostgreSQL (hosted edition: every
// request is bound to its session's clinic).
#include <gtest/gtest.h>

#include "base/json.h"
#include "http/route_fixture.h"
#include "service/fixture.h"

namespace corv::http {
namespace {

using routetest::ErrorOf;
using routetest::IntAt;
using routetest::Parse;
using routetest::TextAt;
using servicetest::Engine;
using servicetest::TestDB;

// Tests post hand-built JSON with a role's session cookie, then check the reply and often the
// database rows behind it. SetUp builds the database first, since both the server and the cookies
// work from it. Refusals sit in tables of request, status and exact error text, so a reworded
// message fails a test just as a changed rule does. Within a test the steps build on one another:
// a bill, package or rate item made early is edited, settled or retired further down, so their
// order matters.
class BillingRoutesTest : public routetest::RouteTest<::testing::TestWithParam<Engine>> {
 protected:
  void SetUp() override {
    // GTEST_SKIP returns from SetUp and keeps the test body from running, so without PostgreSQL t
    // stays null and no test code reaches it.
    if (!TestDB::Available(GetParam())) GTEST_SKIP() << "PostgreSQL not configured";
    t = std::make_unique<TestDB>(GetParam());
    // A failed ASSERT inside Serve leaves only Serve. This wrapper ends SetUp as well, so no test
    // goes on to send requests to a server that did not come up.
    ASSERT_NO_FATAL_FAILURE(Serve(routetest::ClinicDeps(*t)));

    // The number and the flag set what discount a person may give: Olga a whole line, Rita 10
    // percent, while Hari's 50 counts for nothing because his flag is false. RefusalsOfANewBill
    // depends on these values, so changing one moves its expected amounts.
    owner = SignIn(t->AddStaff("Olga Owner", "owner", 100, true));
    reception = SignIn(t->AddStaff("Rita", "receptionist", 10, true));
    helper = SignIn(t->AddStaff("Hari", "receptionist", 50, false));
    doctor = SignIn(t->AddStaff("Dr Rao", "doctor"));
    nurse = SignIn(t->AddStaff("Nina", "nurse"));
    patient = t->AddPatient("Asha");
  }

  std::string SignIn(int64_t staff_id) { return routetest::SessionCookie(*t, staff_id); }

  // The parts are pasted in unescaped. lines is the inside of the array, so an empty string gives
  // a bill with no lines, and extra must begin with a comma because it lands right after the till.
  // An empty till is sent as an empty string, not left out.
  std::string Bill(const std::string& lines, const std::string& till = "", const std::string& extra = "") {
    return "{\"patientId\":" + std::to_string(patient) + ",\"till\":\"" + till + "\"" + extra +
           ",\"lines\":[" + lines + "]}";
  }

  std::unique_ptr<TestDB> t;
  // These hold Cookie header values from SignIn, not staff ids.
  std::string owner, reception, helper, doctor, nurse;
  int64_t patient = 0;
};

// Tax is taken out of the price, not added to it: price × rate / (10000 + rate). At 1200 basis
// points 11200 holds 1200, and 100 holds 10.71, kept as 11; at 500, 10000 holds 476.19, kept as
// 476. The 14 paise medicine holds exactly 1.5 and is expected as 1, which pins where the half
// goes.
TEST_P(BillingRoutesTest, BillsOnBothTillsWithGSTInsideThePrice) {
  t->SetGSTRegistered(true);
  auto a = t->AddMedicine("A", 11200, 1200);
  auto b = t->AddMedicine("B", 100, 1200);
  auto c = t->AddMedicine("C", 14, 1200);
  auto d = t->AddMedicine("D", 10000, 500);
  auto lines = "{\"medicineId\":" + std::to_string(a) + "},{\"medicineId\":" + std::to_string(b) +
               "},{\"medicineId\":" + std::to_string(c) + "},{\"medicineId\":" + std::to_string(d) + "}";
  auto r = Post(reception, "/api/billing/invoices", Bill(lines, "pharmacy"));
  ASSERT_EQ(r.status, 200) << r.body;
  auto bill = Parse(r.body);
  EXPECT_EQ(TextAt(bill, "number").substr(0, 3), "PH-");
  EXPECT_EQ(TextAt(bill, "number").size(), 20u);
  EXPECT_EQ(TextAt(bill, "status"), "pending_payment");
  EXPECT_EQ(TextAt(bill, "till"), "pharmacy");
  EXPECT_EQ(bill.Find("visitId"), nullptr);
  // The bill's tax has to equal the sum of the four line figures checked below, 1688 paise in all.
  EXPECT_EQ(IntAt(bill, "taxPaise"), 1200 + 11 + 1 + 476);
  // items refers into bill, so it is good only until bill takes the next reply further down. The
  // size is asserted first because the loop indexes four entries.
  const auto& items = bill.Find("items")->items();
  ASSERT_EQ(items.size(), 4u);
  const int64_t want[] = {1200, 11, 1, 476};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(IntAt(items[i], "gstPaise"), want[i]);
    EXPECT_EQ(IntAt(items[i], "gstRateBp"), i == 3 ? 500 : 1200);
  }

  // An empty till is the reception's; a clinic that is not registered keeps no tax.
  t->SetGSTRegistered(false);
  r = Post(reception, "/api/billing/invoices", Bill("{\"medicineId\":" + std::to_string(a) + "}"));
  ASSERT_EQ(r.status, 200) << r.body;
  bill = Parse(r.body);
  EXPECT_EQ(TextAt(bill, "number").substr(0, 3), "IN-");
  EXPECT_EQ(TextAt(bill, "till"), "reception");
  // The same medicine held 1200 of tax above, so the switch alone brings it to zero, and the rate
  // on the line goes with it.
  EXPECT_EQ(IntAt(bill, "taxPaise"), 0);
  EXPECT_EQ(IntAt(bill.Find("items")->items()[0], "gstRateBp"), 0);
}

// Follows one bill through its life: raised with lines that need no work, given lines that do,
// relieved of one, then closed to changes by started work and by payment. Later counts rest on
// rows left by earlier steps, so a step cannot be moved or dropped alone.
TEST_P(BillingRoutesTest, LinesStartTheirWorkAndComeAndGo) {
  int64_t lab = t->AddRateItem("T-CBC", "CBC", "lab", "lab", 35000);
  int64_t nurse_item = t->AddRateItem("T-INJ", "Injection", "procedure", "nurse", 15000);
  // The scan routes to none yet still starts work: with its modality it is expected as a radiology
  // study, where the lab and nurse items become orders.
  int64_t scan = t->AddRateItem("T-USG", "USG", "procedure", "none", 90000, 0, "usg");
  int64_t consult = t->AddRateItem("T-OPC", "Consultation", "consultation", "doctor", 30000);
  // Neither line opens work, so the bill is expected without a visit. The custom charge goes in
  // with qty 0 and must be billed as 1; no category is sent for it, yet it must come back under
  // emergency.
  auto r = Post(owner, "/api/billing/invoices",
                Bill("{\"rateItemId\":" + std::to_string(consult) +
                     "},{\"description\":\"Ambulance\","
                     "\"unitPricePaise\":50000,\"qty\":0}"));
  ASSERT_EQ(r.status, 200) << r.body;
  auto bill = Parse(r.body);
  const int64_t id = IntAt(bill, "id");
  EXPECT_EQ(bill.Find("visitId"), nullptr);
  EXPECT_EQ(IntAt(bill.Find("items")->items()[1], "qty"), 1);
  EXPECT_EQ(TextAt(bill.Find("items")->items()[1], "category"), "emergency");

  const std::string lines_path = "/api/billing/invoices/" + std::to_string(id) + "/lines";
  r = Post(reception, lines_path,
           "{\"lines\":[{\"rateItemId\":" + std::to_string(lab) + ",\"qty\":2},{\"rateItemId\":" +
               std::to_string(nurse_item) + "},{\"rateItemId\":" + std::to_string(scan) + "}]}");
  ASSERT_EQ(r.status, 200) << r.body;
  bill = Parse(r.body);
  ASSERT_NE(bill.Find("visitId"), nullptr) << "a walk-in visit carries the work";
  // The lab test counts twice, 2 × 35000 = 70000, which makes 255000 in all. Quantity does not
  // multiply the work: the lab line gives one order and the injection the other.
  EXPECT_EQ(IntAt(bill, "subtotalPaise"), 30000 + 50000 + 70000 + 15000 + 90000);
  EXPECT_EQ(t->Int("SELECT COUNT(*) FROM orders WHERE status = 'pending_payment'"), 2);
  EXPECT_EQ(t->Int("SELECT COUNT(*) FROM radiology_studies WHERE status = 'pending_payment'"), 1);
  EXPECT_EQ(t->Text("SELECT reason FROM visits WHERE id = ?", {IntAt(bill, "visitId")}), "Walk-in");

  // Lines come back in the order they were added, so index 2 is the first line of the second
  // request, the lab test.
  const int64_t lab_line = IntAt(bill.Find("items")->items()[2], "id");
  r = Post(reception, lines_path + "/" + std::to_string(lab_line) + "/delete");
  ASSERT_EQ(r.status, 200) << r.body;
  // Without the lab line's 70000, 185000 remain. Its order goes too, which leaves the injection's
  // as the single row in orders; the unfiltered UPDATE and SELECT further down rely on that.
  EXPECT_EQ(IntAt(Parse(r.body), "subtotalPaise"), 30000 + 50000 + 15000 + 90000);
  EXPECT_EQ(t->Int("SELECT COUNT(*) FROM orders"), 1);

  struct Case {
    std::string path, body, cookie;
    int status;
    std::string error;
  };
  // Malformed ids such as x1 and zz give 400, while 999999 is well formed but unknown and gives
  // 404. The doctor's row carries a body with a real rate item and an open bill, so its 403 comes
  // from the role.
  const std::vector<Case> cases = {
      {"/api/billing/invoices/x1/lines", "{}", reception, 400, "That bill could not be identified."},
      {lines_path, "{\"lines\":5}", reception, 400, "That could not be read."},
      {lines_path + "/x/delete", "", reception, 400, "That line could not be identified."},
      {"/api/billing/invoices/zz/lines/1/delete", "", reception, 400, "That bill could not be identified."},
      {"/api/billing/invoices/999999/lines", "{\"lines\":[{\"rateItemId\":1}]}", reception, 404,
       "That record no longer exists."},
      {lines_path, "{\"lines\":[{\"rateItemId\":" + std::to_string(consult) + "}]}", doctor, 403,
       "Your role does not have access to this."},
  };
  for (const auto& c : cases) {
    auto reply = Post(c.cookie, c.path, c.body);
    EXPECT_EQ(reply.status, c.status) << c.path << " " << reply.body;
    EXPECT_EQ(ErrorOf(reply), c.error) << c.path;
  }

  // Started work keeps its line; a paid bill takes no more lines (409).
  t->Exec("UPDATE orders SET status = 'in_progress', released_at = CURRENT_TIMESTAMP");
  const int64_t nurse_line = t->Int("SELECT invoice_item_id FROM orders");
  // The bill is still unpaid here, so it is the order's status alone that holds the line.
  r = Post(reception, lines_path + "/" + std::to_string(nurse_line) + "/delete");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(ErrorOf(r),
            "the work on that line has already started \xE2\x80\x94 it cannot be taken off the bill");
  // The status is written straight into the row, so the refusal below tests the bill's state
  // without any payment step taking part.
  t->Exec("UPDATE invoices SET status = 'paid', paid_at = CURRENT_TIMESTAMP WHERE id = ?", {id});
  r = Post(reception, lines_path, "{\"lines\":[{\"rateItemId\":" + std::to_string(consult) + "}]}");
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(ErrorOf(r), "that bill has already been settled");
  r = Post(reception, lines_path, "{\"lines\":[]}");
  EXPECT_EQ(r.status, 200) << "an empty list answers the bill, paid or not";
  EXPECT_EQ(TextAt(Parse(r.body), "status"), "paid");
}

TEST_P(BillingRoutesTest, RefusalsOfANewBill) {
  int64_t consult = t->AddRateItem("T-OPC", "Consultation", "consultation", "doctor", 30000);
  // A prints_only item may stand on the rate card but is refused on a bill. The retired one is
  // switched off by hand and must answer like a missing record, with 404 and not 400.
  int64_t outside = t->AddRateItem("T-EXT", "MRI Brain", "outside", "prints_only", 0);
  int64_t retired = t->AddRateItem("T-OLD", "Old test", "lab", "lab", 100);
  t->Exec("UPDATE rate_items SET active = 0 WHERE id = ?", {retired});
  // This is a real visit, but Ravi's, so the refusal is about whose visit it is and not about one
  // that cannot be found.
  int64_t other_visit = t->AddVisit(t->AddPatient("Ravi"));
  // more goes inside the braces after the id, so it has to start with a comma.
  auto item = [](int64_t id, const std::string& more = "") {
    return "{\"rateItemId\":" + std::to_string(id) + more + "}";
  };
  struct Case {
    std::string body, cookie;
    int status;
    std::string error;
  };
  // Two ceilings meet in the discount rows. 30001 is refused for exceeding the 30000 charged,
  // though it is also above Rita's limit, so that reason takes precedence. 3001 is one paisa over
  // her 10 percent, 3000. The negative amount comes from the owner, whose full limit rules out the
  // cap as the cause. Till names are matched exactly, so Pharmacy with a capital is refused like
  // drawer.
  const std::vector<Case> cases = {
      {"{\"patientId\":", reception, 400, "That bill could not be read."},
      {"{\"patientId\":\"one\"}", reception, 400, "That bill could not be read."},
      {Bill(""), reception, 400, "there is nothing to pay on this bill"},
      {Bill("{\"description\":\"Ambulance\"}"), reception, 400,
       "a custom charge needs a description and a price"},
      {Bill(item(outside)), reception, 400, "\"MRI Brain\" is advice, not a service this clinic bills for"},
      {Bill(item(retired)), reception, 404, "That record no longer exists."},
      {Bill(item(consult, ",\"discountPaise\":30001")), reception, 400,
       "a discount of \xE2\x82\xB9"
       "300.01 is more than the \xE2\x82\xB9"
       "300.00 being charged"},
      {Bill(item(consult, ",\"discountPaise\":3001")), reception, 400,
       "that discount is above your limit: Rita can waive up to \xE2\x82\xB9"
       "30.00 on this bill, not "
       "\xE2\x82\xB9"
       "30.01"},
      {Bill(item(consult, ",\"discountPaise\":100")), helper, 400,
       "that discount is above your limit: Hari may suggest a discount but not approve one"},
      {Bill(item(consult, ",\"discountPaise\":-100")), owner, 400, "a discount cannot be negative"},
      {Bill(item(consult), "drawer"), reception, 400,
       "a bill is raised at the reception or the pharmacy till"},
      {Bill(item(consult), "Pharmacy"), reception, 400,
       "a bill is raised at the reception or the pharmacy till"},
      {Bill(item(consult), "", ",\"visitId\":" + std::to_string(other_visit)), reception, 400,
       "that visit belongs to another patient \xE2\x80\x94 pick one of this patient's visits"},
      {Bill(item(consult)), nurse, 403, "Your role does not have access to this."},
      {Bill(item(consult)), "corvantile_session=nope", 401, "Please sign in again."},
  };
  for (const auto& c : cases) {
    auto r = Post(c.cookie, "/api/billing/invoices", c.body);
    EXPECT_EQ(r.status, c.status) << c.body << " " << r.body;
    EXPECT_EQ(ErrorOf(r), c.error) << c.body;
  }
  // Counted once for the whole table: a refusal that left a bill behind would show here. The check
  // has to come before the two accepted bills below.
  EXPECT_EQ(t->Int("SELECT COUNT(*) FROM invoices"), 0);

  // Within the cap, and up to the whole line for the owner.
  auto r = Post(reception, "/api/billing/invoices", Bill(item(consult, ",\"discountPaise\":3000")));
  // 3000 is exactly 10 percent of 30000, so the limit itself is still allowed.
  EXPECT_EQ(r.status, 200) << r.body;
  r = Post(owner, "/api/billing/invoices", Bill(item(consult, ",\"discountPaise\":30000")));
  ASSERT_EQ(r.status, 200) << r.body;
  // A full discount leaves a bill of zero that can still be raised, unlike the bill without lines,
  // which is refused.
  EXPECT_EQ(IntAt(Parse(r.body), "totalPaise"), 0);
}

TEST_P(BillingRoutesTest, HealthPackagesFromCatalogueToBill) {
  int64_t cbc = t->AddRateItem("T-CBC", "CBC", "lab", "lab", 30000);
  int64_t lipids = t->AddRateItem("T-LIP", "Lipids", "lab", "lab", 50000);
  int64_t xray = t->AddRateItem("T-XR", "X-ray chest", "procedure", "none", 20000, 0, "xray");
  int64_t review = t->AddRateItem("T-REV", "Review", "consultation", "doctor", 0);
  int64_t glove = t->AddRateItem("T-GLV", "Gloves", "consumable", "stock", 100);
  auto pieces = [](std::vector<int64_t> ids) {
    std::string s = "[";
    // The comma goes before every piece but the first, so ids 5 and 9 give
    // [{"rateItemId":5},{"rateItemId":9}].
    for (size_t i = 0; i < ids.size(); ++i)
      s += (i ? "," : "") + ("{\"rateItemId\":" + std::to_string(ids[i]) + "}");
    return s + "]";
  };
  // Counted before the package is saved because its code is expected to carry the next number:
  // from an empty table, HC-001.
  const int64_t before = t->Int("SELECT COUNT(*) FROM packages");
  auto r = Post(owner, "/api/packages",
                "{\"name\":\"Basic\",\"pricePaise\":90000,\"instructions\":\"Fasting\",\"pieces\":" +
                    pieces({cbc, lipids, xray, review}) + "}");
  ASSERT_EQ(r.status, 200) << r.body;
  auto pkg = Parse(r.body);
  char code[32];
  // %lld wants a long long, and int64_t is a plain long on some platforms, hence the cast.
  std::snprintf(code, sizeof code, "HC-%03lld", static_cast<long long>(before + 1));
  EXPECT_EQ(TextAt(pkg, "code"), code);
  // Bought alone the pieces cost 30000 + 50000 + 20000 + 0 = 100000, so a price of 90000 saves
  // 10000. The free review adds nothing to the sum but is still named in includes.
  EXPECT_EQ(IntAt(pkg, "alonePaise"), 100000);
  EXPECT_EQ(IntAt(pkg, "savesPaise"), 10000);
  EXPECT_EQ(TextAt(pkg, "includes"), "2 lab tests, X-ray chest and a review");
  EXPECT_EQ(TextAt(pkg.Find("pieces")->items()[2], "modality"), "xray");
  const int64_t pkg_id = IntAt(pkg, "id");

  struct Case {
    std::string method, path, body, cookie;
    int status;
    std::string error;
  };
  // Two copies of the same test count as one thing, so that package falls short of two. Gloves are
  // refused because they are stock. The reception's body lacks a price and pieces, yet the answer
  // is 403, so the role is judged before the content.
  const std::vector<Case> cases = {
      {"POST", "/api/packages", "[", owner, 400, "That package could not be read."},
      {"POST", "/api/packages", "{\"name\":\"One\",\"pricePaise\":100,\"pieces\":" + pieces({cbc, cbc}) + "}",
       owner, 400, "a package needs a name, a price and at least two things in it"},
      {"POST", "/api/packages",
       "{\"name\":\"Gloves\",\"pricePaise\":100,\"pieces\":" + pieces({cbc, glove}) + "}", owner, 400,
       "a package is built from services on the rate card \xE2\x80\x94 not medicines, stock or open-priced "
       "charges"},
      {"POST", "/api/packages", "{\"name\":\"Mine\"}", reception, 403,
       "Your role does not have access to this."},
      {"POST", "/api/packages/abc/retire", "", owner, 400, "That package could not be identified."},
      {"POST", "/api/packages/424242/retire", "", owner, 404, "That record no longer exists."},
  };
  for (const auto& c : cases) {
    auto reply = testhttp::Fetch(port(), c.method, c.path, {{"Cookie", c.cookie}}, c.body);
    EXPECT_EQ(reply.status, c.status) << c.path << " " << reply.body;
    EXPECT_EQ(ErrorOf(reply), c.error) << c.path;
  }

  // Every role reads the catalogue.
  r = Get(nurse, "/api/packages");
  ASSERT_EQ(r.status, 200);
  ASSERT_EQ(Parse(r.body).Find("packages")->items().size(), 1u);

  // The package billed: one line, its pieces' shares, its work waiting.
  r = Post(reception, "/api/billing/invoices", Bill("{\"packageId\":" + std::to_string(pkg_id) + "}"));
  ASSERT_EQ(r.status, 200) << r.body;
  auto bill = Parse(r.body);
  const auto& line = bill.Find("items")->items()[0];
  EXPECT_EQ(TextAt(line, "category"), "package");
  EXPECT_EQ(IntAt(line, "packageId"), pkg_id);
  EXPECT_EQ(TextAt(line, "includes"), "2 lab tests, X-ray chest and a review");
  EXPECT_EQ(IntAt(line, "amountPaise"), 90000);
  const int64_t line_id = IntAt(line, "id");
  // The shares are parts per million and must come to exactly 1000000, so that the pieces together
  // account for the whole line. Lipids, at 50000 of the 100000 alone, is due half: 500000.
  EXPECT_EQ(t->Int("SELECT SUM(share_ppm) FROM invoice_item_parts WHERE invoice_item_id = ?", {line_id}),
            1000000);
  EXPECT_EQ(t->Int("SELECT share_ppm FROM invoice_item_parts WHERE invoice_item_id = ? AND routes_to = 'lab' "
                   "AND alone_paise = 50000",
                   {line_id}),
            500000);
  // The work hangs on the one package line: the two lab pieces each get an order under the same
  // line_id, and the X-ray becomes a study.
  EXPECT_EQ(t->Int("SELECT COUNT(*) FROM orders WHERE invoice_item_id = ? AND kind = 'lab' AND status = "
                   "'pending_payment'",
                   {line_id}),
            2);
  EXPECT_EQ(t->Int("SELECT COUNT(*) FROM radiology_studies WHERE invoice_item_id = ? AND status = "
                   "'pending_payment'",
                   {line_id}),
            1);

  // Retired: listed only with retired=1, no longer billed.
  r = Post(owner, "/api/packages/" + std::to_string(pkg_id) + "/retire");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, "{\"ok\":true}\n");
  EXPECT_TRUE(Parse(Get(reception, "/api/packages").body).Find("packages")->items().empty());
  EXPECT_EQ(Parse(Get(reception, "/api/packages?retired=1").body).Find("packages")->items().size(), 1u);
  // The same body was billed a moment ago, so only the retirement can explain the 404.
  r = Post(reception, "/api/billing/invoices", Bill("{\"packageId\":" + std::to_string(pkg_id) + "}"));
  EXPECT_EQ(r.status, 404);
}

TEST_P(BillingRoutesTest, RateCardAndPriceHistory) {
  auto save = [&](const std::string& body, const std::string& cookie = "") {
    return Post(cookie.empty() ? owner : cookie, "/api/rate-card", body);
  };
  // Code and name go in with stray blanks, and the code in small letters. They must be kept
  // trimmed and the code in capitals, as LAB-T4; the search below and the duplicate check on
  // Lab-T4 both depend on that.
  auto r = save(
      "{\"code\":\" lab-t4 \",\"name\":\" Free T4 \",\"category\":\"lab\",\"routesTo\":\"lab\","
      "\"resultType\":\"number\",\"unit\":\"ng/dL\",\"refLow\":0.8,\"refHigh\":1.8,\"ratePaise\":30000,"
      "\"tube\":\"edta\"}");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, "{\"ok\":true}\n");

  r = Get(nurse, "/api/rate-card");
  ASSERT_EQ(r.status, 200) << r.body;
  // The save answers only ok, so the new item's id has to be found through the list. found points
  // into list, which must therefore stay unchanged for as long as found is read.
  const json::Value* found = nullptr;
  auto list = Parse(r.body);
  for (const auto& it : list.Find("items")->items()) {
    if (TextAt(it, "code") == "LAB-T4") found = &it;
  }
  ASSERT_NE(found, nullptr) << r.body;
  EXPECT_EQ(TextAt(*found, "name"), "Free T4");
  EXPECT_EQ(TextAt(*found, "tube"), "edta");
  // Compared as text, so the number has to come back as 0.8 with no trailing digits from its
  // binary form.
  EXPECT_EQ(found->Find("refLow")->Dump(), "0.8");
  const int64_t id = IntAt(*found, "id");

  // One row below adds a second category after this text and expects Lab to be refused, so the
  // later of two equal keys has to win.
  const std::string base =
      "\"name\":\"X\",\"category\":\"lab\",\"routesTo\":\"lab\",\"resultType\":\"none\",\"ratePaise\":1";
  const std::string numeric =
      "\"name\":\"X\",\"category\":\"lab\",\"routesTo\":\"lab\",\"resultType\":\"number\",\"ratePaise\":1";
  // The test's own panic limit, set outside this screen, stays outside the
  // range the screen gives it.
  t->Exec("UPDATE rate_items SET panic_low = 0.5 WHERE id = ?", {id});
  struct Case {
    std::string method, path, body, cookie;
    int status;
    std::string error;
  };
  // Ranges running backwards are refused on a new item (16 to 12) and on a stored one (1.8 to
  // 0.8). 0.4 to 2 runs the right way but reaches below the stored panic limit of 0.5. A row with
  // an id may leave the code out; without an id the code is required.
  const std::vector<Case> cases = {
      {"POST", "/api/rate-card", "nope", owner, 400, "That item could not be read."},
      {"POST", "/api/rate-card", "{\"code\":\"A\"," + base + ",\"category\":\"Lab\"}", owner, 400,
       "That is not a category the clinic bills under."},
      {"POST", "/api/rate-card", "{\"code\":\"A\"," + base + ",\"tube\":\"EDTA\"}", owner, 400,
       "That is not a tube the lab draws into."},
      {"POST", "/api/rate-card", "{" + base + "}", owner, 400, "A new item needs a code."},
      {"POST", "/api/rate-card", "{\"code\":\"HB\"," + numeric + ",\"refLow\":16,\"refHigh\":12}", owner, 400,
       "The normal range cannot run from 16 down to 12: put the lower number first."},
      {"POST", "/api/rate-card",
       "{\"id\":" + std::to_string(id) + "," + numeric + ",\"refLow\":1.8,\"refHigh\":0.8}", owner, 400,
       "The normal range cannot run from 1.8 down to 0.8: put the lower number first."},
      {"POST", "/api/rate-card",
       "{\"id\":" + std::to_string(id) + "," + numeric + ",\"refLow\":0.4,\"refHigh\":2}", owner, 400,
       "This test's panic limit below 0.5 takes in the normal range 0.4 – 2: a panic limit must lie outside "
       "the range it guards."},
      {"POST", "/api/rate-card", "{\"code\":\"Lab-T4\"," + base + "}", owner, 409,
       "Another item already uses the code LAB-T4."},
      {"POST", "/api/rate-card", "{\"id\":987654," + base + "}", owner, 404, "That item no longer exists."},
      {"POST", "/api/rate-card", "{\"code\":\"B\"," + base + "}", reception, 403,
       "Your role does not have access to this."},
      {"POST", "/api/rate-card/x/retire", "", owner, 400, "That item could not be identified."},
      {"GET", "/api/rate-card/x/history", "", owner, 400, "That item could not be identified."},
      {"GET", "/api/rate-card/987654/history", "", owner, 404, "That item no longer exists."},
      {"GET", "/api/rate-card/1/history", "", reception, 403, "Your role does not have access to this."},
  };
  // Fetch is called directly because the rows mix GET and POST.
  for (const auto& c : cases) {
    auto reply = testhttp::Fetch(port(), c.method, c.path, {{"Cookie", c.cookie}}, c.body);
    EXPECT_EQ(reply.status, c.status) << c.path << " " << c.body << " " << reply.body;
    EXPECT_EQ(ErrorOf(reply), c.error) << c.path << " " << c.body;
  }

  // A price change from ₹300 to ₹350 leaves one row holding 30000 paise.
  r = save("{\"id\":" + std::to_string(id) +
           ",\"name\":\"Free T4\",\"category\":\"lab\",\"routesTo\":\"lab\",\"resultType\":\"number\","
           "\"ratePaise\":35000,\"tube\":\"edta\"}");
  ASSERT_EQ(r.status, 200) << r.body;
  r = Get(owner, "/api/rate-card/" + std::to_string(id) + "/history");
  ASSERT_EQ(r.status, 200) << r.body;
  auto h = Parse(r.body);
  EXPECT_EQ(TextAt(h, "name"), "Free T4");
  EXPECT_EQ(IntAt(h, "currentPaise"), 35000);
  // One row only: creating the item is not a change, and the two refused edits of it, both priced
  // at 1, must have left no trace. The row keeps the price that was replaced, while the new one
  // stands in currentPaise.
  ASSERT_EQ(h.Find("changes")->items().size(), 1u);
  const auto& change = h.Find("changes")->items()[0];
  EXPECT_EQ(IntAt(change, "ratePaise"), 30000);
  EXPECT_EQ(TextAt(change, "by"), "Olga Owner");
  // The moment of the change is not known beforehand, so only its format is checked.
  EXPECT_TRUE(timeutil::ParseRFC3339(TextAt(change, "when")).ok()) << TextAt(change, "when");

  // Retired: gone from the list, refused on a bill, its history still there.
  r = Post(owner, "/api/rate-card/" + std::to_string(id) + "/retire");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(Parse(Get(reception, "/api/rate-card").body).Find("items")->Dump().find("LAB-T4"),
            std::string::npos);
  // The item still exists in the table, as the history request below shows, but billing must treat
  // it as missing.
  EXPECT_EQ(
      Post(reception, "/api/billing/invoices", Bill("{\"rateItemId\":" + std::to_string(id) + "}")).status,
      404);
  EXPECT_EQ(Get(owner, "/api/rate-card/" + std::to_string(id) + "/history").status, 200);
  EXPECT_EQ(Post(owner, "/api/rate-card/424242/retire").status, 404);
}

// Every test in the suite runs once per engine, and the engine's name becomes the last part of the
// test's name.
INSTANTIATE_TEST_SUITE_P(Engines, BillingRoutesTest, ::testing::Values(Engine::kSQLite, Engine::kPostgres),
                         [](const auto& info) { return servicetest::EngineName(info.param); });

}  // namespace
}  // namespace corv::http
