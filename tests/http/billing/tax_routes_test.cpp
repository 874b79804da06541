// The tax desk through the real router on 127.0.0.1, on a SQLite file and
// on PostgreSQL (hosted edition), with the clock fixed in June 2025 (the
// financial year that began on 1 April 2025).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json.h"
#include "http/route_fixture.h"
#include "service/billing/tax.h"
#include "service/fixture.h"

namespace corv::http {
namespace {

using routetest::ErrorOf;
using routetest::IntAt;
using routetest::Parse;
using routetest::TextAt;
using servicetest::Engine;
using servicetest::TestDB;

std::string N(int64_t v) { return std::to_string(v); }

// A local wall time of the clinic (TZ=Asia/Kolkata), "YYYY-MM-DD HH:MM"
// with or without ":SS", in the stored UTC form.
std::string At(const std::string& local) {
  // Both parses are dereferenced unchecked, so a malformed literal is undefined behaviour, not a
  // test failure. Hours are added to the clinic's midnight, which gives the wall time because
  // Kolkata has no daylight saving. "2026-04-01 00:03" becomes 18:33 UTC on 31 March, a difference
  // of day, month and financial year that the tests rely on.
  const Date d = *ParseDate(local.substr(0, 10));
  const int h = std::stoi(local.substr(11, 2)), m = std::stoi(local.substr(14, 2));
  // Nineteen characters is the length of the form with seconds; a shorter text counts as second 0.
  const int sec = local.size() >= 19 ? std::stoi(local.substr(17, 2)) : 0;
  return timeutil::Stored(timeutil::LocalMidnight(d) + std::chrono::hours(h) + std::chrono::minutes(m) +
                          std::chrono::seconds(sec));
}
// Goes through the stored text so that the clock and the rows are built from the same conversion.
Time Local(const std::string& local) { return *timeutil::ParseStored(At(local)); }

// Appended straight to a path, so it brings its own question mark. Both days belong to the period.
constexpr const char* kJune = "?period=custom&from=2025-06-01&to=2025-06-30";

// Fixture that runs each test once per engine. The helpers write bills, refunds and purchases by
// SQL with chosen local times, and the tests then read them back over HTTP as the owner, or as the
// receptionist where a refusal is expected. Moving the one shared clock changes what the service
// takes for today, this month and this financial year.
class TaxRoutesTest : public routetest::RouteTest<::testing::TestWithParam<Engine>> {
 protected:
  void SetUp() override {
    // The skip returns from here with t still null, so a derived SetUp has to check IsSkipped()
    // before it touches t.
    if (!TestDB::Available(GetParam())) GTEST_SKIP() << "PostgreSQL not configured";
    t = std::make_unique<TestDB>(GetParam());
    Deps d = routetest::ClinicDeps(*t);
    d.tax = std::make_shared<service::Tax>(t->db, clock);
    d.clock = &clock;
    // A fatal assertion inside Serve would only return from Serve; the wrapper makes it end SetUp
    // as well.
    ASSERT_NO_FATAL_FAILURE(Serve(std::move(d)));
    owner_id = t->AddStaff("Olga Owner", "owner");
    owner = routetest::SessionCookie(*t, owner_id);
    desk = routetest::SessionCookie(*t, t->AddStaff("Rita", "receptionist"));
    // The comma in the name makes the CSV writer quote the field, which the expected rows show.
    patient = t->AddPatient("Asha, Rao");
  }

