// Company statements and receipts through the real router on 127.0.0.1,
// on a SQLite file and on PostgreSQL (hosted edition).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json.h"
#include "http/route_fixture.h"
#include "service/billing/accounts.h"
#include "service/branding/branding.h"
#include "service/fixture.h"
#include "testkit/testkit.h"

namespace corv::http {
namespace {

using routetest::ErrorOf;
using routetest::IntAt;
using routetest::Parse;
using servicetest::Engine;
using servicetest::TestDB;

// Gives a missing key a value of its own, so the tests can tell an absent sentAt or settledAt from
// an empty one.
std::string TextAt(const json::Value& v, std::string_view key) {
  return routetest::TextAt(v, key, "<absent>");
}
std::string N(int64_t v) { return std::to_string(v); }

// The local day of now, as statements show it.
std::string Today(bool with_year) {
  // The layouts are written as a sample date: the first gives "5 Jan 2026", the second "5 Jan".
  return timeutil::Format(Clock::System().Now(), with_year ? "2 Jan 2006" : "2 Jan");
}

// Each test runs once per database engine, with a new database and server and one account, Acme.
// Past bills are written straight into the tables, while statements and receipts go through the
// routes.
class AccountStatementRoutesTest : public routetest::RouteTest<::testing::TestWithParam<Engine>> {
 protected:
  void SetUp() override {
    // Has to come before the TestDB is made. GTEST_SKIP returns from SetUp, and the test body then
    // does not run.
    if (!TestDB::Available(GetParam())) GTEST_SKIP() << "PostgreSQL not configured";
    t = std::make_unique<TestDB>(GetParam());
    Deps d = routetest::ClinicDeps(*t);
    d.branding = std::make_shared<branding::Branding>(t->db, dir.Join("branding"));
    // Built after d.branding, which it is given so that statements can carry the letterhead.
    d.accounts = std::make_shared<service::Accounts>(t->db, d.branding);
    // A fatal failure inside Serve would return only from Serve; this wrapper makes it end SetUp
    // as well.
    ASSERT_NO_FATAL_FAILURE(Serve(std::move(d)));
    // The hosted edition's clinic gets its letterhead at sign-up.
    if (t->Int("SELECT COUNT(*) FROM letterheads") == 0) {
      t->Exec("INSERT INTO letterheads (name, is_default, clinic_name) VALUES ('Default', 1, 'My Clinic')");
    }
    owner_id = t->AddStaff("Olga Owner", "owner");
    owner = routetest::SessionCookie(*t, owner_id);
    // A receptionist's session, used to show that this role is refused.
    desk = routetest::SessionCookie(*t, t->AddStaff("Rita", "receptionist"));
    patient = t->AddPatient("Asha");
    // Created through the route, so the account is set up as the application does it, and its id
    // is taken from the reply.
    auto r = Post(owner, "/api/accounts",
                  "{\"name\":\"Acme\",\"covers\":[\"consultation\",\"lab\",\"procedure\"],"
                  "\"active\":true}");
    ASSERT_EQ(r.status, 200) << r.body;
    acme = IntAt(Parse(r.body), "id");
  }

