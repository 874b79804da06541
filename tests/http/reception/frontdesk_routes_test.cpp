// The front desk's routes through the real router and edge on 127.0.0.1, on
// a SQLite file and on PostgreSQL (hosted edition: every request bound to
// its session's clinic): registration, fee quotes, tokens and queues,
// referrals and their report, message settings and consent.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <latch>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/log.h"
#include "http/route_fixture.h"
#include "service/common/secret_box.h"
#include "service/fixture.h"
#include "service/messages/messages.h"
#include "service/reception/reception.h"
#include "service/reports/analytics.h"

namespace corv::http {
namespace {

using routetest::ErrorOf;
using routetest::IntAt;
using routetest::Parse;
using routetest::Q;
using routetest::TextAt;
using servicetest::Engine;
using servicetest::TestDB;

// A missing key reads as false, just like a stored false, so EXPECT_FALSE on it does not show that
// the key is there. Where a member has to be left out of a reply, the tests compare Find with
// nullptr instead.
bool BoolAt(const json::Value& v, std::string_view key) {
  const json::Value* f = v.Find(key);
  return f && f->boolean();
}

using routetest::Day;

// Each test runs once per database engine. SetUp gives it a new database, a server with reception,
// messages and analytics added to the usual clinic services, five signed-in staff and the four
// fees. Tests then act through the routes with one of the cookies and check the outcome both in
// the reply and by SQL through t.
class FrontDeskRoutesTest : public routetest::RouteTest<::testing::TestWithParam<Engine>> {
 protected:
  // The replies of n requests sent at the same moment, request(i) making
  // the i-th.
  static std::vector<testhttp::Reply> AtOnce(int n, const std::function<testhttp::Reply(int)>& request) {
    // Sized before any thread starts, so that each thread writes an element of its own and the
    // vector never grows under them. No lock is needed, and the joins below make the writes
    // visible to the caller.
    std::vector<testhttp::Reply> replies(n);
    // The latch opens when all n threads have arrived, so the requests leave together and not one
    // by one as the threads are created. The count must equal the number of threads, or they would
    // wait for ever.
    std::latch go(n);
    std::vector<std::thread> desks;
    for (int i = 0; i < n; i++) {
      // i is copied because the loop changes it while earlier threads are still running. The rest
      // is taken by reference, which holds only because every thread is joined before this
      // function returns.
      desks.emplace_back([&, i] {
        go.arrive_and_wait();
        replies[i] = request(i);
      });
    }
    for (auto& d : desks) d.join();
    return replies;
  }
  // The order matters: services must be in d before Serve takes it, staff must exist before they
  // can be signed in, and the fees come last because they only need the database.
  void SetUp() override {
    // A skip raised in SetUp also keeps the test body from running, so no test meets the null t
    // that this early return leaves behind.
    if (!TestDB::Available(GetParam())) GTEST_SKIP() << "PostgreSQL not configured";
    t = std::make_unique<TestDB>(GetParam());
    Deps d = routetest::ClinicDeps(*t);
    // Reception is built on the hub and the billing service that ClinicDeps has already put in d,
    // so this has to come after that call.
    d.reception = std::make_shared<service::Reception>(t->db, d.hub, d.billing);
    d.messages = std::make_shared<service::Messages>(t->db, d.hub, Logger::Discard(),
                                                     std::make_shared<service::SecretBox>(KeyPath()));
    d.analytics = std::make_shared<service::Analytics>(t->db);
    // A fatal failure inside Serve would only return from Serve. The wrapper makes SetUp stop as
    // well, so nobody is signed in against a server that did not start. d is moved from here and
    // must not be used afterwards.
    ASSERT_NO_FATAL_FAILURE(Serve(std::move(d)));

    owner_id = t->AddStaff("Olga Owner", "owner");
    desk_id = t->AddStaff("Rita", "receptionist");
    doctor_id = t->AddStaff("Dr Rao", "doctor");
    other_doctor_id = t->AddStaff("Dr Iyer", "doctor");
    owner = SignIn(owner_id);
    desk = SignIn(desk_id);
    doctor = SignIn(doctor_id);
    other_doctor = SignIn(other_doctor_id);
    nurse = SignIn(t->AddStaff("Nina", "nurse"));
    // The clinic edition's database starts with the default rate card; the
    // hosted test clinic starts empty.
    reg_item = Fee("REG", "Registration fee", 10000);
    gen_item = Fee("OPC-GEN", "OP consultation — General", 30000);
    spl_item = Fee("OPC-SPL", "OP consultation — Specialist", 50000);
    rev_item = Fee("OPC-REV", "Review consultation", 15000);
  }

  // Adds the rate item only when its code is not there yet, then checks the rate whichever way the
  // item came to be. The totals written out in the tests rest on these rates, so a changed default
  // rate card shows up here first.
  int64_t Fee(const std::string& code, const std::string& name, int64_t rate) {
    if (t->Int("SELECT COUNT(*) FROM rate_items WHERE code = ?", {code}) == 0) {
      // REG is the one code filed as a registration charge with no doctor attached; the three
      // others are consultations that belong to a doctor.
      t->AddRateItem(code, name, code == "REG" ? "registration" : "consultation",
                     code == "REG" ? "none" : "doctor", rate);
    }
    EXPECT_EQ(t->Int("SELECT rate_paise FROM rate_items WHERE code = ?", {code}), rate);
    return t->Int("SELECT id FROM rate_items WHERE code = ?", {code});
  }

  // The one path shared by the server's SecretBox and the tests, which look at the key file's
  // mode, overwrite it, delete it or open a second SecretBox on it.
  std::string KeyPath() { return keys.Join("secrets.key"); }

  std::string SignIn(int64_t staff_id) { return routetest::SessionCookie(*t, staff_id); }

  // Registers through the route; extra is more JSON members.
  testhttp::Reply Register(const std::string& name, const std::string& phone, const std::string& extra = "") {
    // extra is pasted in as it stands after a comma, so it must be complete JSON members without a
    // leading comma. Name and phone go through Q. Tests that need a broken body post it
    // themselves.
    return Post(desk, "/api/patients/register",
                "{\"name\":" + Q(name) + ",\"phone\":" + Q(phone) + (extra.empty() ? "" : "," + extra) + "}");
  }
  // Uses EXPECT because ASSERT cannot be used in a function that returns a value. A refused
  // registration is therefore reported with its body, but the caller still goes on with whatever
  // the reply parses to.
  json::Value MustRegister(const std::string& name, const std::string& phone, const std::string& extra = "") {
    auto r = Register(name, phone, extra);
    EXPECT_EQ(r.status, 200) << r.body;
    return Parse(r.body);
  }
  // The name is pasted into the SQL, so pass only fixed table names. On PostgreSQL the count
  // covers the test's own clinic: the last test expects 0 patients although another clinic has
  // one.
  int64_t Count(const std::string& table) { return t->Int("SELECT COUNT(*) FROM " + table); }
  // Pays the visit's bills in cash through the settlement route.
  void PayBillsOf(int64_t visit) {
    // Takes every bill of the visit whatever its status or till, so call it once per visit and
    // before anything is paid. Bills made without a visit id, such as a pharmacy sale, are not
    // touched, and a visit without bills passes straight through.
    auto bills = t->db->Query(t->ctx, "SELECT id, total_paise FROM invoices WHERE visit_id = ?", {visit});
    ASSERT_TRUE(bills.ok());
    for (const store::Row& b : *bills) {
      // The cash handed over is exactly the bill's total. A failed ASSERT leaves this helper only;
      // the calling test carries on with the failure recorded.
      auto r = Post(desk, "/api/billing/invoices/" + std::to_string(b.Int(0)) + "/pay",
                    "{\"mode\":\"cash\",\"tenderedPaise\":" + std::to_string(b.Int(1)) + "}");
      ASSERT_EQ(r.status, 200) << r.body;
    }
  }
  // Writes the row directly, past the registration route, which is how tests get past days, ended
  // visits and chosen tokens. No bill is made, so the payment gate has nothing to hold such a
  // visit for. A doctor or token left out is stored as NULL.
  int64_t AddVisit(int64_t patient, const std::string& kind, const std::string& status,
                   const std::string& day, std::optional<int64_t> doctor = std::nullopt,
                   std::optional<std::string> token = std::nullopt) {
    t->Exec(
        "INSERT INTO visits (patient_id, token_date, kind, status, doctor_id, token) VALUES (?, ?, ?, ?, ?, "
        "?)",
        {patient, day, kind, status, doctor, token});
    // The highest id is the row just added only while nothing else inserts visits, so do not call
    // this from the threads of AtOnce.
    return t->Int("SELECT MAX(id) FROM visits");
  }