  // One bill line. Rates are in basis points (1200 is 12 %) and money is in paise.
  struct Line {
    std::string category;
    int rate_bp;
    // The amount includes its GST: 11200 with gst 1200 is exported as taxable 100.00, tax 12.00,
    // total 112.00.
    int64_t amount, gst;
    // Zero means no link and is stored as NULL. The HSN code in the registers comes from the
    // linked rate item or medicine, so an unlinked line shows none.
    int64_t rate_item = 0, medicine = 0;
  };
  // A bill paid at a local time (status paid unless given), with its lines;
  // answers the lines' ids.
  std::vector<int64_t> Bill(const std::string& paid_local, const std::vector<Line>& lines,
                            const std::string& status = "paid") {
    int64_t total = 0;
    for (const Line& l : lines) total += l.amount;
    // The head's tax_paise is always 0 here, so tax in the expected figures can only come from the
    // lines. A bill that isn't paid gets a NULL paid_at, whatever time was passed in.
    const int64_t id = *t->db->InsertID(t->ctx,
                                        "INSERT INTO invoices (number, patient_id, status, subtotal_paise, "
                                        "total_paise, tax_paise, paid_at) VALUES (?, ?, ?, ?, ?, 0, ?)",
                                        {"IN-" + N(++numbers), patient, status, total, total,
                                         status == "paid" ? store::Value(At(paid_local)) : store::Value()});
    std::vector<int64_t> items;
    for (const Line& l : lines) {
      // The quantity is left to the column's default, which the registers show as 1; unit price
      // and amount are therefore the same.
      items.push_back(*t->db->InsertID(
          t->ctx,
          "INSERT INTO invoice_items (invoice_id, rate_item_id, medicine_id, description, category, "
          "unit_price_paise, amount_paise, gst_rate_bp, gst_paise) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
          {id, l.rate_item ? store::Value(l.rate_item) : store::Value(),
           l.medicine ? store::Value(l.medicine) : store::Value(), l.category + " line", l.category, l.amount,
           l.amount, l.rate_bp, l.gst}));
    }
    // The ids are in the order of the lines given, so a test can refund a line by its index.
    return items;
  }
  // What is given back of one bill line: its id in invoice_items, the amount with GST included,
  // and the GST within it.
  struct Back {
    int64_t item, amount, gst;
  };
  // A refund given at a local time of the bill lines' amounts.
  void Refund(const std::string& given_local, const std::vector<Back>& lines) {
    int64_t amount = 0, gst = 0;
    for (const Back& b : lines) amount += b.amount, gst += b.gst;
    // The bill is found from the first line alone, so the list must not be empty and its lines
    // must belong to one bill.
    const int64_t bill = t->Int("SELECT invoice_id FROM invoice_items WHERE id = ?", {lines[0].item});
    // The head carries the sums of its lines: 5600 with 600 and 2100 with 100 make a refund of
    // 7700 with 700 GST.
    const int64_t id = *t->db->InsertID(
        t->ctx,
        "INSERT INTO refunds (number, invoice_id, till, mode, amount_paise, gst_paise, reason, given_by, "
        "approved_by, created_at) VALUES (?, ?, 'reception', 'cash', ?, ?, 'mistake', ?, ?, ?)",
        {"CN-" + N(++numbers), bill, amount, gst, owner_id, owner_id, At(given_local)});
    for (const Back& b : lines) {
      t->Exec(
          "INSERT INTO refund_items (refund_id, invoice_item_id, amount_paise, gst_paise) VALUES (?, ?, ?, "
          "?)",
          {id, b.item, b.amount, b.gst});
    }
  }
  // A supplier's invoice recorded at a local time, one line.
  void Purchase(const std::string& recorded_local, const std::string& number, const std::string& date,
                int64_t medicine, int64_t qty, int64_t cost, int64_t tax) {
    // Each call adds a supplier of the same name, so two purchases never share a supplier row.
    const int64_t supplier =
        *t->db->InsertID(t->ctx, "INSERT INTO suppliers (name, gstin) VALUES ('Medline', '29ABCDE1234F1Z5')");
    const int64_t batch = *t->db->InsertID(
        t->ctx, "INSERT INTO medicine_batches (medicine_id, batch_no, expiry) VALUES (?, ?, '2027-01-01')",
        {medicine, "B-" + number});
    // Two dates are kept apart here: created_at, the recorded time, decides the period a purchase
    // falls in, while invoice_date is what the purchase register prints.
    const int64_t id =
        *t->db->InsertID(t->ctx,
                         "INSERT INTO purchases (supplier_id, invoice_no, invoice_date, tax_paise, "
                         "created_at) VALUES (?, ?, ?, ?, ?)",
                         {supplier, number, date, tax, At(recorded_local)});
    // The cost is per unit and the tax is for the whole line: 10 units at 12345 are exported as
    // 1,234.50, with 700 as 7.00.
    t->Exec(
        "INSERT INTO purchase_items (purchase_id, medicine_id, batch_id, qty, cost_paise, mrp_paise, "
        "tax_paise) VALUES (?, ?, ?, ?, ?, 0, ?)",
        {id, medicine, batch, qty, cost, tax});
  }
  // Uses EXPECT because an ASSERT cannot be used in a function that returns a value; after a bad
  // status the body is still parsed.
  json::Value Summary(const std::string& query = "") {
    auto r = Get(owner, "/api/tax" + query);
    EXPECT_EQ(r.status, 200) << r.body;
    return Parse(r.body);
  }
  testhttp::Reply Register(const std::string& body) { return Post(owner, "/api/tax/registration", body); }