  // A bill settled on the payer's account for month, paid at the stored
  // UTC time, one line per category of amount each.
  int64_t Bill(int64_t payer, const std::string& month, const std::string& paid_at,
               const std::vector<std::string>& categories, int64_t each, const std::string& ref = "") {
    // Each category makes one line of the same amount: three categories at 1000 paise give a bill
    // of 3000.
    const int64_t total = each * static_cast<int64_t>(categories.size());
    // Written directly because the tests need chosen months and payment times in the past. The
    // running number keeps invoice numbers distinct within a test.
    const int64_t id = *t->db->InsertID(
        t->ctx,
        "INSERT INTO invoices (number, patient_id, status, subtotal_paise, total_paise, paid_at, payer_id, "
        "account_month, payer_ref, payer_slip) VALUES (?, ?, 'paid', ?, ?, ?, ?, ?, ?, 'SL-1')",
        {"IN-" + N(++bills), patient, total, total, paid_at, payer, month, ref});
    for (const std::string& c : categories) {
      t->Exec(
          "INSERT INTO invoice_items (invoice_id, description, category, unit_price_paise, amount_paise) "
          "VALUES (?, 'Line', ?, ?, ?)",
          {id, c, each, each});
    }
    return id;
  }
  // The tail is the action, such as "/sent" or "/receipt", or a query string.
  std::string Path(int64_t payer, const std::string& month, const std::string& tail = "") {
    return "/api/accounts/" + N(payer) + "/" + month + tail;
  }
  json::Value Statement(const std::string& month) {
    auto r = Get(owner, Path(acme, month));
    // Not ASSERT, which cannot be used in a function that returns a value.
    EXPECT_EQ(r.status, 200) << month << " " << r.body;
    // Returns a copy, made before the parsed document it points into is destroyed at the end of
    // the statement.
    return *Parse(r.body).Find("statement");
  }
  testhttp::Reply Receipt(const std::string& month, const std::string& body) {
    return Post(owner, Path(acme, month, "/receipt"), body);
  }
  // The reference has spaces around it and "by" names somebody else. The server must trim the one
  // and ignore the other in favour of the signed-in owner.
  static std::string Pay(int64_t amount, int64_t tds = 0, const std::string& mode = "neft",
                         const std::string& on = "2026-01-05") {
    return "{\"amountPaise\":" + N(amount) + ",\"tdsPaise\":" + N(tds) + ",\"mode\":\"" + mode +
           "\",\"reference\":\" UTR 1 \",\"receivedOn\":\"" + on + "\",\"by\":\"Someone\"}";
  }

