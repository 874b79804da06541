// Home collections through the real router on 127.0.0.1, on a SQLite file
// and on PostgreSQL (hosted edition): booking with its bill, the day's
// list, drawing at home before payment and receipt after it, and
// cancelling with the orders, bill and visit.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "base/timeutil.h"
#include "lab_route_fixture.h"

namespace corv::labtest {
namespace {

using routetest::ErrorOf;
using routetest::IntAt;
using routetest::Parse;
using routetest::Q;
using routetest::TextAt;
using servicetest::Engine;

// Exercises home collections over HTTP, checking each reply against the rows behind it. SetUp
// leaves two lab tests, a patient and today's date in shared fields; Booking turns them into a
// request body, Book posts it as the receptionist and returns the parsed collection, and Day reads
// the list as the lab. The ids in Book's reply drive what follows: Pay settles the bill, collect
// and cancel move the collection on, and direct SQL looks at the visit and orders. The last two
// tests hold a transaction open to fix the order in which rival requests finish.
class HomeRoutesTest : public LabRoutes {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(LabRoutes::SetUp());
    // A skip inside the base SetUp only returns from that function, so it has to be looked for
    // here, or the rest would go on against a fixture that was never finished.
    if (IsSkipped()) return;
    cbc = LabItem("CBC", "edta");
    lip = LabItem("LIP", "plain");
    patient = t->AddPatient("Meera");
    today = timeutil::LocalDate(Clock::System().Now()).String();
  }
  // The test ids are spliced in as raw text: "" makes an empty array and "3,4" makes two tests.
  // The note is padded with spaces so that trimming shows in the reply.
  std::string Booking(const std::string& day, const std::string& slot, const std::string& address,
                      const std::string& tests) {
    return "{\"patientId\":" + N(patient) + ",\"day\":" + Q(day) + ",\"slot\":" + Q(slot) +
           ",\"address\":" + Q(address) + ",\"note\":\" gate 2 \",\"collectorId\":" + N(lab_id) +
           ",\"tests\":[" + tests + "]}";
  }
  // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that returns
  // a value. The address is padded on purpose, and calling this twice makes two separate bookings
  // for the same patient, day and slot.
  json::Value Book() {
    auto r = Post(receptionist, "/api/home-collections",
                  Booking(today, "07:30", " 4 MG Road ", N(cbc) + "," + N(lip)));
    EXPECT_EQ(r.status, 200) << r.body;
    return Parse(r.body);
  }
  // The query is appended as it stands, so the caller supplies the "?" too. The items are returned
  // by value and outlive the parsed reply.
  std::vector<json::Value> Day(const std::string& query = "") {
    auto r = Get(lab, "/api/home-collections" + query);
    EXPECT_EQ(r.status, 200) << r.body;
    return Parse(r.body).Find("collections")->items();
  }