  FixedClock clock{Local("2025-06-15 12:00")};
  std::unique_ptr<TestDB> t;
  // The counter is shared by bills and refunds, so numbers have gaps within each kind: three bills
  // and three refunds give IN-1 to IN-3 and CN-4 to CN-6, and the next bill is IN-7.
  int64_t owner_id = 0, patient = 0, numbers = 0;
  std::string owner, desk;
};

// Starts from a clinic that has never registered, then walks one database through several
// registrations. The steps depend on each other: each leaves the basis, the bills or the clock
// that the next one reads.
TEST_P(TaxRoutesTest, RegistrationAndTheThresholdItWatches) {
  json::Value s = Summary();
  EXPECT_EQ(TextAt(s, "thresholdBasis"), "services");
  // In paise: 20 lakh rupees is 2,000,000, times 100.
  EXPECT_EQ(IntAt(s, "thresholdPaise"), 200000000);
  // The literal is split before the digits because a hex escape swallows all hex digits after it;
  // joined up, "20" would become part of the escape.
  EXPECT_EQ(TextAt(s, "thresholdLabel"),
            "Goods and services \xE2\x80\x94 \xE2\x82\xB9"
            "20 lakh");
  // Without sales the slabs are an empty array, not null or a missing key.
  ASSERT_TRUE(s.Find("slabs")->is_array());
  EXPECT_TRUE(s.Find("slabs")->items().empty());
  EXPECT_FALSE(s.Find("registration")->Find("registered")->boolean());
  EXPECT_EQ(TextAt(*s.Find("period"), "name"), "today");

  struct Basis {
    std::string body, basis;
    int64_t threshold;
    std::string label;
  };
  // The order matters: the third row sends no basis and expects the "special" left by the second.
  // The last shows that an unknown basis is stored as sent but gets the 20 lakh threshold and
  // label.
  const Basis bases[] = {
      {"{\"registered\":true,\"gstin\":\"29AAAAA0000A1Z5\",\"stateCode\":\"29\",\"thresholdBasis\":"
       "\"goods\"}",
       "goods", 400000000,
       "Goods only \xE2\x80\x94 \xE2\x82\xB9"
       "40 lakh"},
      {"{\"registered\":true,\"gstin\":\"29AAAAA0000A1Z5\",\"stateCode\":\"29\",\"thresholdBasis\":"
       "\"special\"}",
       "special", 100000000,
       "Special category state \xE2\x80\x94 \xE2\x82\xB9"
       "10 lakh"},
      // An empty basis leaves the stored one.
      {"{\"registered\":true,\"gstin\":\"29AAAAA0000A1Z5\",\"stateCode\":\"29\"}", "special", 100000000,
       "Special category state \xE2\x80\x94 \xE2\x82\xB9"
       "10 lakh"},
      {"{\"registered\":true,\"gstin\":\"29AAAAA0000A1Z5\",\"stateCode\":\"29\",\"thresholdBasis\":\"xyz\"}",
       "xyz", 200000000,
       "Goods and services \xE2\x80\x94 \xE2\x82\xB9"
       "20 lakh"},
  };
  for (const Basis& b : bases) {
    auto r = Register(b.body);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_TRUE(Parse(r.body).Find("ok")->boolean());
    s = Summary();
    EXPECT_EQ(TextAt(s, "thresholdBasis"), b.basis);
    EXPECT_EQ(TextAt(*s.Find("registration"), "thresholdBasis"), b.basis);
    EXPECT_EQ(IntAt(s, "thresholdPaise"), b.threshold) << b.body;
    EXPECT_EQ(TextAt(s, "thresholdLabel"), b.label) << b.body;
    EXPECT_EQ(TextAt(*s.Find("registration"), "gstin"), "29AAAAA0000A1Z5");
  }

  // Registration off forgets the GSTIN and state code sent with it.
  ASSERT_EQ(Register("{\"registered\":false,\"gstin\":\"29AAAAA0000A1Z5\",\"stateCode\":\"29\","
                     "\"thresholdBasis\":\"services\"}")
                .status,
            200);
  // Joining with || yields NULL if any part is NULL, so "||0" also shows that both fields were
  // emptied to "" and not set to NULL.
  EXPECT_EQ(t->Text("SELECT gstin || '|' || state_code || '|' || gst_registered FROM clinic"), "||0");

  // This year's turnover against the threshold: 75 % is close enough to
  // register, 74.9 % not yet; a registered clinic is never told.
  Bill("2025-04-01 00:30", {{"consultation", 0, 150000000, 0}});
  // Half an hour before the financial year begins, so this bill must stay out of the sum. The
  // other, at 00:30 on 1 April, is still 31 March in UTC and must be in: 150000000 of 200000000 is
  // 75 %.
  Bill("2025-03-31 23:30", {{"consultation", 0, 99000000, 0}});
  s = Summary();
  EXPECT_EQ(IntAt(s, "aggregateTurnoverFyPaise"), 150000000);
  EXPECT_EQ(*s.Find("thresholdPercent")->AsDouble(), 75.0);
  EXPECT_TRUE(s.Find("mustRegisterSoon")->boolean());
  // Line and head are lowered together to 149800000, which is 74.9 % of the threshold.
  t->Exec(
      "UPDATE invoice_items SET unit_price_paise = 149800000, amount_paise = 149800000 WHERE amount_paise = "
      "150000000");
  t->Exec(
      "UPDATE invoices SET subtotal_paise = 149800000, total_paise = 149800000 WHERE total_paise = "
      "150000000");
  EXPECT_FALSE(Summary().Find("mustRegisterSoon")->boolean());
  // Only the head goes back to 150000000; the line keeps 149800000. The aggregate turnover of
  // 150000000 expected further down is thus read from the bill totals.
  t->Exec(
      "UPDATE invoices SET subtotal_paise = 150000000, total_paise = 150000000 WHERE total_paise = "
      "149800000");
  // The turnover is at 75 % again and the basis is still "services", so only the registration
  // keeps the warning off.
  ASSERT_EQ(Register("{\"registered\":true,\"gstin\":\"X\",\"stateCode\":\"29\"}").status, 200);
  EXPECT_FALSE(Summary().Find("mustRegisterSoon")->boolean());

  // On 31 March the year is the one that began the April before; on
  // 1 April a new one begins.
  clock.Set(Local("2026-03-31 23:00"));
  EXPECT_EQ(IntAt(Summary(), "aggregateTurnoverFyPaise"), 150000000);
  // Ten past midnight in the clinic is 18:40 on 31 March in UTC; a year taken from UTC would still
  // show the old turnover.
  clock.Set(Local("2026-04-01 00:10"));
  EXPECT_EQ(IntAt(Summary(), "aggregateTurnoverFyPaise"), 0);
  // Back in the year before, only the 31 March bill counts; the one paid on 1 April lies beyond
  // that year's end.
  clock.Set(Local("2025-03-31 23:50"));
  EXPECT_EQ(IntAt(Summary(), "aggregateTurnoverFyPaise"), 99000000);

  // A string where a boolean belongs is refused as unreadable, not converted.
  auto r = Register("{\"registered\":\"yes\"}");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(ErrorOf(r), "That could not be read.");
  // The receptionist is refused reading, changing and exporting alike.
  EXPECT_EQ(Get(desk, "/api/tax").status, 403);
  EXPECT_EQ(Post(desk, "/api/tax/registration", "{\"registered\":false}").status, 403);
  EXPECT_EQ(Get(desk, "/api/tax/export/gstr").status, 403);
}

// A bill paid just after the clinic's midnight is dated, bounded and
// counted by the clinic's day in every file: the day of the sales
// register, the month of the return summary, the financial year of the
// turnover, the day a purchase was recorded.
TEST_P(TaxRoutesTest, ExportsDateAndBoundTheirRecordsByTheClinicsDay) {
  const std::string header =
      "Date,Invoice,Patient,Item,Category,HSN,Qty,Taxable value,GST rate %,GST,Total\n";
  // The two bills lie either side of the clinic's midnight but on one UTC day, 17 December
  // (18:33:32 and 18:27). Bounds taken in UTC would put both in the same file.
  Bill("2025-12-18 00:03:32", {{"consultation", 0, 50000, 0}});
  Bill("2025-12-17 23:57:00", {{"consultation", 0, 20000, 0}});
  auto r = Get(owner, "/api/tax/export/sales-register?period=custom&from=2025-12-18&to=2025-12-18");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body,
            header +
                "2025-12-18T00:03:32+05:30,IN-1,\"Asha, Rao\",consultation line,consultation,,1,500.00,"
                "0.00,0.00,500.00\n");
  r = Get(owner, "/api/tax/export/sales-register?period=custom&from=2025-12-17&to=2025-12-17");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body,
            header +
                "2025-12-17T23:57:00+05:30,IN-2,\"Asha, Rao\",consultation line,consultation,,1,200.00,"
                "0.00,0.00,200.00\n");

