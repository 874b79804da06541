// Doctors' payouts through the real router on 127.0.0.1, on a SQLite file
// and on PostgreSQL: terms, earnings from paid bills, statements with their
// tax, payments, the drill-down, the printed statement (read back with
// pdftotext) and a doctor's own statement. Every service runs on one fixed
// clock, so bills are paid and statements fall due on chosen days.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>

#include "http/route_fixture.h"
#include "pdf/pdftools.h"
#include "service/billing/accounts.h"
#include "service/billing/billing.h"
#include "service/billing/printing.h"
#include "service/billing/reads.h"
#include "service/payouts/payouts.h"

namespace corv::http {
namespace {

using routetest::ErrorOf;
using routetest::IntAt;
using routetest::ItemsAt;
using routetest::Parse;
using routetest::TextAt;

// A middle dot in UTF-8 with a space on either side, the separator in tax notes and on the printed
// statement.
constexpr char kDot[] = " \xC2\xB7 ";

// The hour is added to local midnight, so the chosen day is the clinic's calendar day and not the
// UTC one.
Time LocalAt(int y, int m, int d, int hour) {
  return timeutil::LocalMidnight(Date{y, m, d}) + std::chrono::hours(hour);
}

// Gives each test its own database, server, staff and clock, once per engine. Front-desk bills are
// raised with Rita's session, terms and payments go through the owner's, and doctors read their
// own statements with theirs.
class PayoutRoutesTest : public routetest::RouteTest<::testing::TestWithParam<servicetest::Engine>> {
 protected:
  void SetUp() override {
    // The skip leaves SetUp at once and the test body does not run, so t may stay null here.
    if (!servicetest::TestDB::Available(GetParam())) GTEST_SKIP() << "PostgreSQL not configured";
    t = std::make_unique<servicetest::TestDB>(GetParam());
    Deps d = routetest::ClinicDeps(*t);
    // The services share one database and follow the fixture's clock, so one clock.Set moves
    // billing, accounts, printing and payouts together. Billing and reads are made before
    // printing, which takes both.
    d.billing = std::make_shared<service::Billing>(t->db, d.hub, clock);
    d.reads = std::make_shared<service::Reads>(t->db);
    d.printing = std::make_shared<service::Printing>(t->db, d.billing, d.reads, clock);
    d.accounts = std::make_shared<service::Accounts>(t->db, nullptr, clock);
    d.payouts = std::make_shared<service::Payouts>(t->db, d.hub, clock);
    d.clock = &clock;
    // Serve reports trouble as a fatal failure, which would otherwise end only Serve itself and
    // let the set-up go on without a server.
    ASSERT_NO_FATAL_FAILURE(Serve(std::move(d)));

    owner_id = t->AddStaff("Olga Owner", "owner", 100, true);
    rita_id = t->AddStaff("Rita", "receptionist", 100, true);
    rao_id = t->AddStaff("Dr Rao", "doctor");
    iyer_id = t->AddStaff("Dr Iyer", "doctor");
    owner = routetest::SessionCookie(*t, owner_id);
    rita = routetest::SessionCookie(*t, rita_id);
    rao = routetest::SessionCookie(*t, rao_id);
    iyer = routetest::SessionCookie(*t, iyer_id);
    patient = t->AddPatient("Asha");
    // Money is in paise throughout: 100000 is 1,000.00 rupees, the base of most sums below.
    consult = t->AddRateItem("CON", "Consultation", "consultation", "doctor", 100000);
  }

  static std::string N(int64_t v) { return std::to_string(v); }
  // One bill line as JSON. Line(consult, 1, 10000) is a consultation of 1,000.00 with 100.00 taken
  // off, so 900.00 is collected.
  static std::string Line(int64_t item, int64_t qty = 1, int64_t discount = 0) {
    return "{\"rateItemId\":" + N(item) + ",\"qty\":" + N(qty) + ",\"discountPaise\":" + N(discount) + "}";
  }
  // Makes a new visit at every call, for the same patient. The doctor named here is the one the
  // visit's consultations count for.
  int64_t VisitOf(int64_t doctor) { return t->AddVisit(patient, "waiting", std::nullopt, doctor); }
  // Raises a bill at the front desk on the visit and settles it (cash, or
  // the pay body given); answers the bill's id.
  int64_t Bill(int64_t visit, const std::string& lines, const std::string& pay = "{\"mode\":\"cash\"}") {
    // The bill is raised and paid at the clock's present time, so the clock must be set before the
    // call to place the work in a period. The lines text goes between the array's brackets as it
    // is, which lets a package stand in for an ordinary line.
    auto r = Post(rita, "/api/billing/invoices",
                  "{\"patientId\":" + N(patient) + ",\"till\":\"reception\",\"visitId\":" + N(visit) +
                      ",\"lines\":[" + lines + "]}");
    EXPECT_EQ(r.status, 200) << r.body;
    const int64_t id = IntAt(Parse(r.body), "id");
    r = Post(rita, "/api/billing/invoices/" + N(id) + "/pay", pay);
    EXPECT_EQ(r.status, 200) << r.body;
    return id;
  }
  // Takes the line with the lowest id. The tests send a single line with each bill, so that line
  // identifies the work to reassign.
  int64_t LineOf(int64_t bill) {
    return t->Int("SELECT id FROM invoice_items WHERE invoice_id = ? ORDER BY id LIMIT 1", {bill});
  }
  // A fatal failure in here leaves only this helper, and the calling test goes on with whatever
  // terms were stored before.
  void SaveTerms(int64_t doctor, const std::string& body) {
    auto r = Post(owner, "/api/staff/" + N(doctor) + "/payout", body);
    ASSERT_EQ(r.status, 200) << r.body;
  }
  // The day may be any day of the wanted period; the statement that covers it is answered under
  // "statement".
  json::Value Mine(const std::string& cookie, const std::string& day) {
    auto r = Get(cookie, "/api/payouts/mine?day=" + day);
    EXPECT_EQ(r.status, 200) << r.body;
    return Parse(r.body);
  }
  // The statement line of that key; a failure when there is none.
  static json::Value LineAt(const json::Value& statement, const std::string& key) {
    for (const json::Value& l : ItemsAt(statement, "lines")) {
      if (TextAt(l, "key") == key) return l;
    }
    ADD_FAILURE() << "no line " << key << " in " << statement.Dump();
    return json::Value();
  }
  static std::string Words(const std::string& pdf) { return pdftest::Words(pdf::Doc{"statement.pdf", pdf}); }