  // Holds the key file. Each test has its own directory, so a key changed or removed in one cannot
  // spoil the tokens of another.
  testkit::TempDir keys;
  std::unique_ptr<TestDB> t;
  int64_t owner_id = 0, desk_id = 0, doctor_id = 0, other_doctor_id = 0;
  std::string owner, desk, doctor, other_doctor, nurse;
  int64_t reg_item = 0, gen_item = 0, spl_item = 0, rev_item = 0;
};

TEST_P(FrontDeskRoutesTest, RegistersNewAndReturningPatients) {
  // Cut to the whole second so that a creation time stored without its fraction still passes the
  // lower bound: a row written at 10:00:00.7 may read 10:00:00, which would be before an uncut
  // start of 10:00:00.5.
  const Time before = timeutil::TruncateSeconds(Clock::System().Now());
  // The input is untidy on purpose: spaces round the name and note, a country code and a dash in
  // the phone, an age that contradicts the date of birth, and a referrer id beside a source that
  // takes none. The checks below show what each becomes.
  auto reg = MustRegister("  Asha Kumari ", "+91 98450-12345",
                          "\"ageYears\":30,\"sex\":\"female\",\"doctorId\":" + std::to_string(doctor_id) +
                              ",\"reason\":\"Fever\",\"language\":\"ta\",\"whatsappConsent\":true,"
                              "\"dateOfBirth\":\"1990-01-01\",\"referral\":{\"cameThrough\":\"patient\","
                              "\"note\":\"  sent by her aunt  \",\"referrerId\":99}");
  const json::Value& p = *reg.Find("patient");
  EXPECT_EQ(TextAt(p, "code"), "P-000001");
  EXPECT_EQ(TextAt(p, "name"), "Asha Kumari");
  EXPECT_EQ(TextAt(p, "phone"), "9845012345");
  EXPECT_FALSE(BoolAt(reg, "existingPatient"));
  const json::Value& v = *reg.Find("visit");
  EXPECT_EQ(TextAt(v, "tokenDate"), Day(0));
  EXPECT_EQ(TextAt(v, "kind"), "op");
  EXPECT_EQ(TextAt(v, "status"), "registered");
  EXPECT_EQ(TextAt(v, "reason"), "Fever");
  // Until a token is issued the member is left out of the reply altogether; it is not sent as null
  // or as an empty text.
  EXPECT_EQ(v.Find("token"), nullptr);
  // The new patient's and the visit's times are the instant written, as
  // stored.
  auto created = timeutil::ParseRFC3339(TextAt(p, "createdAt"));
  ASSERT_TRUE(created.ok()) << TextAt(p, "createdAt");
  EXPECT_GE(*created, before);
  EXPECT_LE(*created, Clock::System().Now());
  // Patient and visit must carry the very same text, which holds only if one instant is taken for
  // the whole registration and not one for each row.
  EXPECT_EQ(TextAt(v, "arrivedAt"), TextAt(p, "createdAt"));
  // The reply gives the time in RFC 3339 and the table in SQLTime's form, so the parsed instant is
  // turned into the stored form and compared for equality. A time rounded differently in the reply
  // than in the row would find no row.
  EXPECT_EQ(t->Int("SELECT COUNT(*) FROM patients WHERE id = ? AND created_at = ?",
                   {IntAt(p, "id"), store::SQLTime(*created)}),
            1);
  EXPECT_EQ(t->Int("SELECT COUNT(*) FROM visits WHERE id = ? AND arrived_at = ?",
                   {IntAt(v, "id"), store::SQLTime(*created)}),
            1);
  // The first bill: registration fee, then the general consultation.
  const json::Value& bill = *reg.Find("invoice");
  EXPECT_EQ(TextAt(bill, "status"), "pending_payment");
  EXPECT_EQ(TextAt(bill, "till"), "reception");
  EXPECT_EQ(IntAt(bill, "visitId"), IntAt(v, "id"));
  // 10000 for the registration plus 30000 for the general consultation. Dr Rao has no fee of his
  // own set up at this point, so naming him does not change the amount.
  EXPECT_EQ(IntAt(bill, "totalPaise"), 40000);
  ASSERT_EQ(bill.Find("items")->items().size(), 2u);
  EXPECT_EQ(IntAt(bill.Find("items")->items()[0], "rateItemId"), reg_item);
  EXPECT_EQ(IntAt(bill.Find("items")->items()[1], "rateItemId"), gen_item);

  const int64_t id = IntAt(p, "id");
  EXPECT_EQ(t->Text("SELECT language FROM patients WHERE id = ?", {id}), "ta");
  EXPECT_EQ(t->Int("SELECT COUNT(*) FROM patients WHERE whatsapp_consent_at IS NOT NULL"), 1);
  EXPECT_EQ(t->Text("SELECT came_through FROM patients WHERE id = ?", {id}), "patient");
  EXPECT_EQ(t->Text("SELECT referral_note FROM patients WHERE id = ?", {id}), "sent by her aunt");
  // The id 99 sent with the referral is dropped, because a patient as the source has no entry
  // among the referrers. For a camp an id that does not exist is refused with 404, as the refusals
  // test shows.
  EXPECT_EQ(t->Int("SELECT COUNT(*) FROM patients WHERE referrer_id IS NULL"), 1);
  EXPECT_EQ(t->Text("SELECT date_of_birth FROM patients WHERE id = ?", {id}), "1990-01-01");
  // The age comes from the date of birth and not from the 30 typed beside it. The check is a lower
  // bound because the age grows with the year in which the test is run.
  EXPECT_GE(t->Int("SELECT age_years FROM patients WHERE id = ?", {id}), 35);

  // The same number typed three ways finds her; a short number stays short;
  // a text without digits finds nobody.
  for (const char* phone : {"%2B91%2098450%2012345", "098450-12345", "9845012345"}) {
    // The first form is percent-encoded so that its plus sign and spaces survive the query string;
    // a bare plus there can be read as a space.
    auto r = Get(desk, std::string("/api/patients/by-phone?phone=") + phone);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(IntAt(*Parse(r.body).Find("patient"), "id"), id) << phone;
  }
  auto none = Get(desk, "/api/patients/by-phone?phone=call%20me");
  ASSERT_EQ(none.status, 200);
  // Finding nobody is an ordinary answer: status 200 with the patient member present and null, not
  // a 404.
  EXPECT_TRUE(Parse(none.body).Find("patient")->is_null());

  // Coming back (by phone, another name typed): the stored record as it was,
  // no registration fee, her referral answer kept.
  auto again = MustRegister("Someone Else", "98450 12345",
                            "\"language\":\"\",\"referral\":{\"cameThrough\":\"walk_in\"}");
  EXPECT_TRUE(BoolAt(again, "existingPatient"));
  EXPECT_EQ(TextAt(*again.Find("patient"), "name"), "Asha Kumari");
  // The reply shows the patient as read before this registration's changes, so the language is
  // still \"ta\" here, while the row checked below already holds the blank that was sent. A blank
  // language that is sent does overwrite, unlike a blank sex or age.
  EXPECT_EQ(TextAt(*again.Find("patient"), "language"), "ta");
  EXPECT_TRUE(BoolAt(*again.Find("patient"), "whatsappConsent"));
  EXPECT_EQ(TextAt(*again.Find("patient"), "cameThrough"), "patient");
  // The general consultation alone: 40000 the first time, less the 10000 registration fee that a
  // returning patient does not pay again.
  EXPECT_EQ(IntAt(*again.Find("invoice"), "totalPaise"), 30000);
  EXPECT_EQ(t->Text("SELECT language FROM patients WHERE id = ?", {id}), "");
  EXPECT_EQ(t->Text("SELECT came_through FROM patients WHERE id = ?", {id}), "patient");
  EXPECT_EQ(Count("patients"), 1);

  // Two patients on one phone: the newest is found and registered.
  auto second = MustRegister("Ravi", "", "\"patientId\":0");
  // The shared number is set by SQL because registering Ravi with it would have found Asha and
  // made no second patient. He could be made with an empty phone and patientId 0, which together
  // count as a new patient.
  t->Exec("UPDATE patients SET phone = '9845012345' WHERE id = ?", {IntAt(*second.Find("patient"), "id")});
  auto newest = MustRegister("Asha", "9845012345");
  EXPECT_EQ(IntAt(*newest.Find("patient"), "id"), IntAt(*second.Find("patient"), "id"));
  // The return visit in between used up no patient number, so the second patient follows directly
  // on P-000001.
  EXPECT_EQ(TextAt(*second.Find("patient"), "code"), "P-000002");
}

// A patient first known from a booking has only a name and a phone: the
// desk's next registration fills in the sex and age it sends, and what a
// record holds is never replaced.
TEST_P(FrontDeskRoutesTest, AReturningPatientsBlanksAreFilledButNothingRecordedIsReplaced) {
  const int64_t booked = t->AddPatient("Asha");
  // Blanks are written explicitly so that the test does not depend on what AddPatient fills in. A
  // blank sex is an empty text and a blank age is NULL.
  t->Exec("UPDATE patients SET phone = '9845012345', sex = '', age_years = NULL WHERE id = ?", {booked});
  // Sex and age as one text, with a dash for a NULL age: a wholly blank record reads \" -\", while
  // an age of 0 reads \" 0\". That tells an infant's age from an age never recorded.
  auto Record = [&] {
    return t->Text("SELECT sex FROM patients WHERE id = ?", {booked}) + " " +
           t->Text("SELECT COALESCE(CAST(age_years AS TEXT), '-') FROM patients WHERE id = ?", {booked});
  };
  // The cases run in this order on one patient, each starting from the record the one before left.
  // The third and fourth mean something only because the second has filled in \"female 31\".
  struct Case {
    const char* what;
    std::string extra;
    std::string record;
  } cases[] = {
      {"nothing sent", "", " -"},
      {"found by phone, sex and age sent", "\"sex\":\"female\",\"ageYears\":31", "female 31"},
      {"other values sent later", "\"sex\":\"male\",\"ageYears\":60", "female 31"},
      {"by id, blanks sent", "\"patientId\":" + std::to_string(booked) + ",\"sex\":\"\",\"ageYears\":0",
       "female 31"},
  };
  for (const Case& c : cases) {
    auto reg = MustRegister("Asha", "98450 12345", c.extra);
    EXPECT_TRUE(BoolAt(reg, "existingPatient")) << c.what;
    EXPECT_EQ(IntAt(*reg.Find("patient"), "id"), booked) << c.what;
    EXPECT_EQ(Record(), c.record) << c.what;
  }
  // The reply carries the record as filled in.
  t->Exec("UPDATE patients SET sex = '', age_years = NULL WHERE id = ?", {booked});
  // Here the reply shows the values just filled in, 45 and other, so the desk sees the completed
  // record without asking for it again.
  auto reg = MustRegister("Asha", "9845012345", "\"sex\":\"other\",\"ageYears\":45");
  EXPECT_EQ(TextAt(*reg.Find("patient"), "sex"), "other");
  EXPECT_EQ(IntAt(*reg.Find("patient"), "ageYears"), 45);

  // A date of birth sent gives the age; an age sent beside it is not used.
  t->Exec("UPDATE patients SET age_years = NULL WHERE id = ?", {booked});
  // Born yesterday gives an age of 0, which is stored as a real age; the 70 beside it is ignored.
  // This differs from ageYears 0 in the cases above, which counts as nothing sent.
  MustRegister("Asha", "9845012345", "\"ageYears\":70,\"dateOfBirth\":\"" + Day(-1) + "\"");
  EXPECT_EQ(Record(), "other 0");

  // A sex the record could take but the table cannot is refused, and the
  // visit is not opened.
  t->Exec("UPDATE patients SET sex = '' WHERE id = ?", {booked});
  // The sex was blanked first because only a blank one would be filled from the request. With a
  // recorded sex the value sent would not be written at all, and this would not test the refusal.
  const int64_t visits = Count("visits");
  auto bad = Register("Asha", "9845012345", "\"sex\":\"unknown\"");
  EXPECT_EQ(bad.status, 400) << bad.body;
  EXPECT_EQ(ErrorOf(bad), "sex is male, female or other, or left blank");
  EXPECT_EQ(Count("visits"), visits);
  // The sex is still blank and the age still 0 from the date of birth above, so the refused
  // request changed nothing in the patient's row either.
  EXPECT_EQ(Record(), " 0");
}

// Looking up the phone and adding the patient must act as one step. Were they separate, several
// desks could each find nobody and each add a patient. Half the requests write the number with its
// country code, so the tidied number has to be what is compared.
TEST_P(FrontDeskRoutesTest, RegistrationsOfOneNewPhoneAtOnceMakeOnePatient) {
  constexpr int kAtOnce = 32;
  const auto replies =
      AtOnce(kAtOnce, [&](int i) { return Register("Asha", i % 2 ? "+91 98450 12345" : "9845012345"); });
  // Counts the replies that say a new patient was made. The one reply that made her must be the
  // only one to say so; the other 31 must report her as existing, although all were sent before
  // any was answered.
  int created = 0;
  for (const auto& r : replies) {
    ASSERT_EQ(r.status, 200) << r.body;
    if (!BoolAt(Parse(r.body), "existingPatient")) created++;
  }
  EXPECT_EQ(created, 1);
  EXPECT_EQ(Count("patients"), 1);
  // Sharing a patient does not merge the visits: each of the 32 requests opens its own.
  EXPECT_EQ(Count("visits"), kAtOnce);
  // Only the first visit pays the registration fee.
  EXPECT_EQ(t->Int("SELECT COUNT(*) FROM invoice_items WHERE rate_item_id = ?", {reg_item}), 1);
}

// New patients on different phones at once each get a patient number of
// their own, and none of the desks is turned away.
TEST_P(FrontDeskRoutesTest, NewPatientsRegisteredAtOnceTakeTheirOwnNumbers) {
  // The phones run from 9845010000 to 9845010015, all different, so no request finds another's
  // patient and all 16 compete for the next patient number.
  constexpr int kAtOnce = 16;
  const auto replies = AtOnce(
      kAtOnce, [&](int i) { return Register("Patient " + std::to_string(i), "98450" + std::to_string(10000 + i)); });
  // A set drops repeats, so two patients given the same number would leave it with fewer than 16
  // entries.
  std::set<std::string> codes;
  for (const auto& r : replies) {
    ASSERT_EQ(r.status, 200) << r.body;
    codes.insert(TextAt(*Parse(r.body).Find("patient"), "code"));
  }
  EXPECT_EQ(codes.size(), size_t{kAtOnce});
  EXPECT_EQ(Count("patients"), kAtOnce);
  EXPECT_EQ(Count("visits"), kAtOnce);
}

TEST_P(FrontDeskRoutesTest, RegistrationRefusalsWriteNothing) {
  // One registration goes first, so that a known patient can be used in the first case and the
  // counts taken next are not all zero: one patient, one visit, one bill.
  const int64_t known = IntAt(*MustRegister("Asha", "9845012345").Find("patient"), "id");
  const int64_t visits = Count("visits"), patients = Count("patients"), bills = Count("invoices");
  struct Case {
    std::string body;
    int status;
    std::string error;
  };
  const std::string tomorrow = Day(1);
  // The first case shows that a name is needed even when the patient is given by id. The unknown
  // ids come with an otherwise good new patient, so a patient added before the id was looked up
  // would show in the counts.
  const Case cases[] = {
      {"{\"patientId\":" + std::to_string(known) + ",\"name\":\"  \"}", 400, "a patient needs a name"},
      {"{\"name\":\"Bala\",\"dateOfBirth\":\"" + tomorrow + "\"}", 400,
       "a date of birth is a day in the past"},
      {"{\"name\":\"Bala\",\"dateOfBirth\":\"12-03-1990\"}", 400, "a date of birth is a day in the past"},
      {"{\"name\":\"Bala\",\"language\":\"fr\"}", 400, "the prescription cannot print in that language"},
      {"{\"name\":\"Bala\",\"referral\":{\"cameThrough\":\"doctor\",\"referrerName\":\"  \"}}", 400,
       "say which doctor, camp or listing"},
      {"{\"name\":\"Bala\",\"referral\":{\"cameThrough\":\"radio\"}}", 400,
       "came through is walked in, a doctor, a patient, a camp or online"},
      {"{\"name\":\"Bala\",\"sex\":\"unknown\"}", 400, "sex is male, female or other, or left blank"},
      {"{\"patientId\":424242,\"name\":\"Bala\"}", 404, "That record no longer exists."},
      {"{\"name\":\"Bala\",\"doctorId\":424242}", 404, "That record no longer exists."},
      {"{\"name\":\"Bala\",\"referral\":{\"cameThrough\":\"camp\",\"referrerId\":424242}}", 404,
       "That record no longer exists."},
      {"{\"name\":", 400, "That form could not be read."},
  };
  for (const Case& c : cases) {
    auto r = Post(desk, "/api/patients/register", c.body);
    EXPECT_EQ(r.status, c.status) << c.body << " " << r.body;
    const std::string want = c.error.empty() ? ErrorOf(r).substr(0, 25) : c.error;
    // Compares only as many characters as the expected text has, so an answer that begins with
    // that text and says more also passes.
    EXPECT_EQ(ErrorOf(r).substr(0, want.size()), c.error.empty() ? "registering the patient: " : c.error)
        << c.body;
  }
  EXPECT_EQ(Count("visits"), visits);
  EXPECT_EQ(Count("patients"), patients);
  EXPECT_EQ(Count("invoices"), bills);
  // Compared with 0 and not with an earlier count, because Asha was registered without a referral
  // and so no referrer existed before the cases.
  EXPECT_EQ(Count("referrers"), 0);

  // Only the front desk and the owner register.
  EXPECT_EQ(Post(doctor, "/api/patients/register", "{\"name\":\"Bala\"}").status, 403);
  // This registration does write, so it has to stay after the counts have been compared.
  EXPECT_EQ(Post(owner, "/api/patients/register", "{\"name\":\"Bala\"}").status, 200);
}

// A fee the bill cannot carry (the doctor's own fee set up as an open
// price) fails the registration: neither the patient nor a visit that could
// take its token unpaid is left behind.
TEST_P(FrontDeskRoutesTest, ARegistrationWhoseBillFailsLeavesNothing) {
  const int64_t open_fee =
      t->AddRateItem("OPC-OWN", "Dr Rao consultation", "consultation", "doctor", 0, 0, "",
                     /*open_price=*/true);
  // Pointing the doctor at the open-price item makes it the fee charged for him. It has no price
  // of its own, and registration sends none, so the bill is refused after the patient and visit
  // are already in hand.
  t->Exec("UPDATE staff SET consultation_item_id = ? WHERE id = ?", {open_fee, doctor_id});
  // The consent, date of birth and named referrer each cause a further write, so the zero counts
  // below show that all of it is undone together and not just the patient and the visit.
  auto r = Register("Bala", "9000000001",
                    "\"doctorId\":" + std::to_string(doctor_id) +
                        ",\"whatsappConsent\":true,\"dateOfBirth\":\"1990-01-01\","
                        "\"referral\":{\"cameThrough\":\"doctor\",\"referrerName\":\"Dr X\"}");
  EXPECT_EQ(r.status, 400) << r.body;
  EXPECT_EQ(ErrorOf(r), "a custom charge needs a description and a price");
  EXPECT_EQ(Count("patients"), 0);
  EXPECT_EQ(Count("visits"), 0);
  EXPECT_EQ(Count("invoices"), 0);
  EXPECT_EQ(Count("referrers"), 0);

  // For a known patient the visit is not left either.
  const int64_t known = IntAt(*MustRegister("Chitra", "9000000002").Find("patient"), "id");
  const int64_t visits = Count("visits");
  // Chitra was first registered without a doctor and so paid the default fees. This time Dr Rao's
  // unpriced fee applies and the bill fails. The language sent with it must be undone too, which
  // the last check of this test looks at.
  r = Post(desk, "/api/patients/register",
           "{\"patientId\":" + std::to_string(known) +
               ",\"name\":\"Chitra\",\"doctorId\":" + std::to_string(doctor_id) + ",\"language\":\"hi\"}");
  EXPECT_EQ(r.status, 400) << r.body;
  EXPECT_EQ(Count("visits"), visits);
  EXPECT_EQ(t->Text("SELECT language FROM patients WHERE id = ?", {known}), "");
}

TEST_P(FrontDeskRoutesTest, CasualtyGoesStraightIntoServiceAndTakesItsTokenUnpaid) {
  auto reg = MustRegister("Injured", "9000000003", "\"casualty\":true,\"reason\":\"Road accident\"");
  // No bill is made for a casualty at registration, so the invoice member is missing from the
  // reply. The exemption row checked below is what lets the visit pass the payment gate later.
  EXPECT_EQ(reg.Find("invoice"), nullptr);
  const json::Value& v = *reg.Find("visit");
  EXPECT_EQ(TextAt(v, "kind"), "casualty");
  EXPECT_EQ(TextAt(v, "status"), "in_service");
  const int64_t visit = IntAt(v, "id");
  EXPECT_EQ(t->Text("SELECT reason || '|' || note FROM gate_exemptions WHERE visit_id = ?", {visit}),
            "casualty|Emergency: treated before billing");
  // The exemption names the person whose session made the request, which is taken from the cookie,
  // as the body carries no staff id.
  EXPECT_EQ(t->Int("SELECT authorised_by FROM gate_exemptions WHERE visit_id = ?", {visit}), desk_id);

  // An unpaid bill does not hold an emergency back.
  const int64_t patient = IntAt(*reg.Find("patient"), "id");
  // A bill that is really unpaid is needed here. Without one the token would be issued to any
  // visit, and the exemption would not be tested.
  auto bill = Post(desk, "/api/billing/invoices",
                   "{\"patientId\":" + std::to_string(patient) + ",\"visitId\":" + std::to_string(visit) +
                       ",\"lines\":[{\"description\":\"Dressing\",\"unitPricePaise\":5000}]}");
  ASSERT_EQ(bill.status, 200) << bill.body;
  // The out-patient series stands at T-001 already; the emergency series is its own.
  AddVisit(patient, "op", "waiting", Day(0), std::nullopt, std::string("T-001"));
  auto r = Post(desk, "/api/visits/" + std::to_string(visit) + "/token");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(TextAt(Parse(r.body), "token"), "E-001");
  // Taking a token moves the visit from in_service to waiting, so an emergency joins the queue
  // like any other visit that has a token.
  EXPECT_EQ(t->Text("SELECT status FROM visits WHERE id = ?", {visit}), "waiting");
}

TEST_P(FrontDeskRoutesTest, TokensPerDayAndKindBehindThePaymentGate) {
  const int64_t visit1 = IntAt(*MustRegister("A", "9000000011").Find("visit"), "id");
  const int64_t visit2 = IntAt(*MustRegister("B", "9000000012").Find("visit"), "id");
  auto token = [&](int64_t visit) { return Post(desk, "/api/visits/" + std::to_string(visit) + "/token"); };

  auto r = token(visit1);
  EXPECT_EQ(r.status, 400);
  // The count is of bills and not of their lines: the registration fee and the consultation are
  // two lines on one bill.
  EXPECT_EQ(ErrorOf(r), "this visit still has 1 unpaid bill(s)");
  EXPECT_EQ(t->Text("SELECT status FROM visits WHERE id = ?", {visit1}), "registered");
  EXPECT_EQ(t->Int("SELECT COUNT(*) FROM visits WHERE token IS NOT NULL"), 0);

  // Both are paid before any token is asked for, so the numbers below follow the order of asking
  // alone.
  PayBillsOf(visit1);
  PayBillsOf(visit2);
  r = token(visit1);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(TextAt(Parse(r.body), "token"), "T-001");
  EXPECT_EQ(t->Text("SELECT status FROM visits WHERE id = ?", {visit1}), "waiting");
  EXPECT_EQ(TextAt(Parse(token(visit2).body), "token"), "T-002");
  // Asked again: the same token, nothing rewritten.
  EXPECT_EQ(TextAt(Parse(token(visit1).body), "token"), "T-001");
  // This must stay ahead of the next step, where yesterday's visit takes a T-001 of its own and
  // the count over all days would become 2.
  EXPECT_EQ(t->Int("SELECT COUNT(*) FROM visits WHERE token = 'T-001'"), 1);

  // A visit of yesterday is numbered in yesterday's series; one without any
  // bill needs no payment.
  const int64_t patient = t->AddPatient("C");
  const int64_t yesterday = AddVisit(patient, "op", "registered", Day(-1));
  EXPECT_EQ(TextAt(Parse(token(yesterday).body), "token"), "T-001");

  // A visit that has ended does not go back into the queue.
  for (const char* status : {"cancelled", "closed"}) {
    // Added without a bill, so the payment gate cannot be what refuses it; only the ended status
    // is left as the reason.
    const int64_t over = AddVisit(patient, "op", status, Day(0));
    r = token(over);
    EXPECT_EQ(r.status, 400) << status;
    EXPECT_EQ(ErrorOf(r), "a closed or cancelled visit does not go back into the queue");
    EXPECT_EQ(t->Text("SELECT status FROM visits WHERE id = ?", {over}), status);
  }

  // After T-999 and T-1000 the day's series is full.
  const std::string day = Day(-3);
  // The number is planted directly so that 998 visits need not be made first. A day used nowhere
  // else in this test keeps the full series away from the tokens above.
  AddVisit(patient, "op", "waiting", day, std::nullopt, std::string("T-999"));
  const int64_t thousandth = AddVisit(patient, "op", "registered", day);
  // The next number follows the highest token of the day and not the count of its visits, which is
  // only two here. The width grows from three digits to four.
  EXPECT_EQ(TextAt(Parse(token(thousandth).body), "token"), "T-1000");
  const int64_t beyond = AddVisit(patient, "op", "registered", day);
  r = token(beyond);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(ErrorOf(r).rfind("issuing the token: ", 0), 0u) << r.body;
  // Joins token and status in one text: plain \"registered\" means that no token was stored and
  // that the status did not move on to waiting.
  EXPECT_TRUE(t->Text("SELECT COALESCE(token, '') || status FROM visits WHERE id = ?", {beyond}) ==
              "registered");

  EXPECT_EQ(token(424242).status, 404);
  // An id that is not a number is refused as unreadable with 400, while a well-formed id that
  // matches no visit gets 404.
  r = Post(desk, "/api/visits/abc/token");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(ErrorOf(r), "That visit could not be identified.");
  EXPECT_EQ(Post(nurse, "/api/visits/" + std::to_string(visit1) + "/token").status, 403);
}

// Two desks asking tokens for the day's visits at the same moment, each
// visit asked twice (a double click): every call is answered, each visit
// keeps the one token both of its answers gave, and the day's numbers run
// on without a gap or a repeat.
TEST_P(FrontDeskRoutesTest, TokensAskedAtOnceAreEachIssuedOnce) {
  constexpr int kVisits = 12;
  const int64_t patient = t->AddPatient("C");
  std::vector<int64_t> visits;
  // Added directly and so without bills. The payment gate is open for all of them, and the only
  // contest is for the numbers.
  for (int i = 0; i < kVisits; i++) visits.push_back(AddVisit(patient, "op", "registered", Day(0)));
  // Requests i and i + 12 ask for the same visit, so the 24 calls cover each of the 12 visits
  // twice.
  const auto replies = AtOnce(
      2 * kVisits, [&](int i) { return Post(desk, "/api/visits/" + std::to_string(visits[i % kVisits]) + "/token"); });
  std::set<std::string> issued;
  for (int i = 0; i < 2 * kVisits; i++) {
    ASSERT_EQ(replies[i].status, 200) << replies[i].body;
    const int64_t visit = visits[i % kVisits];
    // Both answers for a visit are compared with the one stored token. If the second call had
    // replaced the first one's number, the earlier answer would no longer match.
    EXPECT_EQ(TextAt(Parse(replies[i].body), "token"),
              t->Text("SELECT token FROM visits WHERE id = ?", {visit}))
        << "visit " << visit;
    issued.insert(TextAt(Parse(replies[i].body), "token"));
  }
  std::set<std::string> want;
  // Builds T-001 to T-012; the two prefixes keep three digits for any count below 100. Comparing
  // whole sets catches a skipped number as well as one too many.
  for (int n = 1; n <= kVisits; n++) want.insert((n < 10 ? "T-00" : "T-0") + std::to_string(n));
  EXPECT_EQ(issued, want);
}

TEST_P(FrontDeskRoutesTest, FeeQuoteRules) {
  const int64_t patient = t->AddPatient("Asha");
  // Gives Dr Rao a review fee that holds for 7 days. The visits of 5 and 8 days ago below lie on
  // either side of that limit.
  t->Exec("UPDATE staff SET review_item_id = ?, review_days = 7 WHERE id = ?", {rev_item, doctor_id});
  // 0 stands for a patient not yet registered and for no doctor chosen. more is added as it
  // stands, so it must begin with an ampersand.
  auto quote = [&](int64_t p, int64_t doc, const std::string& more = "") {
    auto r = Get(desk, "/api/patients/charges?patientId=" + std::to_string(p) +
                           "&doctorId=" + std::to_string(doc) + more);
    EXPECT_EQ(r.status, 200) << r.body;
    return Parse(r.body);
  };
  // Joins the codes in the order of the reply, so the comparisons check the order of the charges
  // as well as which ones there are.
  auto codes = [](const json::Value& q) {
    std::string out;
    for (const auto& c : q.Find("charges")->items()) out += (out.empty() ? "" : ",") + TextAt(c, "code");
    return out;
  };

  // New patients pay the registration fee and a general or specialist
  // consultation; unreadable values count as 0 and anything but "true" as false.
  EXPECT_EQ(codes(quote(0, 0)), "REG,OPC-GEN");
  EXPECT_EQ(codes(quote(0, 0, "&specialist=true")), "REG,OPC-SPL");
  EXPECT_EQ(codes(quote(0, 0, "&specialist=TRUE")), "REG,OPC-GEN");
  EXPECT_EQ(codes(Parse(Get(desk, "/api/patients/charges?patientId=x&doctorId=").body)), "REG,OPC-GEN");
  // Only cancelled visits: still a first visit.
  AddVisit(patient, "op", "cancelled", Day(-2), doctor_id, std::string("T-050"));
  EXPECT_EQ(codes(quote(patient, doctor_id)), "REG,OPC-GEN");

  // Seen 5 days ago with a token: the review, with its note.
  AddVisit(patient, "op", "closed", Day(-5), doctor_id, std::string("T-001"));
  // Worked out from the clock like the visit's own day, so the note and the date match on whatever
  // day the test runs. The month names are indexed from 0, hence the month less one.
  const Date seen = timeutil::LocalDate(Clock::System().Now()).Add(0, 0, -5);
  auto q = quote(patient, doctor_id);
  EXPECT_EQ(codes(q), "OPC-REV");
  EXPECT_EQ(TextAt(q.Find("charges")->items()[0], "note"),
            "Review — seen " + std::to_string(seen.day) + " " + timeutil::kMonthShort[seen.month - 1]);
  EXPECT_EQ(IntAt(q.Find("charges")->items()[0], "amountPaise"), 15000);
  EXPECT_TRUE(BoolAt(q, "reviewOffered"));
  EXPECT_EQ(TextAt(q, "lastSeen"), seen.String());
  // A new consultation asked for: review still offered, the consultation charged without a note.
  q = quote(patient, doctor_id, "&newConsultation=true");
  // No registration fee appears although a new consultation is asked for: the closed visit already
  // makes this a returning patient.
  EXPECT_EQ(codes(q), "OPC-GEN");
  EXPECT_EQ(q.Find("charges")->items()[0].Find("note"), nullptr);
  EXPECT_TRUE(BoolAt(q, "reviewOffered"));
  EXPECT_EQ(TextAt(q, "lastSeen"), seen.String());
  // With the doctor's own fee.
  const int64_t own = t->AddRateItem("OPC-RAO", "Dr Rao consultation", "consultation", "doctor", 60000);
  t->Exec("UPDATE staff SET consultation_item_id = ? WHERE id = ?", {own, doctor_id});
  q = quote(patient, doctor_id, "&newConsultation=true");
  EXPECT_EQ(codes(q), "OPC-RAO");
  EXPECT_TRUE(BoolAt(q, "ownFee"));
  // The review item retired: no review, the own fee applies.
  t->Exec("UPDATE rate_items SET active = 0 WHERE id = ?", {rev_item});
  // The visit of 5 days ago is still within the 7 days, but with the review item switched off
  // there is nothing to offer. The last-seen date then leaves the reply together with the offer.
  q = quote(patient, doctor_id);
  EXPECT_EQ(codes(q), "OPC-RAO");
  EXPECT_FALSE(BoolAt(q, "reviewOffered"));
  EXPECT_EQ(q.Find("lastSeen"), nullptr);
  // Switched on again so that the next step is affected by the retired own fee alone.
  t->Exec("UPDATE rate_items SET active = 1 WHERE id = ?", {rev_item});
  // The own fee retired: ownFee false, the specialist consultation for a specialist.
  t->Exec("UPDATE rate_items SET active = 0 WHERE id = ?", {own});
  q = quote(patient, doctor_id, "&newConsultation=true&specialist=true");
  EXPECT_EQ(codes(q), "OPC-SPL");
  EXPECT_FALSE(BoolAt(q, "ownFee"));

  // Seen 8 days ago, or 5 days ago without a token: no review.
  const int64_t other = t->AddPatient("Bala");
  AddVisit(other, "op", "closed", Day(-8), doctor_id, std::string("T-001"));
  // The two tokenless visits are recent enough for a review but do not count as having been seen.
  // The one of 8 days ago has a token and is too old for a review, yet it is why no registration
  // fee is due.
  AddVisit(other, "op", "cancelled", Day(-5), doctor_id);
  AddVisit(other, "op", "registered", Day(-4), doctor_id);
  q = quote(other, doctor_id);
  EXPECT_EQ(codes(q), "OPC-GEN");
  EXPECT_FALSE(BoolAt(q, "reviewOffered"));
  EXPECT_EQ(q.Find("lastSeen"), nullptr);
  // A doctor that does not exist has no fees of their own.
  EXPECT_EQ(codes(quote(other, 424242)), "OPC-GEN");

  // Nothing active: an empty list, and a registration without a bill.
  t->Exec("UPDATE rate_items SET active = 0");
  q = quote(0, 0);
  ASSERT_NE(q.Find("charges"), nullptr);
  EXPECT_TRUE(q.Find("charges")->is_array());
  EXPECT_TRUE(q.Find("charges")->items().empty());
  auto reg = MustRegister("Chitra", "9000000021");
  EXPECT_EQ(reg.Find("invoice"), nullptr);
  // With no bill there is nothing to pay, so the gate lets the visit through at once. It takes
  // T-001 because the other visits of this test all lie on earlier days.
  EXPECT_EQ(
      TextAt(
          Parse(Post(desk, "/api/visits/" + std::to_string(IntAt(*reg.Find("visit"), "id")) + "/token").body),
          "token"),
      "T-001");
}

TEST_P(FrontDeskRoutesTest, TodaysQueuesAndPendingBillsByRole) {
  // Anil is the only one sent with age and sex and later gets the vitals, so his row checks the
  // filled-in columns and Bina's the blank ones.
  auto a = MustRegister("Anil", "9000000031",
                        "\"doctorId\":" + std::to_string(doctor_id) +
                            ",\"ageYears\":40,"
                            "\"sex\":\"male\"");
  auto b = MustRegister("Bina", "9000000032", "\"doctorId\":" + std::to_string(other_doctor_id));
  auto c = MustRegister("Chand", "9000000033", "\"casualty\":true,\"doctorId\":" + std::to_string(doctor_id));
  const int64_t va = IntAt(*a.Find("visit"), "id"), vb = IntAt(*b.Find("visit"), "id"),
                vc = IntAt(*c.Find("visit"), "id");
  const int64_t closed = AddVisit(IntAt(*b.Find("patient"), "id"), "op", "closed", Day(0), doctor_id);
  // Yesterday's visit that never got its token is not queued today.
  AddVisit(IntAt(*b.Find("patient"), "id"), "op", "registered", Day(-1), doctor_id);
  t->Exec("INSERT INTO vitals (visit_id, pulse) VALUES (?, 80)", {va});

  auto ids = [](const json::Value& list) {
    std::vector<int64_t> out;
    for (const auto& row : list.items()) out.push_back(IntAt(row, "visitId"));
    return out;
  };
  auto r = Get(desk, "/api/queue/today");
  ASSERT_EQ(r.status, 200) << r.body;
  auto queue = *Parse(r.body).Find("queue");
  // The casualty comes first although it was registered last; the two others keep the order in
  // which they arrived.
  EXPECT_EQ(ids(queue), (std::vector<int64_t>{vc, va, vb}));
  // Refers into queue, which is assigned anew further down, so row must not be used after that.
  const json::Value& row = queue.items()[1];
  EXPECT_EQ(TextAt(row, "patientName"), "Anil");
  EXPECT_EQ(TextAt(row, "ageSex"), "40 male");
  EXPECT_EQ(TextAt(row, "doctor"), "Dr Rao");
  EXPECT_EQ(IntAt(row, "duePaise"), 40000);
  EXPECT_TRUE(BoolAt(row, "hasVitals"));
  EXPECT_EQ(TextAt(queue.items()[2], "ageSex"), "");
  EXPECT_EQ(queue.items()[0].Find("token"), nullptr);

  // A doctor sees only their own; the closed visit is left out for everyone.
  queue = *Parse(Get(doctor, "/api/queue/today").body).Find("queue");
  // Dr Rao's own closed visit and yesterday's are missing here too, which shows that the role
  // filter comes on top of the general rules and does not replace them.
  EXPECT_EQ(ids(queue), (std::vector<int64_t>{vc, va}));
  queue = *Parse(Get(other_doctor, "/api/queue/today").body).Find("queue");
  EXPECT_EQ(ids(queue), (std::vector<int64_t>{vb}));
  EXPECT_EQ(Get(nurse, "/api/queue/today").status, 200);
  (void)closed;

  // The reception till's unpaid bills, longest waiting first; the pharmacy's apart.
  r = Get(desk, "/api/billing/pending");
  ASSERT_EQ(r.status, 200) << r.body;
  auto pending = *Parse(r.body).Find("pending");
  // Two and not three, because the casualty was registered without a bill.
  ASSERT_EQ(pending.items().size(), 2u);
  EXPECT_EQ(TextAt(pending.items()[0], "patientName"), "Anil");
  // The lines in whatever order the database gives them.
  const std::string items = TextAt(pending.items()[0], "items");
  EXPECT_TRUE(items == "Registration fee, OP consultation — General" ||
              items == "OP consultation — General, Registration fee")
      << items;
  EXPECT_EQ(IntAt(pending.items()[0], "totalPaise"), 40000);
  EXPECT_EQ(TextAt(pending.items()[0], "till"), "reception");
  EXPECT_EQ(TextAt(pending.items()[1], "patientName"), "Bina");
  const int64_t med = t->AddMedicine("Paracetamol", 2000, 0);
  // This bill names a patient but no visit, so its row in the pharmacy's list has no token to
  // show.
  ASSERT_EQ(Post(desk, "/api/billing/invoices",
                 "{\"patientId\":" + std::to_string(IntAt(*a.Find("patient"), "id")) +
                     ",\"till\":\"pharmacy\",\"lines\":[{\"medicineId\":" + std::to_string(med) + "}]}")
                .status,
            200);
  pending = *Parse(Get(desk, "/api/billing/pending?till=pharmacy").body).Find("pending");
  ASSERT_EQ(pending.items().size(), 1u);
  EXPECT_EQ(TextAt(pending.items()[0], "items"), "Paracetamol");
  EXPECT_EQ(pending.items()[0].Find("token"), nullptr);
  // The till name is matched exactly. With a capital it is not recognised and the answer is the
  // reception's list: 2 bills, not the pharmacy's 1 nor all 3.
  EXPECT_EQ(Parse(Get(desk, "/api/billing/pending?till=Pharmacy").body).Find("pending")->items().size(), 2u);

  // Paid and tokened: the token shows; the due amount goes.
  PayBillsOf(va);
  ASSERT_EQ(Post(desk, "/api/visits/" + std::to_string(va) + "/token").status, 200);
  queue = *Parse(Get(doctor, "/api/queue/today").body).Find("queue");
  // The casualty still stands first, so Anil remains at index 1 after taking his token.
  EXPECT_EQ(TextAt(queue.items()[1], "token"), "T-001");
  EXPECT_EQ(IntAt(queue.items()[1], "duePaise"), 0);
  EXPECT_EQ(Get(doctor, "/api/billing/pending").status, 403);
}

TEST_P(FrontDeskRoutesTest, ReferrersAreSharedAndSearchable) {
  auto ref = [](const std::string& name, const std::string& place) {
    return "\"referral\":{\"cameThrough\":\"doctor\",\"referrerName\":" + Q(name) +
           ",\"referrerPlace\":" + Q(place) + "}";
  };
  MustRegister("A", "9000000041", ref("Dr  Meena   Pillai ", " Kochi"));
  MustRegister("B", "9000000042", ref("dr meena pillai", "KOCHI"));
  MustRegister("C", "9000000043", ref("Dr Meena Pillai", "Thrissur"));
  // Name and place are compared without regard to case or extra spaces, so the first two entries
  // are one referrer. The same name in another town is a different one, which makes two from three
  // registrations.
  EXPECT_EQ(Count("referrers"), 2);
  // The stored spelling is that of the first registration with its spaces tidied; the lower-case
  // name and the capitals sent later do not change it.
  EXPECT_EQ(t->Text("SELECT name || '|' || place FROM referrers ORDER BY id LIMIT 1"),
            "Dr Meena Pillai|Kochi");
  const int64_t kochi = t->Int("SELECT MIN(id) FROM referrers");
  auto d =
      MustRegister("D", "9000000044",
                   "\"referral\":{\"cameThrough\":\"doctor\",\"referrerId\":" + std::to_string(kochi) + "}");
  EXPECT_EQ(t->Int("SELECT referrer_id FROM patients WHERE id = ?", {IntAt(*d.Find("patient"), "id")}),
            kochi);
  // Walk-ins get no referrer even when one is sent.
  auto w =
      MustRegister("E", "9000000045",
                   "\"referral\":{\"cameThrough\":\"walk_in\",\"referrerId\":" + std::to_string(kochi) + "}");
  EXPECT_EQ(t->Int("SELECT COUNT(*) FROM patients WHERE id = ? AND referrer_id IS NULL",
                   {IntAt(*w.Find("patient"), "id")}),
            1);

  // Two more than a search returns. The names start at 100 so that they all have the same length
  // and sort by number.
  for (int i = 0; i < 22; ++i)
    t->Exec("INSERT INTO referrers (kind, name) VALUES ('camp', ?)", {"Camp " + std::to_string(100 + i)});
  // Gives each match as name@place, so the two entries with the same name can be told apart; an
  // empty place leaves the @ at the end.
  auto search = [&](const std::string& query) {
    auto r = Get(desk, "/api/referrers?" + query);
    EXPECT_EQ(r.status, 200) << r.body;
    std::vector<std::string> names;
    const json::Value found = Parse(r.body);
    for (const auto& x : found.Find("referrers")->items())
      names.push_back(TextAt(x, "name") + "@" + TextAt(x, "place"));
    return names;
  };
  // The letters stand in the middle of Meena and in the other case, so a search matches anywhere
  // in the name and ignores case. The next one finds its match through the place instead.
  EXPECT_EQ(search("kind=doctor&q=EEN"),
            (std::vector<std::string>{"Dr Meena Pillai@Kochi", "Dr Meena Pillai@Thrissur"}));
  EXPECT_EQ(search("kind=doctor&q=thr"), (std::vector<std::string>{"Dr Meena Pillai@Thrissur"}));
  auto camps = search("kind=camp&q=");
  ASSERT_EQ(camps.size(), 20u);
  EXPECT_EQ(camps.front(), "Camp 100@");
  EXPECT_EQ(search("kind=walk_in&q=a").size(), 0u);
  auto r = Get(desk, "/api/referrers?kind=nurse");
  // Looks at the raw text, so a kind that does not exist must give an empty list and not null or a
  // missing member.
  EXPECT_EQ(r.body.find("\"referrers\":[]") != std::string::npos, true) << r.body;
}

TEST_P(FrontDeskRoutesTest, ReferralReportOverAPeriod) {
  // Sources: one referrer with 5 new patients, walk-ins 2, never asked 2 (the
  // two with 2 in the order their first patients came).
  t->Exec("INSERT INTO referrers (kind, name, place) VALUES ('doctor', 'Dr Meena', 'Kochi')");
  const int64_t meena = t->Int("SELECT MAX(id) FROM referrers");
  auto patient = [&](const std::string& way, std::optional<int64_t> referrer) {
    int64_t id = t->AddPatient("P");
    t->Exec("UPDATE patients SET came_through = ?, referrer_id = ? WHERE id = ?", {way, referrer, id});
    return id;
  };
  const std::string first = "2026-03-01";
  // Patients in the order they were made: 0 and 7 walked in, 1 and 8 were never asked, 2 to 6 came
  // from Dr Meena. The indexes used below rely on this.
  std::vector<int64_t> order;
  order.push_back(patient("walk_in", std::nullopt));
  order.push_back(patient("", std::nullopt));
  for (int i = 0; i < 5; ++i) order.push_back(patient("doctor", meena));
  order.push_back(patient("walk_in", std::nullopt));
  order.push_back(patient("", std::nullopt));
  for (int64_t id : order) AddVisit(id, "op", "closed", first);
  // Back on 30 May (90 days) counts; on 31 May does not.
  AddVisit(order[2], "op", "closed", "2026-05-30");
  // From 1 March, 30 days lead to 31 March, 60 to 30 April and 90 to 30 May, so this visit falls
  // on day 91.
  AddVisit(order[3], "op", "closed", "2026-05-31");
  AddVisit(order[4], "op", "cancelled", "2026-03-02");
  // A patient whose first visit was cancelled counts from the first real one.
  const int64_t late = patient("walk_in", std::nullopt);
  AddVisit(late, "op", "cancelled", "2026-02-20");
  AddVisit(late, "op", "closed", "2026-03-03");
  // Not new in March.
  const int64_t old = patient("walk_in", std::nullopt);
  AddVisit(old, "op", "closed", "2026-02-01");
  // The visit on 5 March lies in the period, but the first one on 1 February makes this patient
  // not new, so the walk-ins stay at 3.
  AddVisit(old, "op", "closed", "2026-03-05");

  // Referrals within the clinic during the period.
  t->Exec("UPDATE staff SET speciality = 'Cardiology' WHERE id = ?", {other_doctor_id});
  const int64_t visit = t->Int("SELECT MIN(id) FROM visits");
  // The first two fall in March and the third in April, so the report must count 2. The
  // consultation added after them refers to nobody and must not count either.
  for (const char* at : {"2026-03-04 10:00:00", "2026-03-10 10:00:00", "2026-04-10 10:00:00"}) {
    t->Exec("INSERT INTO consultations (visit_id, doctor_id, refer_to, created_at) VALUES (?, ?, ?, ?)",
            {visit, doctor_id, other_doctor_id, std::string(at)});
  }
  t->Exec("INSERT INTO consultations (visit_id, doctor_id, created_at) VALUES (?, ?, '2026-03-04 10:00:00')",
          {visit, doctor_id});

  auto r = Get(owner, "/api/reports/referrals?period=custom&from=2026-03-01&to=2026-03-31");
  ASSERT_EQ(r.status, 200) << r.body;
  auto report = Parse(r.body);
  EXPECT_EQ(TextAt(*report.Find("period"), "label"), "1 Mar to 31 Mar 2026");
  EXPECT_EQ(TextAt(*report.Find("period"), "from"), "2026-03-01T00:00:00+05:30");
  // 5 from Dr Meena, 3 walk-ins including the late one, and 2 never asked.
  EXPECT_EQ(IntAt(report, "new"), 10);
  const auto& sources = report.Find("sources")->items();
  ASSERT_EQ(sources.size(), 3u);
  EXPECT_EQ(TextAt(sources[0], "label"), "Dr Meena");
  EXPECT_EQ(TextAt(sources[0], "kind"), "doctor");
  EXPECT_EQ(TextAt(sources[0], "place"), "Kochi");
  EXPECT_EQ(IntAt(sources[0], "new"), 5);
  // Five first visits plus those of 30 and 31 May. The cancelled one is left out, but visits after
  // the period's end and beyond the 90 days do count here; only cameBack has that limit.
  EXPECT_EQ(IntAt(sources[0], "visits"), 7);
  EXPECT_EQ(IntAt(sources[0], "cameBack"), 1);
  EXPECT_EQ(TextAt(sources[1], "label"), "Walked in / own choice");
  EXPECT_EQ(IntAt(sources[1], "new"), 3);
  EXPECT_EQ(TextAt(sources[2], "label"), "Not asked");
  EXPECT_EQ(TextAt(sources[2], "kind"), "");
  EXPECT_EQ(sources[2].Find("place"), nullptr);
  EXPECT_EQ(IntAt(sources[2], "new"), 2);
  const auto& internal = report.Find("internal")->items();
  ASSERT_EQ(internal.size(), 1u);
  EXPECT_EQ(TextAt(internal[0], "from"), "Dr Rao");
  EXPECT_EQ(TextAt(internal[0], "to"), "Dr Iyer · Cardiology");
  EXPECT_EQ(IntAt(internal[0], "count"), 2);

  // Two sources of 2 keep the order in which their first patients came
  // (walk-ins before the never asked, whatever their names).
  t->Exec("UPDATE visits SET token_date = '2026-04-02' WHERE patient_id = ?", {late});
  // The late patient's visits have all been moved to April, which takes the walk-ins from 3 to 2
  // and makes the tie. sources pointed into the old report, so the list is looked up afresh.
  report = Parse(Get(owner, "/api/reports/referrals?period=custom&from=2026-03-01&to=2026-03-31").body);
  EXPECT_EQ(TextAt(report.Find("sources")->items()[1], "label"), "Walked in / own choice");
  EXPECT_EQ(TextAt(report.Find("sources")->items()[2], "label"), "Not asked");

  // The default period is the last 30 days; nothing then is an empty report.
  report = Parse(Get(owner, "/api/reports/referrals").body);
  EXPECT_EQ(TextAt(*report.Find("period"), "name"), "30days");
  EXPECT_EQ(TextAt(*report.Find("period"), "label"), "Last 30 days");
  // The default period moves with the clock while the visits above have fixed dates, so these
  // check that both members are lists and not how long they are.
  EXPECT_TRUE(report.Find("sources")->is_array());
  EXPECT_TRUE(report.Find("internal")->is_array());
  EXPECT_EQ(Get(desk, "/api/reports/referrals").status, 403);
}

TEST_P(FrontDeskRoutesTest, MessageSettingsKeepTheTokenSealed) {
  // Asked before anything was saved, so these are the built-in defaults: sending by link, in
  // English, with the report message off and the follow-up on.
  auto r = Get(owner, "/api/messages/settings");
  ASSERT_EQ(r.status, 200) << r.body;
  auto got = Parse(r.body);
  const json::Value& s = *got.Find("settings");
  EXPECT_EQ(TextAt(s, "mode"), "link");
  EXPECT_EQ(TextAt(s, "language"), "en");
  EXPECT_FALSE(BoolAt(s, "hasToken"));
  EXPECT_EQ(s.Find("token"), nullptr);
  EXPECT_FALSE(BoolAt(*s.Find("report"), "on"));
  EXPECT_TRUE(BoolAt(*s.Find("followUp"), "on"));
  EXPECT_EQ(TextAt(*s.Find("notice"), "template"), "appointment_change");
  EXPECT_EQ(
      TextAt(*got.Find("templates"), "appointment"),
      "Hello {{1}}, this is {{2}}. Your appointment with {{3}} is on {{4}} at {{5}}. Reply or call {{6}} to "
      "change it.");
  EXPECT_NE(got.Find("templates")->Find("follow_up"), nullptr);

  // Every body carries a padded phone number id and template name and a blank language, so each
  // accepted save also tests the tidying. Several kinds of message are not sent at all.
  auto body = [](const std::string& mode, const std::string& token, const std::string& wording) {
    return "{\"mode\":" + Q(mode) + ",\"phoneNumberId\":\" 1234 \",\"token\":" + Q(token) +
           ",\"language\":\" \",\"appointment\":{\"on\":true,\"wording\":" + Q(wording) +
           ",\"template\":\" appt \"},\"report\":{\"on\":false,\"wording\":\"Your {test} report\"}}";
  };
  struct Refusal {
    std::string body;
    std::string error;
  };
  // An empty error marks the case that is accepted. Blanks are matched by exact case, so {Patient}
  // is unknown though {patient} is known, and the first unknown one is named. Braces that are
  // empty or hold spaces are plain text.
  const Refusal refusals[] = {
      {body("sms", "", "Hi"), "messages go by link or automatically"},
      {body("cloud", "  ", "Hi"),
       "automatic sending needs the WhatsApp Business phone number ID and its access token"},
      {body("link", "", "Hi {Patient} and {name}"),
       "the wording uses a blank the app does not know: {Patient}"},
      {body("link", "", "Hi {patient}, {test} { spaced } {}"), ""},
  };
  for (const auto& c : refusals) {
    r = Post(owner, "/api/messages/settings", c.body);
    if (c.error.empty()) {
      EXPECT_EQ(r.status, 200) << r.body;
    } else {
      EXPECT_EQ(r.status, 400) << c.body;
      EXPECT_EQ(ErrorOf(r), c.error);
    }
  }
  EXPECT_EQ(Post(owner, "/api/messages/settings", "[").status, 400);
  EXPECT_EQ(ErrorOf(Post(owner, "/api/messages/settings", "[")), "Those settings could not be read.");

  // Cloud with a token: kept sealed, never answered, kept when the token is blank.
  const std::string secret = "EAAG-very-secret-token";
  r = Post(owner, "/api/messages/settings", body("cloud", "  " + secret + " ", "Hi {patient}"));
  ASSERT_EQ(r.status, 200) << r.body;
  // Read straight from the table, since the routes do not show the token and could not prove how
  // it is kept.
  const std::string stored = t->Text("SELECT value FROM settings WHERE key = 'messages.token'");
  EXPECT_EQ(stored.find(secret), std::string::npos);
  EXPECT_EQ(stored.rfind("sealed:v1:", 0), 0u);
  struct stat st {};
  ASSERT_EQ(::stat(KeyPath().c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions, which must be read and write for
  // the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  r = Get(owner, "/api/messages/settings");
  // Searches the whole reply, so the token may not appear under any name, not only not as
  // \"token\".
  EXPECT_EQ(r.body.find(secret), std::string::npos);
  got = Parse(r.body);
  EXPECT_TRUE(BoolAt(*got.Find("settings"), "hasToken"));
  EXPECT_EQ(got.Find("settings")->Find("token"), nullptr);
  EXPECT_EQ(TextAt(*got.Find("settings"), "phoneNumberId"), "1234");
  EXPECT_EQ(TextAt(*got.Find("settings"), "language"), "en");
  EXPECT_EQ(TextAt(*got.Find("settings")->Find("appointment"), "template"), "appt");
  EXPECT_EQ(t->Text("SELECT value FROM settings WHERE key = 'messages.report.on'"), "0");
  r = Post(owner, "/api/messages/settings", body("link", "", "Hi"));
  ASSERT_EQ(r.status, 200);
  // A save writes every setting, also those for the kinds of message the body left out. After
  // several saves there is still one row for each, because later saves replace the earlier values.
  EXPECT_EQ(t->Int("SELECT COUNT(*) FROM settings WHERE key LIKE 'messages.%'"), 20);
  // A second service with a new SecretBox on the same file, so the token is opened with the key
  // from disk. It must come back trimmed, and must have outlived the save in link mode with a
  // blank token.
  auto settings =
      service::Messages(t->db, nullptr, Logger::Discard(), std::make_shared<service::SecretBox>(KeyPath()))
          .Settings(t->ctx);
  ASSERT_TRUE(settings.ok());
  EXPECT_EQ(settings->token, secret);

  // A token stored in plain text before sealing began is read, and sealed at the next save.
  t->Exec("UPDATE settings SET value = 'plain-old-token' WHERE key = 'messages.token'");
  t->Exec("UPDATE settings SET value = 'yes' WHERE key = 'messages.vaccine.on'");
  got = Parse(Get(owner, "/api/messages/settings").body);
  EXPECT_TRUE(BoolAt(*got.Find("settings"), "hasToken"));
  // The stored \"yes\" is not read as on. Settings that are off are stored as \"0\", as checked
  // above.
  EXPECT_FALSE(BoolAt(*got.Find("settings")->Find("vaccine"), "on"));
  ASSERT_EQ(Post(owner, "/api/messages/settings", body("cloud", "", "Hi")).status, 200);
  EXPECT_EQ(t->Text("SELECT value FROM settings WHERE key = 'messages.token'").rfind("sealed:v1:", 0), 0u);

  EXPECT_EQ(Get(desk, "/api/messages/settings").status, 403);
  EXPECT_EQ(Post(desk, "/api/messages/settings", body("link", "", "Hi")).status, 403);
}

// A stored token that this computer's key cannot open is not "no token":
// the settings say so, and entering it again puts things right.
TEST_P(FrontDeskRoutesTest, MessageSettingsSayWhenTheStoredTokenCannotBeRead) {
  const std::string cloud = R"({"mode":"cloud","phoneNumberId":"1234","token":"EAAG-very-secret-token"})";
  ASSERT_EQ(Post(owner, "/api/messages/settings", cloud).status, 200);
  // Returns a copy on purpose: the parsed reply is a temporary that is gone once the lambda
  // returns, so a reference into it would dangle.
  auto settings = [&] { return *Parse(Get(owner, "/api/messages/settings").body).Find("settings"); };
  EXPECT_TRUE(BoolAt(settings(), "hasToken"));
  EXPECT_EQ(settings().Find("tokenProblem"), nullptr);

  // Another computer's key in place of the one the token was sealed with.
  std::ofstream(KeyPath(), std::ios::binary | std::ios::trunc) << std::string(32, 'k');
  // The running server answers according to the new key without a restart, so the key file is read
  // again and not remembered from the first save.
  json::Value s = settings();
  EXPECT_EQ(TextAt(s, "mode"), "cloud");
  EXPECT_FALSE(BoolAt(s, "hasToken"));
  EXPECT_EQ(
      TextAt(s, "tokenProblem"),
      "The saved WhatsApp access token cannot be read on this computer; enter it again to send messages "
      "automatically.");
  // No key at all reads the same.
  std::filesystem::remove(KeyPath());
  EXPECT_EQ(TextAt(settings(), "tokenProblem"), TextAt(s, "tokenProblem"));

  // A blank token normally means keeping the stored one. One that cannot be opened counts as
  // missing here, so automatic sending is refused until it is typed again.
  auto kept = Post(owner, "/api/messages/settings", R"({"mode":"cloud","phoneNumberId":"1234"})");
  EXPECT_EQ(kept.status, 400);
  EXPECT_EQ(ErrorOf(kept),
            "automatic sending needs the WhatsApp Business phone number ID and its access token");
  // The key file was removed above, yet this save succeeds and the token can be read afterwards,
  // so saving makes a new key where there is none.
  ASSERT_EQ(Post(owner, "/api/messages/settings", cloud).status, 200);
  s = settings();
  EXPECT_TRUE(BoolAt(s, "hasToken"));
  EXPECT_EQ(s.Find("tokenProblem"), nullptr);
}

TEST_P(FrontDeskRoutesTest, ConsentIsRecordedOnceAndCanBeWithdrawn) {
  const int64_t patient = t->AddPatient("Asha");
  const std::string path = "/api/patients/" + std::to_string(patient) + "/whatsapp-consent";
  auto r = Post(desk, path, "{\"agree\":true}");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_TRUE(BoolAt(Parse(r.body), "ok"));
  // An old time is planted because two agreements within the same second could store the same
  // value, and an overwritten time would then go unnoticed.
  t->Exec("UPDATE patients SET whatsapp_consent_at = '2026-01-02 03:04:05' WHERE id = ?", {patient});
  ASSERT_EQ(Post(desk, path, "{\"agree\":true}").status, 200);
  EXPECT_EQ(t->Int("SELECT COUNT(*) FROM patients WHERE whatsapp_consent_at = '2026-01-02 03:04:05'"), 1);
  // Registration with consent keeps the first time too.
  MustRegister("Asha", "", "\"patientId\":" + std::to_string(patient) + ",\"whatsappConsent\":true");
  // The planted time must still be there after a registration by id with consent, so both ways of
  // agreeing leave an earlier agreement as it was.
  EXPECT_EQ(t->Int("SELECT COUNT(*) FROM patients WHERE whatsapp_consent_at = '2026-01-02 03:04:05'"), 1);
  // Registering without consent withdraws nothing; the route does.
  MustRegister("Asha", "", "\"patientId\":" + std::to_string(patient));
  EXPECT_EQ(t->Int("SELECT COUNT(*) FROM patients WHERE whatsapp_consent_at IS NOT NULL"), 1);
  // Withdrawing clears the time to NULL; having no time is what stands for no consent.
  ASSERT_EQ(Post(desk, path, "{\"agree\":false}").status, 200);
  EXPECT_EQ(t->Int("SELECT COUNT(*) FROM patients WHERE whatsapp_consent_at IS NOT NULL"), 0);

  r = Post(desk, "/api/patients/424242/whatsapp-consent", "{\"agree\":true}");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(ErrorOf(r), "That record no longer exists.");
  r = Post(desk, "/api/patients/x/whatsapp-consent", "{\"agree\":true}");
  EXPECT_EQ(ErrorOf(r), "That patient could not be identified.");
  // The answer has to be a JSON true or false. A text such as \"yes\" is refused and not taken as
  // agreement.
  r = Post(desk, path, "{\"agree\":\"yes\"}");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(ErrorOf(r), "That answer could not be read.");
}

// Hosted edition: ids of another clinic's rows are not stored through this
// clinic's requests.
TEST_P(FrontDeskRoutesTest, AnotherClinicsRowsAreNotReached) {
  // The SQLite edition keeps a single clinic, so there are no foreign rows to try there.
  if (GetParam() != Engine::kPostgres) GTEST_SKIP() << "hosted edition only";
  auto foreign = t->AddForeignClinic();
  // Guesses that the foreign clinic's id follows the test clinic's. The read that comes next
  // proves it: under this binding the foreign patient must be visible, or the test stops before it
  // checks anything against the wrong clinic.
  auto bound = t->db->Bind(Ctx(), t->clinic_id + 1);
  ASSERT_TRUE(bound.ok());
  auto seen = t->db->QueryRow(bound->ctx, "SELECT id FROM patients WHERE id = ?", {foreign.patient});
  ASSERT_TRUE(seen.ok()) << "the other clinic is not the next one";
  auto other_doctor_row =
      t->db->InsertID(bound->ctx, "INSERT INTO staff (name, role, pin_hash) VALUES ('Dr Far', 'doctor', '')");
  auto other_referrer =
      t->db->InsertID(bound->ctx, "INSERT INTO referrers (kind, name) VALUES ('doctor', 'Dr Away')");
  // The rows of the other clinic are in place, so its binding is given up before the requests
  // start, which run under the desk's own clinic.
  bound->release();
  ASSERT_TRUE(other_doctor_row.ok() && other_referrer.ok());

  for (const std::string& body : {
           "{\"name\":\"X\",\"patientId\":" + std::to_string(foreign.patient) + "}",
           "{\"name\":\"X\",\"doctorId\":" + std::to_string(*other_doctor_row) + "}",
           "{\"name\":\"X\",\"referral\":{\"cameThrough\":\"doctor\",\"referrerId\":" +
               std::to_string(*other_referrer) + "}}",
       }) {
    // The answer is the same 404 as for an id that never existed, so a desk cannot learn from it
    // that another clinic has such a row.
    EXPECT_EQ(Post(desk, "/api/patients/register", body).status, 404) << body;
  }
  // Two of the bodies name a new patient X beside the foreign id, so 0 shows that the patient is
  // not kept when the doctor or referrer is not found.
  EXPECT_EQ(Count("patients"), 0);
  EXPECT_EQ(Post(desk, "/api/visits/" + std::to_string(foreign.visit) + "/token").status, 404);
  EXPECT_EQ(
      Post(desk, "/api/patients/" + std::to_string(foreign.patient) + "/whatsapp-consent", "{\"agree\":true}")
          .status,
      404);
}

// Runs the whole suite on both engines and puts the engine's name into each test's name. Without a
// configured PostgreSQL its half is skipped in SetUp and not failed.
INSTANTIATE_TEST_SUITE_P(Engines, FrontDeskRoutesTest, ::testing::Values(Engine::kSQLite, Engine::kPostgres),
                         [](const auto& info) { return servicetest::EngineName(info.param); });

}  // namespace
}  // namespace corv::http