  // Seven minutes into 1 April (still 31 March in UTC) a new financial
  // year and a new month have begun.
  const int64_t med = t->AddMedicine("Amoxil", 11200, 1200);
  // The March records differ in amount from the April ones (22400 against 11200, and 70 against
  // 50), so a record counted in the wrong month or year shows in the totals.
  Bill("2026-04-01 00:03", {{"medicine", 1200, 11200, 1200, 0, med}});
  Bill("2026-03-31 23:57", {{"medicine", 1200, 22400, 2400, 0, med}});
  // Both purchases carry the same invoice date, so only the recorded time can tell them apart.
  Purchase("2026-04-01 00:03", "S-2", "2026-03-30", med, 1, 1000, 50);
  Purchase("2026-03-31 23:57", "S-1", "2026-03-30", med, 1, 1000, 70);
  clock.Set(Local("2026-04-01 00:10"));
  const json::Value s = Summary("?period=month");
  EXPECT_EQ(TextAt(*s.Find("period"), "from"), "2026-04-01T00:00:00+05:30");
  EXPECT_EQ(IntAt(s, "outputTaxPaise"), 1200);
  EXPECT_EQ(IntAt(s, "inputTaxPaise"), 50);
  EXPECT_EQ(IntAt(s, "goodsTurnoverFyPaise"), 11200);
  EXPECT_EQ(IntAt(s, "aggregateTurnoverFyPaise"), 11200);