  // Tests begin on Monday 10 March 2025 at ten, so a bill raised before the clock is moved belongs
  // to March. The clock is declared before the database, so it is destroyed after it.
  FixedClock clock{LocalAt(2025, 3, 10, 10)};
  std::unique_ptr<servicetest::TestDB> t;
  int64_t owner_id = 0, rita_id = 0, rao_id = 0, iyer_id = 0, patient = 0, consult = 0;
  std::string owner, rita, rao, iyer;
};

TEST_P(PayoutRoutesTest, TermsStartFromTheDefaultAndEachSaveIsANewCheckedVersion) {
  // A doctor without terms is offered the default; nothing is stored.
  auto r = Get(owner, "/api/staff/" + N(rao_id) + "/payout");
  ASSERT_EQ(r.status, 200) << r.body;
  auto reply = Parse(r.body);
  // This refers into reply, which is assigned again near the end of the test; rule must not be
  // used after that.
  const json::Value& rule = *reply.Find("rule");
  EXPECT_EQ(rule.Find("set")->boolean(), false);
  // The offered start is the clock's own day. The tax defaults below are 10% (1000 basis points)
  // past 50,000.00.
  EXPECT_EQ(TextAt(rule, "startsOn"), "2025-03-10");
  EXPECT_EQ(TextAt(rule, "doctorName"), "Dr Rao");
  EXPECT_EQ(IntAt(rule, "tdsBp"), 1000);
  EXPECT_EQ(IntAt(rule, "tdsThresholdPaise"), 5000000);
  EXPECT_EQ(TextAt(rule, "period"), "month");
  // Find answers null for a key that is absent, which is how the reply says that no statement has
  // been paid.
  EXPECT_EQ(rule.Find("paidUpTo"), nullptr);
  EXPECT_TRUE(ItemsAt(rule, "history").empty());
  // Flattening each line to one string lets a single comparison check category, kind, share and
  // order together.
  std::vector<std::string> lines;
  for (const json::Value& l : ItemsAt(rule, "lines")) {
    lines.push_back(TextAt(l, "category") + " " + TextAt(l, "kind") + " " + N(IntAt(l, "shareBp")));
  }
  EXPECT_EQ(lines, (std::vector<std::string>{"consultation share 7000", "procedure share 5000", "lab none 0",
                                             "medicine none 0"}));
  // Radiology can be chosen although the default terms have no line for it.
  std::vector<std::string> kinds;
  for (const json::Value& c : ItemsAt(reply, "categories")) kinds.push_back(TextAt(c, "key"));
  EXPECT_EQ(kinds, (std::vector<std::string>{"consultation", "procedure", "lab", "medicine", "radiology"}));

  // Who may have terms, and who may ask.
  r = Get(owner, "/api/staff/" + N(rita_id) + "/payout");
  // A receptionist cannot have terms; the refusal uses the wording for bookings.
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(ErrorOf(r), "appointments can only be booked with a doctor who sees patients");
  r = Get(owner, "/api/staff/rao/payout");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(ErrorOf(r), "That doctor could not be identified.");
  // A doctor may not open even their own terms, nor the month view of all doctors.
  EXPECT_EQ(Get(rao, "/api/staff/" + N(rao_id) + "/payout").status, 403);
  EXPECT_EQ(Get(rao, "/api/payouts").status, 403);
  EXPECT_EQ(Post(owner, "/api/staff/" + N(rao_id) + "/payout", "[1]").status, 400);
  // A month that does not read is this month.
  r = Get(owner, "/api/payouts?month=2025-13");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(TextAt(Parse(r.body), "month"), "2025-03");
  EXPECT_EQ(TextAt(Parse(r.body), "label"), "March 2025");

  const int64_t xray = t->AddRateItem("XR", "X-ray chest", "procedure", "none", 50000);
  // A valid beginning for the bodies that test lines, so that the line alone is the reason for the
  // refusal.
  const std::string ok = "\"startsOn\":\"2025-03-01\",\"period\":\"month\",\"tdsBp\":1000,";
  // The bodies lack their outer braces, which the loop adds. Some refusals share words: an
  // unreadable start date is answered like one that is too early, a category given twice like an
  // item given twice, and a tax rate of 30.01% like a share of 100.01%. A line that names both an
  // item and a category is refused as well.
  const struct {
    std::string body;
    std::string error;
  } refusals[] = {
      {"\"startsOn\":\"1 March\",\"period\":\"month\",\"lines\":[]",
       "a change of terms starts after the last statement already paid"},
      {"\"startsOn\":\"2025-03-01\",\"period\":\"year\",\"lines\":[]",
       "a statement is made each month, each week, or each day"},
      {"\"startsOn\":\"2025-03-01\",\"period\":\"week\",\"tdsBp\":3001,\"lines\":[]",
       "a share is up to 100%, a fixed fee is not negative, and each kind of work has one rule"},
      {ok + "\"lines\":[{\"category\":\"emergency\",\"kind\":\"share\",\"shareBp\":100}]",
       "that is not a kind of work a payout rule covers"},
      {ok + "\"lines\":[{\"kind\":\"share\",\"shareBp\":100}]",
       "that is not a kind of work a payout rule covers"},
      {ok + "\"lines\":[{\"category\":\"consultation\",\"kind\":\"share\"},{\"category\":\"consultation\","
            "\"kind\":\"none\"}]",
       "an item has one rule"},
      {ok + "\"lines\":[{\"rateItemId\":" + N(xray) + ",\"kind\":\"fixed\"},{\"rateItemId\":" + N(xray) +
           ",\"kind\":\"share\"}]",
       "an item has one rule"},
      {ok + "\"lines\":[{\"rateItemId\":" + N(xray) + ",\"category\":\"procedure\",\"kind\":\"fixed\"}]",
       "a share is up to 100%, a fixed fee is not negative, and each kind of work has one rule"},
      {ok + "\"lines\":[{\"category\":\"lab\",\"kind\":\"share\",\"shareBp\":10001}]",
       "a share is up to 100%, a fixed fee is not negative, and each kind of work has one rule"},
      {ok + "\"lines\":[{\"category\":\"lab\",\"kind\":\"fixed\",\"fixedPaise\":-1}]",
       "a share is up to 100%, a fixed fee is not negative, and each kind of work has one rule"},
      {ok + "\"lines\":[{\"category\":\"lab\",\"kind\":\"half\"}]",
       "a share is up to 100%, a fixed fee is not negative, and each kind of work has one rule"},
  };
  for (const auto& c : refusals) {
    r = Post(owner, "/api/staff/" + N(rao_id) + "/payout", "{" + c.body + "}");
    EXPECT_EQ(r.status, 400) << c.body;
    EXPECT_EQ(ErrorOf(r), c.error) << c.body;
  }
  // Both tables are counted, because a refusal after the rule was written but before its lines
  // were checked would leave half a version behind.
  EXPECT_EQ(t->Int("SELECT COUNT(*) FROM payout_rules"), 0);
  EXPECT_EQ(t->Int("SELECT COUNT(*) FROM payout_rule_lines"), 0);

  // A version is stored as sent, with an unknown discount setting read as
  // shared and the PAN in capitals; a later one starting on the same day
  // is the one in force and shown.
  SaveTerms(rao_id, "{" + ok +
                        "\"discounts\":\"other\",\"pan\":\" abcde1234f \",\"lines\":[{\"category\":"
                        "\"radiology\",\"kind\":\"share\",\"shareBp\":4000}]}");
  SaveTerms(rao_id, "{" + ok + "\"discounts\":\"clinic\",\"lines\":[{\"rateItemId\":" + N(xray) +
                        ",\"kind\":\"fixed\",\"fixedPaise\":20000}]}");
  // The lowest id is the first version. It must still be there after the second save, which sent
  // no PAN and would not show the trimming and the capitals.
  EXPECT_EQ(t->Text("SELECT discounts || ' ' || pan FROM payout_rules ORDER BY id LIMIT 1"),
            "shared ABCDE1234F");
  reply = Parse(Get(owner, "/api/staff/" + N(rao_id) + "/payout").body);
  const json::Value& saved = *reply.Find("rule");
  EXPECT_EQ(saved.Find("set")->boolean(), true);
  EXPECT_EQ(TextAt(saved, "discounts"), "clinic");
  // The newer version replaces the older one as a whole: its single item line is shown, and the
  // radiology line of the first save is not carried over.
  ASSERT_EQ(ItemsAt(saved, "lines").size(), 1u);
  EXPECT_EQ(TextAt(ItemsAt(saved, "lines")[0], "itemName"), "X-ray chest");
  ASSERT_EQ(ItemsAt(saved, "history").size(), 2u);
  EXPECT_EQ(TextAt(ItemsAt(saved, "history")[0], "by"), "Olga Owner");
}

// Work is credited by its kind: a consultation to the visit's doctor, a lab test to the doctor who
// ordered it, a procedure to the one who did it, a scan to the one who reported it. The test
// writes those names into the rows after payment; the statement is worked out from the rows when
// it is asked for, so the change still counts.
TEST_P(PayoutRoutesTest, StatementsCountEachPieceOfWorkForTheDoctorItBelongsTo) {
  // A consultation by category, but with an item line of its own: 200.00 each in place of 70%.
  const int64_t special = t->AddRateItem("CONX", "Specialist review", "consultation", "doctor", 50000);
  const int64_t dressing = t->AddRateItem("DRS", "Dressing", "procedure", "nurse", 40000);
  const int64_t cbc = t->AddRateItem("CBC", "Blood count", "lab", "lab", 30000);
  // Listed as a procedure, yet it must be paid at the radiology rate: 40% of 2,000.00 is 800.00,
  // where the procedure rate would give 1,000.00.
  const int64_t scan = t->AddRateItem("USG", "Abdomen scan", "procedure", "none", 200000, 0, "usg");
  // The item line beats the consultation line although it comes after it.
  SaveTerms(
      rao_id,
      "{\"startsOn\":\"2025-01-01\",\"period\":\"month\",\"tdsBp\":1000,\"tdsThresholdPaise\":5000000,"
      "\"pan\":\"ABCDE1234F\",\"lines\":[{\"category\":\"consultation\",\"kind\":\"share\",\"shareBp\":7000},"
      "{\"category\":\"procedure\",\"kind\":\"share\",\"shareBp\":5000},"
      "{\"category\":\"lab\",\"kind\":\"share\",\"shareBp\":1000},"
      "{\"category\":\"radiology\",\"kind\":\"share\",\"shareBp\":4000},"
      "{\"rateItemId\":" +
          N(special) + ",\"kind\":\"fixed\",\"fixedPaise\":20000}]}");
  // Iyer has a rule for lab work alone, so the dressing and the scan on Iyer's visit would earn
  // Iyer nothing in either case.
  SaveTerms(iyer_id,
            "{\"startsOn\":\"2025-01-01\",\"period\":\"month\",\"lines\":[{\"category\":\"lab\","
            "\"kind\":\"share\",\"shareBp\":5000}]}");

  const int64_t rao_visit = VisitOf(rao_id), iyer_visit = VisitOf(iyer_id);
  // Rao's own visit: a discounted consultation, three specialist reviews,
  // and a blood count ordered in Iyer's consultation (so Iyer's).
  const int64_t consultation = Bill(rao_visit, Line(consult, 1, 10000));
  // Three reviews on one line come to 1,500.00 collected, and the fixed fee applies to each of the
  // three.
  const int64_t reviews = Bill(rao_visit, Line(special, 3));
  const int64_t count = Bill(rao_visit, Line(cbc));
  // The bill was raised by the receptionist, so the orderer has to be put in by hand before the
  // work can be Iyer's.
  t->Exec("UPDATE orders SET ordered_by = ? WHERE invoice_item_id = ?", {iyer_id, LineOf(count)});
  // Iyer's visit: a dressing that Rao did, and a scan that Rao reported.
  const int64_t dressed = Bill(iyer_visit, Line(dressing));
  t->Exec("UPDATE orders SET completed_by = ? WHERE invoice_item_id = ?", {rao_id, LineOf(dressed)});
  const int64_t scanned = Bill(iyer_visit, Line(scan));
  t->Exec("UPDATE radiology_studies SET reported_by = ? WHERE invoice_item_id = ?",
          {rao_id, LineOf(scanned)});
  // Not paid: counts nowhere.
  auto unpaid = Post(rita, "/api/billing/invoices",
                     "{\"patientId\":" + N(patient) + ",\"till\":\"reception\",\"visitId\":" + N(rao_visit) +
                         ",\"lines\":[" + Line(consult) + "]}");
  ASSERT_EQ(unpaid.status, 200) << unpaid.body;

  // While March runs the statement is open and cannot be paid.
  auto s = *Mine(rao, "2025-03-15").Find("statement");
  EXPECT_TRUE(s.Find("open")->boolean());
  auto r = Post(owner, "/api/payouts/" + N(rao_id) + "/pay", "{\"from\":\"2025-03-01\",\"mode\":\"cash\"}");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(ErrorOf(r), "a statement is paid once its period is over");

  // Moving into April closes March, which makes its statement final enough to be paid.
  clock.Set(LocalAt(2025, 4, 2, 9));
  r = Get(owner, "/api/payouts?month=2025-03");
  ASSERT_EQ(r.status, 200) << r.body;
  auto month = Parse(r.body);
  EXPECT_EQ(TextAt(month, "month"), "2025-03");
  EXPECT_EQ(TextAt(month, "label"), "March 2025");
  // A reference into month, as row is below; month has to stay unchanged while they are in use.
  const auto& doctors = ItemsAt(month, "doctors");
  // The two doctors with terms are listed by name, which puts Iyer before Rao.
  ASSERT_EQ(doctors.size(), 2u);
  EXPECT_EQ(TextAt(doctors[0], "name"), "Dr Iyer");
  const json::Value& row = doctors[1];
  ASSERT_EQ(ItemsAt(row, "statements").size(), 1u);
  s = ItemsAt(row, "statements")[0];
  EXPECT_EQ(TextAt(s, "from"), "2025-03-01");
  EXPECT_EQ(TextAt(s, "to"), "2025-03-31");
  EXPECT_EQ(TextAt(s, "label"), "March 2025");
  EXPECT_FALSE(s.Find("open")->boolean());

  // A key is the line's label and its terms, joined by a bar. The count is of bill lines and not
  // of quantity, so three reviews on one line count once. The rupee sign's bytes end their string
  // literal, since a hex escape would otherwise take the digits after it as its own.
  const struct {
    std::string key;
    int64_t count, collected, share;
  } want[] = {
      {"Consultations|70%", 1, 90000, 63000},  // 70% of 900.00 paid
      {"Specialist review|\xE2\x82\xB9"
       "200.00 each",
       1, 150000, 60000},                                   // 200.00 x 3 on one line
      {"X-rays and scans reported|40%", 1, 200000, 80000},  // a study makes it radiology
      {"Procedures|50%", 1, 40000, 20000},                  // done by Rao on Iyer's visit
  };
  // The number of lines is checked first: Iyer's blood count or a stray category would show up as
  // a line too many.
  ASSERT_EQ(ItemsAt(s, "lines").size(), std::size(want)) << s.Dump();
  for (const auto& w : want) {
    const json::Value line = LineAt(s, w.key);
    EXPECT_EQ(IntAt(line, "count"), w.count) << w.key;
    EXPECT_EQ(IntAt(line, "collectedPaise"), w.collected) << w.key;
    EXPECT_EQ(IntAt(line, "sharePaise"), w.share) << w.key;
  }
  // Largest share first.
  EXPECT_EQ(TextAt(ItemsAt(s, "lines")[0], "key"), "X-rays and scans reported|40%");
  // 630.00 + 600.00 + 800.00 + 200.00 = 2,230.00. This is far below the 50,000.00 threshold, so no
  // tax comes off and the whole amount is to pay.
  EXPECT_EQ(IntAt(s, "earnedPaise"), 223000);
  EXPECT_EQ(IntAt(s, "discountsPaise"), 10000);
  EXPECT_EQ(IntAt(row, "toPayPaise"), 223000);
  // The blood count is Iyer's, ordered in Iyer's consultation.
  EXPECT_EQ(IntAt(ItemsAt(doctors[0], "statements")[0], "earnedPaise"), 15000);

  // The bills behind one line; none without a key.
  r = Get(owner, "/api/payouts/" + N(rao_id) + "/bills?day=2025-03-20&key=Consultations%7C70%25");
  ASSERT_EQ(r.status, 200) << r.body;
  // Copied out, because the parsed reply is a temporary that is gone at the end of this statement.
  // The key in the address is percent-encoded: %7C is the bar and %25 the percent sign.
  auto bills = ItemsAt(Parse(r.body), "bills");
  ASSERT_EQ(bills.size(), 1u);
  EXPECT_EQ(IntAt(bills[0], "invoiceId"), consultation);
  EXPECT_EQ(TextAt(bills[0], "patient"), "Asha");
  EXPECT_EQ(TextAt(bills[0], "when"), timeutil::RFC3339UTC(LocalAt(2025, 3, 10, 10)));
  EXPECT_EQ(IntAt(bills[0], "sharePaise"), 63000);
  r = Get(owner, "/api/payouts/" + N(rao_id) + "/bills?day=2025-03-20");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_TRUE(ItemsAt(Parse(r.body), "bills").empty());

  // A refund of a third of the reviews in April is April's deduction.
  clock.Set(LocalAt(2025, 4, 5, 11));
  // 500.00 of the 1,500.00 collected goes back, so a third of the 600.00 fee is taken back with
  // it: 200.00.
  r = Post(owner, "/api/billing/invoices/" + N(reviews) + "/refund",
           "{\"reason\":\"mistake\",\"mode\":\"cash\",\"lines\":[{\"itemId\":" + N(LineOf(reviews)) +
               ",\"amountPaise\":50000}]}");
  ASSERT_EQ(r.status, 200) << r.body;
  // The value is copied while the reply it lies in still exists; keeping the pointer from Find
  // would leave it dangling.
  s = *Mine(rao, "2025-04-05").Find("statement");
  const json::Value refunded = LineAt(s,
                                      "refund|Specialist review|\xE2\x82\xB9"
                                      "200.00 each");
  EXPECT_EQ(TextAt(refunded, "label"), "Refunded: Specialist review");
  EXPECT_TRUE(refunded.Find("deduction")->boolean());
  // A refund takes money back but is no piece of work, so it adds nothing to the count.
  EXPECT_EQ(IntAt(refunded, "count"), 0);
  EXPECT_EQ(IntAt(refunded, "collectedPaise"), -50000);
  EXPECT_EQ(IntAt(refunded, "sharePaise"), -20000);
  EXPECT_EQ(IntAt(s, "earnedPaise"), -20000);
  // March, once paid, is read back as paid; the refund does not rework it.
  r = Post(owner, "/api/payouts/" + N(rao_id) + "/pay", "{\"from\":\"2025-03-09\",\"mode\":\"upi\"}");
  ASSERT_EQ(r.status, 200) << r.body;
  // The payment named 9 March, a day inside the period, and still settled the whole month at the
  // figure from before the refund.
  EXPECT_EQ(IntAt(Parse(r.body), "earnedPaise"), 223000);
  // Nothing to pay on April's negative figure once April is over.
  clock.Set(LocalAt(2025, 5, 1, 9));
  r = Post(owner, "/api/payouts/" + N(rao_id) + "/pay", "{\"from\":\"2025-04-01\",\"mode\":\"cash\"}");
  // April is over by now, so the refusal comes from the negative amount and not from an open
  // period.
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(ErrorOf(r), "there is nothing to pay on that statement");
}

// A lab test billed at the front desk names the receptionist as its
// orderer; it is the visit's doctor's work, not nobody's. A doctor who
// orders it keeps it.
TEST_P(PayoutRoutesTest, LabWorkBilledAtTheDeskIsTheVisitsDoctors) {
  const int64_t cbc = t->AddRateItem("CBC", "Blood count", "lab", "lab", 30000);
  // Both doctors get the same 10%, so the amounts alone tell who was credited.
  for (int64_t doctor : {rao_id, iyer_id}) {
    SaveTerms(doctor,
              "{\"startsOn\":\"2025-01-01\",\"period\":\"month\",\"lines\":[{\"category\":\"lab\","
              "\"kind\":\"share\",\"shareBp\":1000}]}");
  }
  const int64_t visit = VisitOf(rao_id);
  const int64_t at_desk = Bill(visit, Line(cbc));
  // Pins down the starting point: the order really carries the receptionist's id, so the credit to
  // Rao below has to come from the visit.
  EXPECT_EQ(t->Int("SELECT ordered_by FROM orders WHERE invoice_item_id = ?", {LineOf(at_desk)}), rita_id);
  // Two tests instead of one make Iyer's sum differ from Rao's: 10% of 600.00 is 60.00 against
  // 30.00.
  const int64_t by_iyer = Bill(visit, Line(cbc, 2));
  t->Exec("UPDATE orders SET ordered_by = ? WHERE invoice_item_id = ?", {iyer_id, LineOf(by_iyer)});

  clock.Set(LocalAt(2025, 4, 2, 9));
  auto month = Parse(Get(owner, "/api/payouts?month=2025-03").body);
  // Sums over a doctor's statements. A doctor without any gets no entry, so the comparison also
  // shows that nobody else earned.
  std::map<std::string, int64_t> earned;
  for (const json::Value& d : ItemsAt(month, "doctors")) {
    for (const json::Value& s : ItemsAt(d, "statements"))
      earned[TextAt(d, "name")] += IntAt(s, "earnedPaise");
  }
  EXPECT_EQ(earned, (std::map<std::string, int64_t>{{"Dr Iyer", 6000}, {"Dr Rao", 3000}})) << month.Dump();
  // The temporary reply lives until this statement ends, and LineAt returns its line by value, so
  // nothing points into it afterwards.
  const json::Value rao_line = LineAt(*Mine(rao, "2025-03-15").Find("statement"), "Lab tests ordered|10%");
  EXPECT_EQ(IntAt(rao_line, "count"), 1);
  EXPECT_EQ(IntAt(rao_line, "collectedPaise"), 30000);
  EXPECT_EQ(IntAt(rao_line, "sharePaise"), 3000);
}

// One story told forward from April to June 2025. Each payment changes what follows, since the tax
// for May depends on what April paid, so the steps cannot be reordered.
TEST_P(PayoutRoutesTest, TaxPaymentsAndThePrintedStatement) {
  // A share of 100% makes earnings equal to what was billed, which keeps the tax sums easy to
  // follow.
  SaveTerms(rao_id,
            "{\"startsOn\":\"2025-04-01\",\"period\":\"month\",\"tdsBp\":1000,\"tdsThresholdPaise\":5000000,"
            "\"pan\":\"ABCDE1234F\",\"lines\":[{\"category\":\"consultation\",\"kind\":\"share\","
            "\"shareBp\":10000}]}");
  // Iyer has no PAN: past a threshold of nothing the rate is 20%.
  SaveTerms(iyer_id,
            "{\"startsOn\":\"2025-04-01\",\"period\":\"week\",\"tdsBp\":1000,\"tdsThresholdPaise\":0,"
            "\"lines\":[{\"category\":\"consultation\",\"kind\":\"share\",\"shareBp\":5000}]}");
  // 45,000.00, enough to come near the 50,000.00 threshold without reaching it.
  const int64_t big = t->AddRateItem("CONB", "Surgery review", "consultation", "doctor", 4500000);

  clock.Set(LocalAt(2025, 4, 10, 10));
  Bill(VisitOf(rao_id), Line(big));
  Bill(VisitOf(iyer_id), Line(consult));
  // Weeks run from Monday to Sunday. Iyer earns 500.00, half of the consultation, and 20% of that
  // is 100.00 although the terms say 10%.
  auto iyer_week = *Mine(iyer, "2025-04-10").Find("statement");
  EXPECT_EQ(TextAt(iyer_week, "label"), "7 Apr \xE2\x80\x93 13 Apr 2025");
  EXPECT_EQ(IntAt(iyer_week, "tdsPaise"), 10000);
  EXPECT_EQ(TextAt(iyer_week, "tdsNote"), std::string("TDS 20%") + kDot + "194J" + kDot + "no PAN, so 20%");

  // April: 45,000.00 earned, under the threshold; paid once only.
  clock.Set(LocalAt(2025, 5, 1, 9));
  // A weekly doctor's month lists only the weeks with earnings.
  auto month = Parse(Get(owner, "/api/payouts?month=2025-04").body);
  ASSERT_EQ(ItemsAt(month, "doctors").size(), 2u);
  const json::Value& weekly = ItemsAt(month, "doctors")[0];
  EXPECT_EQ(TextAt(weekly, "period"), "week");
  ASSERT_EQ(ItemsAt(weekly, "statements").size(), 1u);
  EXPECT_EQ(TextAt(ItemsAt(weekly, "statements")[0], "from"), "2025-04-07");
  // 500.00 earned less 100.00 tax.
  EXPECT_EQ(IntAt(weekly, "toPayPaise"), 40000);
  const std::string pay = "/api/payouts/" + N(rao_id) + "/pay";
  // This mode is refused for a payout, although the receipt from a company account in a later test
  // accepts it.
  auto r = Post(owner, pay, "{\"from\":\"2025-04-01\",\"mode\":\"neft\"}");
  EXPECT_EQ(ErrorOf(r), "a payout is made by cash, UPI, bank transfer or cheque");
  r = Post(owner, pay, "{\"from\":\"April\",\"mode\":\"bank\"}");
  // A day that cannot be read finds no statement, so the answer is 404 and not 400.
  EXPECT_EQ(r.status, 404);
  r = Post(owner, pay,
           "{\"from\":\"2025-04-01\",\"mode\":\"bank\",\"reference\":\" UTR1 \",\"paidOn\":\"\"}");
  ASSERT_EQ(r.status, 200) << r.body;
  auto paid = Parse(r.body);
  // No tax is due below the threshold, and nothing is left to pay once paid; the sum handed over
  // is found under "paid". The empty paidOn became the clock's day and the reference lost its
  // spaces.
  EXPECT_EQ(IntAt(paid, "tdsPaise"), 0);
  EXPECT_EQ(IntAt(paid, "toPayPaise"), 0);
  const json::Value& how = *paid.Find("paid");
  EXPECT_EQ(TextAt(how, "on"), "2025-05-01");
  EXPECT_EQ(TextAt(how, "reference"), "UTR1");
  EXPECT_EQ(TextAt(how, "by"), "Olga Owner");
  EXPECT_EQ(IntAt(how, "amountPaise"), 4500000);
  // 30 April lies in the month already paid from its first day, so it names the same statement.
  r = Post(owner, pay, "{\"from\":\"2025-04-30\",\"mode\":\"cash\"}");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(ErrorOf(r), "that statement is already paid");
  EXPECT_EQ(t->Int("SELECT COUNT(*) FROM payout_statements WHERE doctor_id = ?", {rao_id}), 1);

  // Terms may change only after the paid month.
  r = Post(owner, "/api/staff/" + N(rao_id) + "/payout",
           "{\"startsOn\":\"2025-04-30\",\"period\":\"month\",\"lines\":[]}");
  EXPECT_EQ(ErrorOf(r), "a change of terms starts after the last statement already paid");
  // The last day of the paid period. New terms are refused on that day and accepted from the next,
  // 1 May.
  EXPECT_EQ(TextAt(*Parse(Get(owner, "/api/staff/" + N(rao_id) + "/payout").body).Find("rule"), "paidUpTo"),
            "2025-04-30");
  SaveTerms(rao_id,
            "{\"startsOn\":\"2025-05-01\",\"period\":\"month\",\"tdsBp\":1000,\"tdsThresholdPaise\":5000000,"
            "\"pan\":\"ABCDE1234F\",\"lines\":[{\"category\":\"consultation\",\"kind\":\"share\","
            "\"shareBp\":10000}]}");

  // May's 10,000.00 takes the year past 50,000.00: 10% of 55,000.00.
  clock.Set(LocalAt(2025, 5, 12, 10));
  // Quantities of 1 and 9 on two bills give 10,000.00 in all, and the printed line shows a count
  // of 2.
  Bill(VisitOf(rao_id), Line(consult, 1, 0));
  Bill(VisitOf(rao_id), Line(consult, 9, 0));
  clock.Set(LocalAt(2025, 6, 2, 9));
  auto may = *Mine(rao, "2025-05-20").Find("statement");
  EXPECT_EQ(IntAt(may, "earnedPaise"), 1000000);
  // 10% of April's 45,000.00 and May's 10,000.00 together is 5,500.00. April was paid untaxed, so
  // May bears the tax of both and leaves 4,500.00.
  EXPECT_EQ(IntAt(may, "tdsPaise"), 550000);
  EXPECT_EQ(IntAt(may, "toPayPaise"), 450000);
  EXPECT_EQ(TextAt(may, "tdsNote"), std::string("TDS 10%") + kDot + "194J" + kDot +
                                        "includes this year's earlier payments, now past the threshold");

  r = Get(owner, "/api/print/payout/" + N(rao_id) + ".pdf?day=2025-05-20");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Header("Content-Type"), "application/pdf");
  const std::string words = Words(r.body);
  // Phrases are looked for one at a time in the extracted text, so their order on the page is not
  // tested. The consultation line reads label, terms, count, collected and share.
  for (const std::string& w : std::vector<std::string>{
           "PAYOUT STATEMENT", "Dr Rao", "May 2025", "1 Consultations 100% 2 10,000.00 10,000.00",
           "Earned 10,000.00", "Olga Owner",
           std::string("Earned \xE2\x82\xB9"
                       "10,000.00") +
               kDot + "TDS 10%" + kDot + "194J" + kDot +
               "includes this year's earlier payments, now past the threshold \xE2\x82\xB9"
               "5,500.00" +
               kDot +
               "to pay \xE2\x82\xB9"
               "4,500.00",
           "Received by Dr Rao"}) {
    EXPECT_NE(words.find(w), std::string::npos) << w << "\n" << words;
  }
  // The paid April prints how it was paid.
  const std::string april = Words(Get(owner, "/api/print/payout/" + N(rao_id) + ".pdf?day=2025-04-03").body);
  // The day asked for is in April, so the paid statement is printed even though the clock stands
  // in June.
  EXPECT_NE(april.find(std::string("paid \xE2\x82\xB9"
                                   "45,000.00 on 2025-05-01 by Bank") +
                       kDot + "ref UTR1"),
            std::string::npos)
      << april;