  int64_t cbc = 0, lip = 0, patient = 0;
  std::string today;
};

// Every case spoils one field of a booking that would otherwise go through, so a refusal can be
// put down to that field.
TEST_P(HomeRoutesTest, BookingRefusesAnythingShort) {
  // Both are real rate items, so their refusal rests on the kind of item and not on a missing row.
  const int64_t consult = t->AddRateItem("CON", "Consultation", "consultation", "doctor", 50000);
  const int64_t xray = t->AddRateItem("XR", "Chest X-ray", "procedure", "none", 50000, 0, "xray");
  const std::string yesterday = timeutil::LocalDate(Clock::System().Now()).Add(0, 0, -1).String();
  const std::string one = N(cbc);
  // "9:30" lacks its leading zero, "24:00" is past the last hour of the day, three spaces are a
  // blank address, and 2026-02-30 has the right shape but is no calendar day.
  struct Case {
    std::string day, slot, address, tests;
  } cases[] = {
      {yesterday, "07:30", "4 MG Road", one}, {today, "9:30", "4 MG Road", one},
      {today, "24:00", "4 MG Road", one},     {today, "07:30", "   ", one},
      {today, "07:30", "4 MG Road", ""},      {today, "07:30", "4 MG Road", N(consult)},
      {today, "07:30", "4 MG Road", N(xray)}, {"2026-02-30", "07:30", "4 MG Road", one},
  };
  for (const auto& c : cases) {
    auto r = Post(receptionist, "/api/home-collections", Booking(c.day, c.slot, c.address, c.tests));
    EXPECT_EQ(r.status, 400) << c.day << " " << c.slot << " " << c.tests;
    // One sentence answers every fault, so it cannot tell the cases apart; the status check above
    // prints the inputs for that.
    EXPECT_EQ(ErrorOf(r),
              "a home collection needs a day from today, a time, the address and at least one test");
  }
  // Nothing else in this test makes a visit or a bill, so a count over the whole table shows that
  // no refusal left part of a booking behind.
  EXPECT_EQ(t->Int("SELECT COUNT(*) FROM visits"), 0);
  EXPECT_EQ(t->Int("SELECT COUNT(*) FROM invoices"), 0);
  // Valid JSON, but an array where an object is needed, so it gets the reading error and not the
  // one about fields.
  EXPECT_EQ(ErrorOf(Post(receptionist, "/api/home-collections", "[]")), "That booking could not be read.");
}

TEST_P(HomeRoutesTest, BookingRaisesTheBillAndKeepsTheVisitOffTheCounter) {
  const json::Value h = Book();
  EXPECT_EQ(TextAt(h, "status"), "booked");
  // Sent as " 4 MG Road " and " gate 2 ", so both come back trimmed.
  EXPECT_EQ(TextAt(h, "address"), "4 MG Road");
  EXPECT_EQ(TextAt(h, "note"), "gate 2");
  EXPECT_EQ(TextAt(h, "collector"), "Lata");
  EXPECT_EQ(TextAt(h, "tests"), "Test CBC, Test LIP");
  // Fatal on a wrong count, since the next line indexes the second tube. The two tests need
  // different tubes, hence two entries.
  ASSERT_EQ(h.Find("tubes")->items().size(), 2u);
  EXPECT_EQ(h.Find("tubes")->items()[1].text(), "Plain · red");
  EXPECT_FALSE(h.Find("paid")->boolean());
  // Two tests at 20000 paise each. Until the bill is paid, paidMode is left out of the reply
  // altogether.
  EXPECT_EQ(IntAt(h, "duePaise"), 40000);
  EXPECT_EQ(h.Find("paidMode"), nullptr);
  EXPECT_EQ(t->Text("SELECT address FROM patients WHERE id = ?", {patient}), "4 MG Road");
  // Counted over all orders, so it has to come before the second Book, which would make it 4.
  EXPECT_EQ(t->Int("SELECT COUNT(*) FROM orders WHERE status = 'pending_payment'"), 2);

  // The day's list without a day is today's; a patient's own address stays.
  auto r = Get(lab, "/api/home-collections");
  EXPECT_EQ(TextAt(Parse(r.body), "day"), today);
  ASSERT_EQ(Day().size(), 1u);
  // The first booking wrote its address to the patient. With another address now on record, the
  // second booking must leave it alone although it carries "4 MG Road" again.
  t->Exec("UPDATE patients SET address = 'Flat 9' WHERE id = ?", {patient});
  Book();
  EXPECT_EQ(t->Text("SELECT address FROM patients WHERE id = ?", {patient}), "Flat 9");
  EXPECT_TRUE(Day("?day=2001-01-01").empty());

  // Even paid, the booked visit is the collector's, not the counter's.
  Pay(IntAt(h, "invoiceId"));
  const json::Value lists = Parse(Get(lab, "/api/lab/samples").body);
  EXPECT_TRUE(lists.Find("toCollect")->items().empty());
  // Two bookings now share the day and slot; index 0 relies on the earlier one, which is the paid
  // one, being listed first.
  EXPECT_EQ(TextAt(Day()[0], "paidMode"), "cash");
  EXPECT_EQ(IntAt(Day()[0], "duePaise"), 0);

  // Nor, paid and its day gone by, does the desk carry it as a visit whose
  // token call never came.
  const std::string yesterday = timeutil::LocalDate(Clock::System().Now()).Add(0, 0, -1).String();
  const int64_t visit = t->Int("SELECT visit_id FROM home_collections WHERE id = ?", {IntAt(h, "id")});
  // Moving the visit's token date back stands in for the day going by; the collection itself keeps
  // its day.
  t->Exec("UPDATE visits SET token_date = ? WHERE id = ?", {yesterday, visit});
  auto queue = Get(receptionist, "/api/queue/today");
  ASSERT_EQ(queue.status, 200) << queue.body;
  const json::Value desk = Parse(queue.body);
  for (const json::Value& row : desk.Find("queue")->items()) {
    EXPECT_NE(IntAt(row, "visitId"), visit) << queue.body;
  }
}

TEST_P(HomeRoutesTest, DrawnAtHomeReceivedOncePaid) {
  const json::Value h = Book();
  const std::string id = N(IntAt(h, "id"));
  // The receptionist may book and cancel but not mark as drawn. The refusal changes nothing, so
  // the lab's call right after it still finds the collection booked.
  EXPECT_EQ(Post(receptionist, "/api/home-collections/" + id + "/collect").status, 403);
  auto drawn = Post(lab, "/api/home-collections/" + id + "/collect");
  ASSERT_EQ(drawn.status, 200) << drawn.body;
  // Copied by value, because the parsed reply is a temporary that ends with this statement.
  const auto samples = Parse(drawn.body).Find("samples")->items();
  ASSERT_EQ(samples.size(), 2u);
  for (const auto& s : samples) {
    EXPECT_EQ(TextAt(s, "status"), "collected");
    EXPECT_TRUE(s.Find("home")->boolean());
    EXPECT_FALSE(s.Find("paid")->boolean());
    EXPECT_EQ(s.Find("receivedAt"), nullptr);
  }
  EXPECT_EQ(TextAt(Day()[0], "status"), "collected");
  EXPECT_EQ(ErrorOf(Post(lab, "/api/home-collections/" + id + "/collect")),
            "that sample has moved on — refresh the list");
  const json::Value lists = Parse(Get(lab, "/api/lab/samples").body);
  // Drawn samples are listed as in the lab straight away, though neither is paid for or received
  // yet.
  EXPECT_EQ(lists.Find("inLab")->items().size(), 2u);

  const std::string sample = N(IntAt(samples[0], "id"));
  // Payment is not needed to draw, only to receive. The refused call leaves the sample as
  // collected, so the same request succeeds once the bill is paid.
  EXPECT_EQ(ErrorOf(Post(lab, "/api/lab/samples/" + sample + "/receive")),
            "this sample cannot be received until its bill is settled");
  Pay(IntAt(h, "invoiceId"));
  auto received = Post(lab, "/api/lab/samples/" + sample + "/receive");
  ASSERT_EQ(received.status, 200) << received.body;
  EXPECT_EQ(TextAt(Parse(received.body), "status"), "received");
  EXPECT_TRUE(Parse(received.body).Find("paid")->boolean());
  EXPECT_EQ(ErrorOf(Post(lab, "/api/lab/samples/" + sample + "/receive")),
            "that sample has moved on — refresh the list");
}

TEST_P(HomeRoutesTest, CancellingWithdrawsTheUnpaidBooking) {
  // This paid booking stays to the end, as the one the day's list must still show after the other
  // is cancelled.
  const json::Value paid = Book();
  Pay(IntAt(paid, "invoiceId"));
  EXPECT_EQ(ErrorOf(Post(lab, "/api/home-collections/" + N(IntAt(paid, "id")) + "/cancel")),
            "this collection is paid for — refund the bill first");

  const json::Value h = Book();
  const std::string id = N(IntAt(h, "id"));
  auto r = Post(receptionist, "/api/home-collections/" + id + "/cancel");
  ASSERT_EQ(r.status, 200) << r.body;
  const int64_t visit = t->Int("SELECT visit_id FROM home_collections WHERE id = ?", {IntAt(h, "id")});
  // Limited to the visit, because the paid booking has two orders of its own. Cancelling also
  // stamps released_at, not just the status.
  EXPECT_EQ(t->Int("SELECT COUNT(*) FROM orders WHERE visit_id = ? AND status = 'cancelled' "
                   "AND released_at IS NOT NULL",
                   {visit}),
            2);
  EXPECT_EQ(t->Text("SELECT status FROM invoices WHERE id = ?", {IntAt(h, "invoiceId")}), "cancelled");
  EXPECT_EQ(t->Text("SELECT status FROM visits WHERE id = ?", {visit}), "cancelled");
  // Two were booked and one is left: a cancelled collection drops off the day's list.
  ASSERT_EQ(Day().size(), 1u);
  EXPECT_EQ(IntAt(Day()[0], "id"), IntAt(paid, "id"));
  EXPECT_EQ(ErrorOf(Post(lab, "/api/home-collections/" + id + "/cancel")),
            "that sample has moved on — refresh the list");

  // "x" fails as an id before any lookup, while 999 is a proper id with no row. The doctor's case
  // uses a collection already cancelled, so the 403 shows that the role is checked ahead of the
  // state.
  struct Case {
    std::string cookie, path;
    int status;
    std::string error;
  } refusals[] = {
      {lab, "/api/home-collections/x/cancel", 400, "That collection could not be identified."},
      {lab, "/api/home-collections/x/collect", 400, "That collection could not be identified."},
      {lab, "/api/home-collections/999/cancel", 404, "That record no longer exists."},
      {doctor, "/api/home-collections/" + id + "/cancel", 403, "Your role does not have access to this."},
  };
  for (const auto& c : refusals) {
    auto got = Post(c.cookie, c.path);
    EXPECT_EQ(got.status, c.status) << c.path;
    EXPECT_EQ(ErrorOf(got), c.error) << c.path;
  }
}

TEST_P(HomeRoutesTest, CancellingWaitsForASettlementUnderWay) {
  const json::Value h = Book();
  const int64_t bill = IntAt(h, "invoiceId");
  const int64_t visit = t->Int("SELECT visit_id FROM home_collections WHERE id = ?", {IntAt(h, "id")});

  // A settlement that has marked the bill paid and released its tests but
  // not yet committed, as the desk's payment does.
  HeldTx payer(*t, [&](store::Tx& tx) -> Error {
    const Time now = Clock::System().Now();
    // The bill's row is locked first, through the dialect because engines differ in how they lock
    // rows. The cancel then has to wait for this transaction before it can judge whether the bill
    // is paid.
    CORV_RETURN_IF_ERROR(
        tx.QueryRow(tx.dialect().LockRows("SELECT status FROM invoices WHERE id = ?"), {bill}).error());
    CORV_RETURN_IF_ERROR(
        tx.Exec("UPDATE invoices SET status = 'paid', paid_at = ? WHERE id = ?", {now, bill}).error());
    return tx
        .Exec(
            "UPDATE orders SET status = 'in_queue', released_at = ? "
            "WHERE visit_id = ? AND status = 'pending_payment'",
            {now, visit})
        .error();
  });
  testhttp::Reply cancelled;
  std::thread desk(
      [&] { cancelled = Post(receptionist, "/api/home-collections/" + N(IntAt(h, "id")) + "/cancel"); });
  // Gives the cancel time to run into the held bill. Should it arrive later, it finds the bill
  // paid and is refused all the same.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // Release comes before join, since the cancel may be waiting on this transaction. The error is
  // kept and asserted after the join, because a fatal return with the thread still joinable would
  // end the program.
  const Error paid = payer.Release();
  desk.join();
  ASSERT_FALSE(paid) << paid.message();

  EXPECT_EQ(ErrorOf(cancelled), "this collection is paid for — refund the bill first") << cancelled.body;
  // The refused cancel must leave the payment's work whole: collection booked, visit registered,
  // both orders in the queue.
  EXPECT_EQ(t->Text("SELECT status FROM home_collections WHERE id = ?", {IntAt(h, "id")}), "booked");
  EXPECT_EQ(t->Text("SELECT status FROM visits WHERE id = ?", {visit}), "registered");
  EXPECT_EQ(t->Int("SELECT COUNT(*) FROM orders WHERE visit_id = ? AND status = 'in_queue'", {visit}), 2);
}

TEST_P(HomeRoutesTest, CollectingWhileACancelIsUnderWayFindsItCancelled) {
  const json::Value h = Book();
  const int64_t bill = IntAt(h, "invoiceId");
  const std::string id = N(IntAt(h, "id"));

  // The bill is held, so the cancel stops partway with the collection
  // locked while the collector marks it drawn.
  HeldTx holder(*t, [&](store::Tx& tx) {
    // Only locks the bill and changes nothing, so the cancel can go on and succeed once it is let
    // go.
    return tx.QueryRow(tx.dialect().LockRows("SELECT id FROM invoices WHERE id = ?"), {bill}).error();
  });
  testhttp::Reply cancelled, drawn;
  std::thread desk([&] { cancelled = Post(receptionist, "/api/home-collections/" + id + "/cancel"); });
  // This pause decides the outcome: the cancel must hold the collection before the collector asks
  // for it. The second pause lets the collector run up against that lock.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  std::thread collector([&] { drawn = Post(lab, "/api/home-collections/" + id + "/collect"); });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ASSERT_FALSE(holder.Release());
  desk.join();
  collector.join();

  EXPECT_EQ(cancelled.status, 200) << cancelled.body;
  // The collector has to judge the status as it stands after the wait. Going by the "booked" from
  // before it would draw samples for a cancelled visit.
  EXPECT_EQ(ErrorOf(drawn), "that sample has moved on — refresh the list") << drawn.body;
  EXPECT_EQ(t->Text("SELECT status FROM home_collections WHERE id = ?", {IntAt(h, "id")}), "cancelled");
  EXPECT_EQ(t->Int("SELECT COUNT(*) FROM lab_samples"), 0);
}

// The engine's name becomes the suffix of each test's name, so a failure shows which database it
// came from.
INSTANTIATE_TEST_SUITE_P(Engines, HomeRoutesTest, ::testing::Values(Engine::kSQLite, Engine::kPostgres),
                         [](const auto& info) { return servicetest::EngineName(info.param); });

}  // namespace
}  // namespace corv::labtest