  r = Get(owner, "/api/tax/export/gstr?period=month");
  ASSERT_EQ(r.status, 200) << r.body;
  // The file name takes the first day of the period in the clinic's zone; in UTC that moment is
  // still 31 March.
  EXPECT_EQ(r.Header("Content-Disposition"), "attachment; filename=\"gstr-2026-04-01.csv\"");
  // The exempt row is written even at zero. Net tax is output less input: 12.00 - 0.50 = 11.50.
  EXPECT_EQ(r.body,
            "Section,Rate %,Taxable value,Tax,Total\n"
            "Outward taxable supplies,12.00,100.00,12.00,112.00\n"
            "Outward exempt supplies,0.00,0.00,0.00,0.00\n"
            "Total output tax,,,12.00,\n"
            "Input tax credit,,,0.50,\n"
            "Net tax payable,,,11.50,\n");
  r = Get(owner, "/api/tax/export/sales-register?period=today");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Header("Content-Disposition"), "attachment; filename=\"sales-register-2026-04-01.csv\"");
  EXPECT_EQ(r.body, header +
                        "2026-04-01T00:03:00+05:30,IN-3,\"Asha, Rao\",medicine line,medicine,,1,100.00,12.00,"
                        "12.00,112.00\n");
  r = Get(owner, "/api/tax/export/purchase-register?period=today");
  ASSERT_EQ(r.status, 200) << r.body;
  // Chosen because it was recorded today, 1 April, yet printed with the supplier's date of 30
  // March.
  EXPECT_EQ(r.body,
            "Date,Supplier invoice,Supplier,Supplier GSTIN,Item,HSN,Qty,Taxable value,Input GST\n"
            "2026-03-30,S-2,Medline,29ABCDE1234F1Z5,Amoxil,,1,10.00,0.50\n");
}