  // A paid statement prints its tax with the words it was worked out by; one
  // paid before those words were kept names the figure TDS.
  r = Post(owner, "/api/payouts/" + N(iyer_id) + "/pay", "{\"from\":\"2025-04-07\",\"mode\":\"cash\"}");
  ASSERT_EQ(r.status, 200) << r.body;
  // The note comes back with the payment, in the same words as while the week was open.
  EXPECT_EQ(TextAt(Parse(r.body), "tdsNote"),
            std::string("TDS 20%") + kDot + "194J" + kDot + "no PAN, so 20%");
  const std::string week = Words(Get(owner, "/api/print/payout/" + N(iyer_id) + ".pdf?day=2025-04-10").body);
  EXPECT_NE(week.find(std::string("Earned \xE2\x82\xB9"
                                  "500.00") +
                      kDot + "TDS 20%" + kDot + "194J" + kDot +
                      "no PAN, so 20% \xE2\x82\xB9"
                      "100.00" +
                      kDot +
                      "paid \xE2\x82\xB9"
                      "400.00 on 2025-06-02"),
            std::string::npos)
      << week;
  // Written straight into the table without the words for the tax, as no route leaves them out.
  // The figures agree with each other: 410.00 less 82.00 is 328.00. The week after the paid one is
  // used, so the two periods do not overlap.
  t->Exec(
      "INSERT INTO payout_statements (doctor_id, period_from, period_to, earned_paise, tds_paise, "
      "paid_paise, "
      "mode, paid_on) VALUES (?, '2025-04-14', '2025-04-20', 41000, 8200, 32800, 'cash', '2025-04-21')",
      {iyer_id});
  const std::string older = Words(Get(owner, "/api/print/payout/" + N(iyer_id) + ".pdf?day=2025-04-15").body);
  // No rate and no section stand beside the tax here, since a stored row without them gives
  // nothing to print.
  EXPECT_NE(older.find(std::string("Earned \xE2\x82\xB9"
                                   "410.00") +
                       kDot +
                       "TDS \xE2\x82\xB9"
                       "82.00" +
                       kDot +
                       "paid \xE2\x82\xB9"
                       "328.00 on 2025-04-21"),
            std::string::npos)
      << older;