  testkit::TempDir dir;
  std::unique_ptr<TestDB> t;
  int64_t owner_id = 0, patient = 0, acme = 0, bills = 0;
  std::string owner, desk;
};

TEST_P(AccountStatementRoutesTest, AMonthsStatementListsItsBillsOnTheLetterhead) {
  // Stored before the bill that was paid earlier, so the order checked below must come from the
  // payment time and not from the order of entry.
  Bill(acme, "2025-12", "2025-12-10 05:00:00", {"emergency"}, 3000);
  Bill(acme, "2025-12", "2025-12-02 20:00:00", {"lab", "consultation", "lab"}, 1000, "EMP-7");
  // Another payer's bill and a cancelled one, 999 paise each. Either slipping in would turn the
  // total of 3000 + 3000 = 6000 into 6999 and the count into 3.
  const int64_t other = t->db->InsertID(t->ctx, "INSERT INTO payers (name) VALUES ('Other')").value();
  Bill(other, "2025-12", "2025-12-03 05:00:00", {"lab"}, 999);
  const int64_t cancelled = Bill(acme, "2025-12", "2025-12-04 05:00:00", {"lab"}, 999);
  t->Exec("UPDATE invoices SET status = 'cancelled' WHERE id = ?", {cancelled});

  // A letterhead that is not a number is no error: the default one is used.
  auto r = Get(owner, Path(acme, "2025-12", "?letterhead=abc"));
  ASSERT_EQ(r.status, 200) << r.body;
  const json::Value doc = Parse(r.body);
  EXPECT_EQ(TextAt(*doc.Find("letterhead"), "name"), "Default");
  EXPECT_NE(doc.Find("creditLine"), nullptr);
  const json::Value& s = *doc.Find("statement");
  EXPECT_EQ(TextAt(*s.Find("payer"), "name"), "Acme");
  EXPECT_EQ(TextAt(s, "label"), "December 2025");
  EXPECT_EQ(TextAt(s, "dueBy"), "31 Jan 2026");
  EXPECT_EQ(TextAt(s, "status"), "due");
  EXPECT_EQ(IntAt(s, "count"), 2);
  EXPECT_EQ(IntAt(s, "totalPaise"), 6000);
  EXPECT_EQ(IntAt(s, "balancePaise"), 6000);
  EXPECT_EQ(TextAt(s, "sentAt"), "<absent>");
  EXPECT_EQ(TextAt(s, "settledAt"), "<absent>");
  const auto& list = s.Find("bills")->items();
  ASSERT_EQ(list.size(), 2u);
  // Paid 2 Dec 20:00 UTC is 3 Dec in the clinic's zone.
  EXPECT_EQ(TextAt(list[0], "date"), "3 Dec");
  // The bill's categories were lab, consultation, lab. Each service is named once, and
  // consultation comes first although it was not entered first.
  EXPECT_EQ(TextAt(list[0], "services"), "Consultation \xC2\xB7 Lab tests");
  EXPECT_EQ(TextAt(list[0], "employeeId"), "EMP-7");
  EXPECT_EQ(TextAt(list[0], "slip"), "SL-1");
  EXPECT_EQ(TextAt(list[0], "patient"), "Asha");
  EXPECT_EQ(IntAt(list[0], "amountPaise"), 3000);
  // The category stored on this bill was "emergency", which a statement shows under Procedure.
  EXPECT_EQ(TextAt(list[1], "services"), "Procedure");

  // A month with nothing in it, past or future, is paid and empty; the due
  // day is the last of the following month.
  struct Empty {
    std::string month, due;
  };
  // January's due day follows the leap year: 29 February in 2024, 28 in 2025. A month far ahead
  // reads "paid" too, not "open".
  for (const Empty& e :
       {Empty{"2024-01", "29 Feb 2024"}, Empty{"2025-01", "28 Feb 2025"}, Empty{"2999-06", "31 Jul 2999"}}) {
    const json::Value m = Statement(e.month);
    EXPECT_EQ(TextAt(m, "dueBy"), e.due);
    EXPECT_EQ(TextAt(m, "status"), "paid") << e.month;
    EXPECT_EQ(IntAt(m, "totalPaise") + IntAt(m, "balancePaise") + IntAt(m, "count"), 0);
    // The lists must be present as empty arrays, not null, so a reader can walk them without a
    // check.
    EXPECT_TRUE(m.Find("bills")->items().empty() && m.Find("bills")->is_array());
    EXPECT_TRUE(m.Find("receipts")->items().empty() && m.Find("receipts")->is_array());
  }
}

TEST_P(AccountStatementRoutesTest, TheCurrentMonthStaysOpenWhenPaidAhead) {
  // A bill settled on account at the desk goes on this month's statement.
  const int64_t consult = t->AddRateItem("T-OPC", "Consultation", "consultation", "doctor", 40000);
  auto r = Post(owner, "/api/billing/invoices",
                "{\"patientId\":" + N(patient) + ",\"lines\":[{\"rateItemId\":" + N(consult) + "}]}");
  ASSERT_EQ(r.status, 200) << r.body;
  // Paying by "account" takes no money at the desk. It puts the bill of 40000 paise on Acme's
  // statement for the current month.
  r = Post(owner, "/api/billing/invoices/" + N(IntAt(Parse(r.body), "id")) + "/pay",
           "{\"mode\":\"account\",\"payerId\":" + N(acme) + ",\"payerRef\":\"E-1\"}");
  ASSERT_EQ(r.status, 200) << r.body;
  // Taken from the system clock, like Today, since the bill went through the real pay route and
  // has the present time.
  const std::string month = service::ThisMonth(Clock::System().Now());
  r = Receipt(month, Pay(40000));
  ASSERT_EQ(r.status, 200) << r.body;
  // A receipt is answered with the updated statement itself, not wrapped in a "statement" key as
  // on the GET route.
  const json::Value s = Parse(r.body);
  // The balance is 0 and the month counts as settled, yet it stays "open" because more bills can
  // still join it before it ends.
  EXPECT_EQ(TextAt(s, "status"), "open");
  EXPECT_EQ(IntAt(s, "balancePaise"), 0);
  EXPECT_EQ(TextAt(s, "settledAt"), Today(true));
  ASSERT_EQ(s.Find("bills")->items().size(), 1u);
  EXPECT_EQ(TextAt(s.Find("bills")->items()[0], "date"), Today(false));
  EXPECT_EQ(TextAt(s.Find("bills")->items()[0], "services"), "Consultation");
}

TEST_P(AccountStatementRoutesTest, ReceiptsWithTDSSettleTheMonthOnce) {
  Bill(acme, "2025-11", "2025-11-05 05:00:00", {"lab"}, 10000);
  const std::string refused = "a payment needs an amount, how it came and the date it arrived";
  // Pay(-100, 500) adds up to a positive 400 and is still refused, so each amount is checked and
  // not just the sum. Card is not an accepted mode here. The dates fail for a missing zero, for a
  // day February does not have, and for a leading space.
  for (const std::string& body :
       {Pay(0), Pay(-100, 500), Pay(100, -1), Pay(100, 0, "card"), Pay(100, 0, "neft", "2026-1-5"),
        Pay(100, 0, "neft", "2026-02-30"), Pay(100, 0, "neft", " 2026-01-05"), std::string("{}")}) {
    auto r = Receipt("2025-11", body);
    EXPECT_EQ(r.status, 400) << body;
    EXPECT_EQ(ErrorOf(r), refused) << body;
  }
  EXPECT_EQ(t->Int("SELECT COUNT(*) FROM account_receipts"), 0);

  // TDS alone is money towards the month; a receipt's day need not fall in
  // it.
  auto r = Receipt("2025-11", Pay(0, 1000, "cheque", "2027-03-31"));
  ASSERT_EQ(r.status, 200) << r.body;
  // The bill was 10000. With 1000 of TDS and 8999 received, one paisa is left, enough to keep the
  // month due and unsettled. The mode is sent as " NEFT " and must be stored as "neft".
  r = Receipt("2025-11", Pay(8999, 0, " NEFT "));
  ASSERT_EQ(r.status, 200) << r.body;
  json::Value s = Parse(r.body);
  EXPECT_EQ(IntAt(s, "balancePaise"), 1);
  EXPECT_EQ(TextAt(s, "status"), "due");
  EXPECT_EQ(TextAt(s, "settledAt"), "<absent>");
  EXPECT_EQ(t->Text("SELECT mode FROM account_receipts ORDER BY id DESC LIMIT 1"), "neft");

  // The paisa that clears it settles the month, shown at once.
  r = Receipt("2025-11", Pay(1, 0, "cash"));
  ASSERT_EQ(r.status, 200) << r.body;
  s = Parse(r.body);
  EXPECT_EQ(IntAt(s, "balancePaise"), 0);
  EXPECT_EQ(TextAt(s, "status"), "paid");
  EXPECT_EQ(TextAt(s, "settledAt"), Today(true));
  // Money and TDS are summed apart: 0 + 8999 + 1 = 9000 received and 1000 of TDS, which together
  // clear the 10000.
  EXPECT_EQ(IntAt(s, "receivedPaise"), 9000);
  EXPECT_EQ(IntAt(s, "tdsPaise"), 1000);
  EXPECT_EQ(IntAt(*s.Find("payer"), "outstandingPaise"), 0);
  const auto& receipts = s.Find("receipts")->items();
  ASSERT_EQ(receipts.size(), 3u);
  // Receipts are listed in the order they were entered. The cheque comes first although its date,
  // in 2027, is later than the others'.
  EXPECT_EQ(TextAt(receipts[0], "mode"), "cheque");
  EXPECT_EQ(TextAt(receipts[1], "reference"), "UTR 1");
  EXPECT_EQ(TextAt(receipts[2], "by"), "Olga Owner");

  // Later money or bills never move the settled time.
  t->Exec("UPDATE account_months SET settled_at = '2025-12-01 00:00:00'");
  // A late bill of 500 reopens the balance, and 200 received against it leaves 300. The status
  // goes back to "due" while the settled day stays.
  Bill(acme, "2025-11", "2025-11-20 05:00:00", {"lab"}, 500);
  r = Receipt("2025-11", Pay(200, 0, "upi"));
  ASSERT_EQ(r.status, 200) << r.body;
  s = Parse(r.body);
  EXPECT_EQ(IntAt(s, "balancePaise"), 300);
  EXPECT_EQ(TextAt(s, "status"), "due");
  EXPECT_EQ(TextAt(s, "settledAt"), "1 Dec 2025");
  // Clears the month a second time, which must not write a new settled time over the first.
  r = Receipt("2025-11", Pay(300, 0, "upi"));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(TextAt(Parse(r.body), "settledAt"), "1 Dec 2025");
  // Five receipts were stored for the month, and they share one row here.
  EXPECT_EQ(t->Int("SELECT COUNT(*) FROM account_months"), 1);
}

TEST_P(AccountStatementRoutesTest, AReceiptThatCannotSettleItsMonthIsNotKept) {
  Bill(acme, "2025-10", "2025-10-05 05:00:00", {"lab"}, 5000);
  // Settling the month fails after the receipt's insert.
  const std::string trigger =
      GetParam() == Engine::kSQLite
          ? "CREATE TRIGGER no_settling BEFORE UPDATE ON account_months "
            "BEGIN SELECT RAISE(ABORT, 'settling refused'); END;"
          : "CREATE FUNCTION no_settling() RETURNS trigger AS $$ BEGIN RAISE EXCEPTION 'settling refused'; "
            "END $$ LANGUAGE plpgsql; CREATE TRIGGER no_settling BEFORE UPDATE ON account_months "
            "FOR EACH ROW EXECUTE FUNCTION no_settling();";
  // Creating a trigger changes the schema, so it goes through the schema owner's connection where
  // the engine has one, and otherwise through the ordinary one.
  auto schema = t->schema_owner() ? t->schema_owner() : t->db;
  Error err = schema->InTx(Ctx::Background(), [&](store::Tx& tx) { return tx.ExecScript(trigger); });
  ASSERT_FALSE(err) << err.message();
  // Pays the bill in full, because settling, and with it the update the trigger refuses, happens
  // when the balance is cleared.
  auto r = Receipt("2025-10", Pay(5000));
  EXPECT_EQ(r.status, 400) << r.body;
  EXPECT_NE(ErrorOf(r).find("settling refused"), std::string::npos) << r.body;
  // The insert had already succeeded when settling failed, so an empty table shows that both share
  // one transaction. Without that, a retry would count the same money twice.
  EXPECT_EQ(t->Int("SELECT COUNT(*) FROM account_receipts"), 0);

  // A retry once settling works again stores the receipt once.
  ASSERT_TRUE(schema
                  ->Exec(Ctx::Background(), GetParam() == Engine::kSQLite
                                                ? "DROP TRIGGER no_settling"
                                                : "DROP TRIGGER no_settling ON account_months")
                  .ok());
  r = Receipt("2025-10", Pay(5000));
  ASSERT_EQ(r.status, 200) << r.body;
  // One row and not two: the failed attempt left nothing behind for the retry to add to.
  EXPECT_EQ(t->Int("SELECT COUNT(*) FROM account_receipts"), 1);
  EXPECT_EQ(TextAt(Parse(r.body), "settledAt"), Today(true));
}

TEST_P(AccountStatementRoutesTest, APayersStatementsNewestFirstAndMarkedSent) {
  Bill(acme, "2025-12", "2025-12-10 05:00:00", {"lab"}, 2000);
  Bill(acme, "2025-08", "2025-08-10 05:00:00", {"lab"}, 2000);
  // September has no bills, so this 700 is money paid ahead, and it is enough to give the month a
  // statement.
  ASSERT_EQ(Receipt("2025-09", Pay(700)).status, 200);
  auto r = Post(owner, Path(acme, "2025-12", "/sent"));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_TRUE(Parse(r.body).Find("ok")->boolean());
  // A month that was only marked sent is not listed.
  ASSERT_EQ(Post(owner, Path(acme, "2025-05", "/sent")).status, 200);

  r = Get(owner, "/api/accounts/" + N(acme));
  ASSERT_EQ(r.status, 200) << r.body;
  const json::Value payer = Parse(r.body);
  // Two bills of 2000 less the 700 received: credit in one month lowers what the payer owes in
  // total.
  EXPECT_EQ(IntAt(*payer.Find("payer"), "outstandingPaise"), 3300);
  const auto& list = payer.Find("statements")->items();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(TextAt(list[0], "month"), "2025-12");
  EXPECT_EQ(TextAt(list[0], "sentAt"), Today(false));
  EXPECT_EQ(TextAt(list[1], "month"), "2025-09");
  EXPECT_EQ(IntAt(list[1], "count"), 0);
  // A negative balance is credit. Such a month reads "paid", as one at exactly 0 does.
  EXPECT_EQ(IntAt(list[1], "balancePaise"), -700);
  EXPECT_EQ(TextAt(list[1], "status"), "paid");
  EXPECT_EQ(TextAt(list[2], "month"), "2025-08");
  EXPECT_EQ(IntAt(list[2], "count"), 1);
  // The list carries totals only: bills is null here, where a single statement has an array even
  // when it is empty.
  for (const auto& s : list) EXPECT_TRUE(s.Find("bills")->is_null());
  // The mark records who sent the statement, taken from the session, since the request had no
  // body.
  EXPECT_EQ(t->Int("SELECT sent_by FROM account_months WHERE month = '2025-12'"), owner_id);
}

TEST_P(AccountStatementRoutesTest, UnreadableMonthsPayersAndBodiesAreRefused) {
  const std::string gone = "That record no longer exists.";
  struct Case {
    std::string method, path, body, cookie;
    int status;
    std::string error;
  };
  std::vector<Case> cases;
  // The months are out of range (13 and 00), too short, followed or preceded by a stray letter, or
  // missing the dash. The three routes must treat them like a record that does not exist, with 404
  // and not 400.
  for (const std::string month : {"2026-13", "2025-1", "2025-12x", "x2025-12", "2025-00", "202512"}) {
    cases.push_back({"GET", Path(acme, month), "", owner, 404, gone});
    cases.push_back({"POST", Path(acme, month, "/sent"), "", owner, 404, gone});
    cases.push_back({"POST", Path(acme, month, "/receipt"), Pay(100), owner, 404, gone});
  }
  // An unknown but well-formed account id is a 404, while "abc" is a 400. The receipt route
  // answers a bad id with the same sentence as a bad body. The last two cases are valid requests,
  // so their 403 comes from the role alone.
  const std::vector<Case> others = {
      {"GET", Path(987654, "2025-12"), "", owner, 404, gone},
      {"POST", Path(987654, "2025-12", "/receipt"), Pay(100), owner, 404, gone},
      {"POST", Path(987654, "2025-12", "/sent"), "", owner, 404, gone},
      {"GET", "/api/accounts/abc/2025-12", "", owner, 400, "That account could not be identified."},
      {"POST", "/api/accounts/abc/2025-12/sent", "", owner, 400, "That account could not be identified."},
      {"POST", "/api/accounts/abc/2025-12/receipt", Pay(100), owner, 400, "That payment could not be read."},
      {"POST", Path(acme, "2025-12", "/receipt"), "{\"amountPaise\":\"x\"}", owner, 400,
       "That payment could not be read."},
      {"GET", Path(acme, "2025-12"), "", desk, 403, "Your role does not have access to this."},
      {"POST", Path(acme, "2025-12", "/receipt"), Pay(100), desk, 403,
       "Your role does not have access to this."},
  };
  cases.insert(cases.end(), others.begin(), others.end());
  for (const Case& c : cases) {
    auto r = c.method == "GET" ? Get(c.cookie, c.path) : Post(c.cookie, c.path, c.body);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path << " " << r.body;
    EXPECT_EQ(ErrorOf(r), c.error) << c.method << " " << c.path;
  }
  EXPECT_EQ(t->Int("SELECT COUNT(*) FROM account_receipts"), 0);
  // A refused "sent" or receipt must not leave an empty month row behind either.
  EXPECT_EQ(t->Int("SELECT COUNT(*) FROM account_months"), 0);
}

// Names each run after its engine. SQLite always runs, and SetUp skips the PostgreSQL runs where
// none is configured.
INSTANTIATE_TEST_SUITE_P(Engines, AccountStatementRoutesTest,
                         ::testing::Values(Engine::kSQLite, Engine::kPostgres),
                         [](const auto& info) { return servicetest::EngineName(info.param); });

}  // namespace
}  // namespace corv::http