// June 2025: a 12 % medicine, a 5 % consumable and an exempt consultation
// sold on the 10th; an 18 % medicine sold in May; refunds in June of the
// May medicine, of part of the consultation, and one refund across the
// 12 % and 5 % lines; input tax on a purchase in June and one in May.
class TaxSeededTest : public TaxRoutesTest {
 protected:
  void SetUp() override {
    TaxRoutesTest::SetUp();
    // After a skip the base has left t null, and the next line would dereference it.
    if (IsSkipped()) return;
    const int64_t item = t->AddRateItem("T-DRS", "Dressing kit", "consumable", "none", 10500, 500);
    // Two different codes show that the register takes HSN from the rate item for one line and
    // from the medicine for the other.
    t->Exec("UPDATE rate_items SET hsn = '3005' WHERE id = ?", {item});
    med = t->AddMedicine("Amoxil", 11200, 1200);
    t->Exec("UPDATE medicines SET hsn = '3004' WHERE id = ?", {med});
    june = Bill("2025-06-10 11:00", {{"medicine", 1200, 11200, 1200, 0, med},
                                     {"consultation", 0, 50000, 0},
                                     {"consumable", 500, 10500, 500, item}});
    may = Bill("2025-05-20 11:00", {{"medicine", 1800, 11800, 1800}});
    // Never paid, so its 99900 must not turn up in any slab, turnover or register.
    Bill("2025-06-11 11:00", {{"medicine", 1200, 99900, 9900}}, "pending_payment");
    // Half of the May line, which puts a credit at 18 % into June, a month with no sale at that
    // rate.
    Refund("2025-06-12 10:00", {{may[0], 5900, 900}});
    Refund("2025-06-12 11:00", {{june[1], 20000, 0}});
    // Half of the medicine line and a fifth of the consumable: one refund that has to be divided
    // between two slabs.
    Refund("2025-06-13 10:00", {{june[0], 5600, 600}, {june[2], 2100, 100}});
    Purchase("2025-06-05 10:00", "S-2", "2025-06-04", med, 10, 12345, 700);
    Purchase("2025-05-05 10:00", "S-1", "2025-05-04", med, 1, 100, 50);
  }
  int64_t med = 0;
  // Line ids in the order sold: june[0] is the medicine, june[1] the consultation, june[2] the
  // consumable.
  std::vector<int64_t> june, may;
};