  // Without terms a doctor's own statement is null; the owner's own too.
  auto none = Mine(owner, "2025-05-20");
  // The key must be present and hold a JSON null, which is not the same as a reply without the
  // key.
  ASSERT_NE(none.Find("statement"), nullptr);
  EXPECT_TRUE(none.Find("statement")->is_null());
  // An owner exists but has no statement to print, which answers 400; an id that belongs to nobody
  // answers 404.
  EXPECT_EQ(Get(owner, "/api/print/payout/" + N(owner_id) + ".pdf").status, 400);
  EXPECT_EQ(Get(owner, "/api/print/payout/999999.pdf").status, 404);
  EXPECT_EQ(Get(rita, "/api/payouts/mine").status, 403);
}

TEST_P(PayoutRoutesTest, AWeekEndingInAprilCountsTowardsThatFinancialYearsThreshold) {
  // The week of 31 March - 6 April 2025 ends in the year that starts on
  // 1 April, so what it paid counts towards that year's threshold.
  SaveTerms(rao_id,
            "{\"startsOn\":\"2025-01-01\",\"period\":\"week\",\"tdsBp\":1000,\"tdsThresholdPaise\":100000,"
            "\"pan\":\"ABCDE1234F\",\"lines\":[{\"category\":\"consultation\",\"kind\":\"share\","
            "\"shareBp\":10000}]}");
  clock.Set(LocalAt(2025, 4, 2, 10));
  // The consultation brings exactly 1,000.00, the threshold itself, and at a 100% share it is all
  // earned.
  Bill(VisitOf(rao_id), Line(consult));
  // Monday 7 April is the first day on which the week ending on Sunday 6 April can be paid.
  clock.Set(LocalAt(2025, 4, 7, 9));
  auto r = Post(owner, "/api/payouts/" + N(rao_id) + "/pay", "{\"from\":\"2025-03-31\",\"mode\":\"cash\"}");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(IntAt(Parse(r.body), "tdsPaise"), 0);  // 1,000.00 is not above the threshold

  // The clock still stands on 7 April, so this bill falls in the new week.
  Bill(VisitOf(rao_id), Line(consult));
  auto week = *Mine(rao, "2025-04-07").Find("statement");
  EXPECT_EQ(IntAt(week, "earnedPaise"), 100000);
  // Had the earlier week been counted in the old year, this year would stand at 1,000.00, not
  // above the threshold, and the tax would be nothing.
  EXPECT_EQ(IntAt(week, "tdsPaise"), 20000);  // 10% of the year's 2,000.00
  EXPECT_EQ(TextAt(week, "tdsNote"), std::string("TDS 10%") + kDot + "194J" + kDot +
                                         "includes this year's earlier payments, now past the threshold");
}

// Settling a bill to a company's account brings in no money yet, so the doctor's share waits for
// the company's receipt and falls in the period of that receipt.
TEST_P(PayoutRoutesTest, ACompanyAccountBillCountsWhenTheCompanySettlesItsMonth) {
  SaveTerms(rao_id,
            "{\"startsOn\":\"2025-01-01\",\"period\":\"month\",\"lines\":[{\"category\":\"consultation\","
            "\"kind\":\"share\",\"shareBp\":7000}]}");
  auto r = Post(owner, "/api/accounts",
                "{\"name\":\"Kestrel Mills\",\"active\":true,\"covers\":[\"consultation\"]}");
  ASSERT_EQ(r.status, 200) << r.body;
  const int64_t payer = IntAt(Parse(r.body), "id");
  clock.Set(LocalAt(2025, 3, 20, 10));
  // Paid in mode "account", the bill is closed for the patient, but the earnings checked next are
  // still nothing.
  Bill(VisitOf(rao_id), Line(consult), "{\"mode\":\"account\",\"payerId\":" + N(payer) + "}");
  EXPECT_EQ(IntAt(*Mine(rao, "2025-03-20").Find("statement"), "earnedPaise"), 0);

  clock.Set(LocalAt(2025, 4, 5, 10));
  // The address names March, the month of the bills being settled, while the money itself comes on
  // 5 April.
  r = Post(owner, "/api/accounts/" + N(payer) + "/2025-03/receipt",
           "{\"amountPaise\":100000,\"mode\":\"neft\",\"receivedOn\":\"2025-04-05\"}");
  ASSERT_EQ(r.status, 200) << r.body;
  // Asked again after the receipt: March stays at nothing, so the share cannot be counted in both
  // months.
  EXPECT_EQ(IntAt(*Mine(rao, "2025-03-20").Find("statement"), "earnedPaise"), 0);
  auto april = *Mine(rao, "2025-04-05").Find("statement");
  // 70% of the full 1,000.00 received.
  EXPECT_EQ(IntAt(april, "earnedPaise"), 70000);
  EXPECT_EQ(IntAt(LineAt(april, "Consultations|70%"), "collectedPaise"), 100000);
}

TEST_P(PayoutRoutesTest, APackageCountsEachPartForItsOwnDoctorAtItsShare) {
  // At their own rates the pieces cost 500.00 and 1,000.00. The package sells them for 1,000.00
  // together, so its price has to be divided in the ratio of one to two.
  const int64_t review = t->AddRateItem("REV", "Review", "consultation", "doctor", 50000);
  const int64_t cbc = t->AddRateItem("CBC", "Blood count", "lab", "lab", 100000);
  auto r = Post(owner, "/api/packages",
                "{\"name\":\"Health check\",\"pricePaise\":100000,\"pieces\":[{\"rateItemId\":" + N(review) +
                    "},{\"rateItemId\":" + N(cbc) + "}]}");
  ASSERT_EQ(r.status, 200) << r.body;
  // Rao has a lab rule too. If the blood count stayed with the visit's doctor, it would appear as
  // a second line on Rao's statement.
  SaveTerms(
      rao_id,
      "{\"startsOn\":\"2025-01-01\",\"period\":\"month\",\"lines\":[{\"category\":\"consultation\","
      "\"kind\":\"share\",\"shareBp\":7000},{\"category\":\"lab\",\"kind\":\"share\",\"shareBp\":1000}]}");
  SaveTerms(iyer_id,
            "{\"startsOn\":\"2025-01-01\",\"period\":\"month\",\"lines\":[{\"category\":\"lab\","
            "\"kind\":\"share\",\"shareBp\":5000}]}");
  // The review is a third of the package (333333 ppm): 333.33 of 1,000.00.
  // The blood count was ordered in Iyer's consultation, so only that part
  // is Iyer's; the review stays with the visit's doctor.
  const int64_t bill = Bill(VisitOf(rao_id), "{\"packageId\":" + N(IntAt(Parse(r.body), "id")) + "}");
  t->Exec("UPDATE orders SET ordered_by = ? WHERE invoice_item_id = ?", {iyer_id, LineOf(bill)});

  auto mine = *Mine(rao, "2025-03-10").Find("statement");
  ASSERT_EQ(ItemsAt(mine, "lines").size(), 1u) << mine.Dump();
  EXPECT_EQ(IntAt(LineAt(mine, "Consultations|70%"), "collectedPaise"), 33333);
  // 70% of 333.33 is 233.331, stored as 23333 paise.
  EXPECT_EQ(IntAt(mine, "earnedPaise"), 23333);
  auto theirs = *Mine(iyer, "2025-03-10").Find("statement");
  ASSERT_EQ(ItemsAt(theirs, "lines").size(), 1u) << theirs.Dump();
  // The parts are rounded down to whole paise: 333.33 and 666.66 come to 999.99, one paisa short
  // of the price.
  EXPECT_EQ(IntAt(LineAt(theirs, "Lab tests ordered|50%"), "collectedPaise"), 66666);
  EXPECT_EQ(IntAt(theirs, "earnedPaise"), 33333);
}

TEST_P(PayoutRoutesTest, AChangeOfPeriodCountsEachDayInOneStatementOnly) {
  // Terms change the kind of period on Wednesday 19 March, a bill on
  // each side of the change. The period before the change ends the day
  // before it and the new one starts on it, so no two statements share a
  // day: the month view lists each bill once, and paying every statement
  // from its first day pays each bill once.
  const struct {
    std::string name;
    std::string before, after;
    // Days of March 2025 on which the two bills are paid, one before the change on the 19th and
    // one after it.
    int before_day, after_day;
    // In the second case the bill of the 25th falls in the week from the 24th. The short week from
    // the 19th to the 23rd has no earnings and is not listed.
    std::vector<std::string> statements;  // from..to: earned
  } cases[] = {
      {"week to month",
       "week",
       "month",
       18,
       20,
       {"2025-03-17..2025-03-18: 70000", "2025-03-19..2025-03-31: 70000"}},
      {"month to week",
       "month",
       "week",
       10,
       25,
       {"2025-03-01..2025-03-18: 70000", "2025-03-24..2025-03-30: 70000"}},
      // Monday 17 March's day and the week of the change start on one day.
      {"day to week",
       "day",
       "week",
       17,
       20,
       {"2025-03-17..2025-03-17: 70000", "2025-03-19..2025-03-23: 70000"}},
  };
  // Every case has a doctor of its own, so terms and payments left by earlier cases cannot mix
  // with it in the shared database.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int64_t doctor = t->AddStaff("Dr " + c.name, "doctor");
    const std::string lines =
        ",\"lines\":[{\"category\":\"consultation\",\"kind\":\"share\",\"shareBp\":7000}]}";
    SaveTerms(doctor, "{\"startsOn\":\"2025-01-01\",\"period\":\"" + c.before + "\"" + lines);
    // Both versions are saved before any bill, while the clock is at 10 March; the second one lies
    // in the future until the 19th.
    SaveTerms(doctor, "{\"startsOn\":\"2025-03-19\",\"period\":\"" + c.after + "\"" + lines);
    clock.Set(LocalAt(2025, 3, c.before_day, 10));
    Bill(VisitOf(doctor), Line(consult));
    clock.Set(LocalAt(2025, 3, c.after_day, 10));
    Bill(VisitOf(doctor), Line(consult));

    // By 2 April the longest period, which ends on 31 March, is over too, so every listed
    // statement can be paid.
    clock.Set(LocalAt(2025, 4, 2, 9));
    auto month = Parse(Get(owner, "/api/payouts?month=2025-03").body);
    // Points into month, which therefore has to outlive the checks and the payments below.
    const json::Value* row = nullptr;
    for (const json::Value& d : ItemsAt(month, "doctors")) {
      if (IntAt(d, "doctorId") == doctor) row = &d;
    }
    ASSERT_NE(row, nullptr) << month.Dump();
    std::vector<std::string> listed;
    for (const json::Value& s : ItemsAt(*row, "statements")) {
      listed.push_back(TextAt(s, "from") + ".." + TextAt(s, "to") + ": " + N(IntAt(s, "earnedPaise")));
    }
    EXPECT_EQ(listed, c.statements);
    // Two consultations at 70% of 1,000.00. A bill listed in two statements would raise this to
    // 2,100.00.
    EXPECT_EQ(IntAt(*row, "toPayPaise"), 140000);

    // Paying every listed statement pays each bill once.
    for (const json::Value& s : ItemsAt(*row, "statements")) {
      // Paying by the first day is the hard case for "day to week": 17 March must find that single
      // day, and not a week that also begins on that Monday.
      auto r = Post(owner, "/api/payouts/" + N(doctor) + "/pay",
                    "{\"from\":\"" + TextAt(s, "from") + "\",\"mode\":\"cash\"}");
      EXPECT_EQ(r.status, 200) << r.body;
    }
    // The sum over no rows is NULL, which COALESCE turns into 0, so a run without payments fails
    // on the figure.
    EXPECT_EQ(
        t->Int("SELECT COALESCE(SUM(paid_paise), 0) FROM payout_statements WHERE doctor_id = ?", {doctor}),
        140000);
    // Puts the clock back so that the next case saves its terms on 10 March, as the first one did.
    clock.Set(LocalAt(2025, 3, 10, 10));
  }
}