TEST_P(TaxSeededTest, TheSummaryTakesCreditNotesOffTheirSlabs) {
  const json::Value s = Summary(kJune);
  EXPECT_EQ(TextAt(*s.Find("period"), "name"), "custom");
  // Flattened to rate:taxable/tax/gross so that one comparison checks the rows and their order.
  // For 12 %, the sale of 10000 + 1200 less the refund of 5000 + 600 leaves 5000/600/5600.
  std::string slabs;
  for (const auto& row : s.Find("slabs")->items()) {
    slabs += N(IntAt(row, "rateBp")) + ":" + N(IntAt(row, "taxablePaise")) + "/" + N(IntAt(row, "taxPaise")) +
             "/" + N(IntAt(row, "grossPaise")) + " ";
  }
  // A rate sold only in an earlier period comes last, negative.
  EXPECT_EQ(slabs, "500:8000/400/8400 1200:5000/600/5600 1800:-5000/-900/-5900 ");
  // 400 + 600 - 900 over the three slabs.
  EXPECT_EQ(IntAt(s, "outputTaxPaise"), 100);
  EXPECT_EQ(IntAt(s, "creditNotes"), 3);  // the exempt refund is none; the two-rate one counts twice
  // The tax given back: 900 on the May line, then 600 and 100 on the June ones.
  EXPECT_EQ(IntAt(s, "creditNoteTaxPaise"), 1600);
  EXPECT_EQ(IntAt(s, "exemptSalesPaise"), 30000);
  EXPECT_EQ(IntAt(s, "inputTaxPaise"), 700);
  // 100 output less 700 input; a credit stays negative and is not cut off at zero.
  EXPECT_EQ(IntAt(s, "netTaxPaise"), -600);
  // Runs over the financial year and not the period asked for, so May's 11800 is in: 11200 + 10500
  // + 11800, less refunds of 5900 + 5600 + 2100. The aggregate adds the consultation, 50000 less
  // 20000.
  EXPECT_EQ(IntAt(s, "goodsTurnoverFyPaise"), 33500 - 13600);
  EXPECT_EQ(IntAt(s, "aggregateTurnoverFyPaise"), 83500 - 33600);
  EXPECT_EQ(TextAt(s, "thresholdBasis"), "services");
  EXPECT_FALSE(s.Find("mustRegisterSoon")->boolean());
}

TEST_P(TaxSeededTest, ExportsAreWholeGuardedCSVFiles) {
  // A spreadsheet would run a cell that begins with an equals sign as a formula. The export puts
  // an apostrophe before it, and doubles the inner quotes as CSV requires.
  t->Exec("UPDATE patients SET name = '=HYPERLINK(\"x\")' WHERE id = ?", {patient});
  auto r = Get(owner, std::string("/api/tax/export/sales-register") + kJune);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Header("Content-Type"), "text/csv; charset=utf-8");
  EXPECT_EQ(r.Header("Content-Disposition"), "attachment; filename=\"sales-register-2025-06-01.csv\"");
  // One row per bill line at its full sold amount: June's refunds don't reduce the sales register,
  // whereas they do reduce the return summary below.
  EXPECT_EQ(r.body,
            "Date,Invoice,Patient,Item,Category,HSN,Qty,Taxable value,GST rate %,GST,Total\n"
            "2025-06-10T11:00:00+05:30,IN-1,\"'=HYPERLINK(\"\"x\"\")\",medicine "
            "line,medicine,3004,1,100.00,12.00,12.00,"
            "112.00\n"
            "2025-06-10T11:00:00+05:30,IN-1,\"'=HYPERLINK(\"\"x\"\")\",consultation "
            "line,consultation,,1,500.00,0.00,0.00,"
            "500.00\n"
            "2025-06-10T11:00:00+05:30,IN-1,\"'=HYPERLINK(\"\"x\"\")\",consumable "
            "line,consumable,3005,1,100.00,5.00,5.00,"
            "105.00\n");

  r = Get(owner, std::string("/api/tax/export/purchase-register") + kJune);
  ASSERT_EQ(r.status, 200) << r.body;
  // The thousands separator puts a comma inside the amount, so that field has to be quoted.
  EXPECT_EQ(r.body,
            "Date,Supplier invoice,Supplier,Supplier GSTIN,Item,HSN,Qty,Taxable value,Input GST\n"
            "2025-06-04,S-2,Medline,29ABCDE1234F1Z5,Amoxil,3004,10,\"1,234.50\",7.00\n");

  r = Get(owner, std::string("/api/tax/export/gstr") + kJune);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Header("Content-Disposition"), "attachment; filename=\"gstr-2025-06-01.csv\"");
  EXPECT_EQ(r.body,
            "Section,Rate %,Taxable value,Tax,Total\n"
            "Outward taxable supplies,5.00,80.00,4.00,84.00\n"
            "Outward taxable supplies,12.00,50.00,6.00,56.00\n"
            "Outward taxable supplies,18.00,-50.00,-9.00,-59.00\n"
            "Outward exempt supplies,0.00,300.00,0.00,300.00\n"
            "Total output tax,,,1.00,\n"
            "Input tax credit,,,7.00,\n"
            "Net tax payable,,,-6.00,\n");

  // A period without paid bills is the header row alone.
  r = Get(owner, "/api/tax/export/sales-register?period=custom&from=2024-01-01&to=2024-01-31");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, "Date,Invoice,Patient,Item,Category,HSN,Qty,Taxable value,GST rate %,GST,Total\n");

  // Only the known kinds are exports; nothing of a file comes with a refusal.
  for (const std::string kind : {"returns", "gstr.csv", "sales-register%22%0D%0AX:1", "GSTR"}) {
    // The period is valid, so only the kind can cause the refusal. A good answer's file name
    // begins with the kind, and one of these carries an encoded quote and line break; the empty
    // header shows that nothing of it is echoed there. Kinds are case-sensitive.
    r = Get(owner, "/api/tax/export/" + kind + kJune);
    EXPECT_EQ(r.status, 404) << kind;
    EXPECT_EQ(ErrorOf(r), "There is no such export.") << kind;
    EXPECT_EQ(r.Header("Content-Disposition"), "") << kind;
  }
}

TEST_P(TaxSeededTest, AnExportThatFailsIsAnErrorNotAShortFile) {
  // Expects a plain JSON error with no attachment header. Only the start of the message is
  // compared, since what follows it comes from the failure itself.
  auto refused = [&](const std::string& kind, const std::string& error) {
    auto r = Get(owner, "/api/tax/export/" + kind + kJune);
    EXPECT_EQ(r.status, 400) << r.body;
    EXPECT_EQ(r.Header("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(r.Header("Content-Disposition"), "");
    EXPECT_EQ(ErrorOf(r).rfind(error, 0), 0u) << r.body;
  };
  // The purchase lines cannot be read at all.
  auto schema = t->schema_owner() ? t->schema_owner() : t->db;
  // With the column renamed, the export's query fails before its first row.
  ASSERT_TRUE(
      schema->Exec(Ctx::Background(), "ALTER TABLE purchase_items RENAME COLUMN tax_paise TO input_tax_paise")
          .ok());
  refused("purchase-register", "reading the purchase register: ");

  // A paid time that no longer reads stops the sales register after its
  // first records (only SQLite keeps such a time).
  if (GetParam() != Engine::kSQLite) return;
  Bill("2025-06-20 11:00", {{"lab", 0, 100, 0}});
  // The date part still lies in June, so the row is selected and fails only when its time is
  // parsed. The bill just added holds the latest number, IN-7.
  t->Exec("UPDATE invoices SET paid_at = '2025-06-20 xx' WHERE number = 'IN-" + N(numbers) + "'");
  // IN-1's three good rows are read before the bad one, yet the status is 400. No part of the file
  // may therefore be sent until the last row has been read.
  refused("sales-register", "reading a sales row: ");
}

INSTANTIATE_TEST_SUITE_P(Engines, TaxRoutesTest, ::testing::Values(Engine::kSQLite, Engine::kPostgres),
                         [](const auto& info) { return servicetest::EngineName(info.param); });
// The derived fixture is a suite of its own and needs its own instantiation; the one above doesn't
// cover its tests.
INSTANTIATE_TEST_SUITE_P(Engines, TaxSeededTest, ::testing::Values(Engine::kSQLite, Engine::kPostgres),
                         [](const auto& info) { return servicetest::EngineName(info.param); });

}  // namespace
}  // namespace corv::http