TEST_P(PayoutRoutesTest, PaymentsOfOneStatementAtOnceStoreIt) {
  // With daily statements the bill of 10 March can be paid as soon as the clock moves to the 11th.
  SaveTerms(rao_id,
            "{\"startsOn\":\"2025-01-01\",\"period\":\"day\",\"lines\":[{\"category\":\"consultation\","
            "\"kind\":\"share\",\"shareBp\":7000}]}");
  Bill(VisitOf(rao_id), Line(consult));
  clock.Set(LocalAt(2025, 3, 11, 9));
  std::vector<std::thread> payers;
  std::atomic<int> paid{0}, refused{0};
  // Eight threads send the same payment. They share the fixture and the counters by reference, so
  // they are joined before anything is checked.
  for (int i = 0; i < 8; ++i) {
    payers.emplace_back([&] {
      auto r =
          Post(owner, "/api/payouts/" + N(rao_id) + "/pay", "{\"from\":\"2025-03-10\",\"mode\":\"cash\"}");
      if (r.status == 200) ++paid;
      // Any other answer raises neither counter. The totals of 1 and 7 therefore also show that no
      // thread met a server error or a database conflict.
      if (r.status == 400 && ErrorOf(r) == "that statement is already paid") ++refused;
    });
  }
  for (auto& p : payers) p.join();
  EXPECT_EQ(paid.load(), 1);
  EXPECT_EQ(refused.load(), 7);
  // The replies could be right while the table held a duplicate, so the rows are counted as well.
  EXPECT_EQ(t->Int("SELECT COUNT(*) FROM payout_statements"), 1);
}

// Runs every test above once per engine and names it after the engine, so a failure shows which
// database it came from. The PostgreSQL runs are skipped in SetUp when none is configured.
INSTANTIATE_TEST_SUITE_P(Engines, PayoutRoutesTest,
                         ::testing::Values(servicetest::Engine::kSQLite, servicetest::Engine::kPostgres),
                         [](const auto& info) { return servicetest::EngineName(info.param); });

}  // namespace
}  // namespace corv::http
