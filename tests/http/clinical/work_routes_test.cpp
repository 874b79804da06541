// The benches' routes (start, complete, the nurse's lists), the doctor's
// desk and results, and the pathologist's sign-off, through the real router
// on 127.0.0.1, on a SQLite file and on PostgreSQL (hosted edition).
#include <regex>

#include "http/clinical/clinical_fixture.h"

namespace corv::http {
namespace {

// Takes paid orders through the benches, the pathologist's signature and the doctor's lists,
// checking the HTTP reply, the stored rows and the events each role hears. An order goes from
// in_queue, with or without a start, to completed; with sign-off on, a lab result leaves it
// in_progress until the signature. Start, Complete and SignOff go through the routes, while
// LabQueue asks the clinical service directly. Tests write SQL themselves where they need a state
// or a time that the routes would not give them. Listeners are opened before the action they
// watch, and Take empties them, so what a later Take returns is new.
class WorkRoutes : public ClinicalRoutesTest {
 protected:
  testhttp::Reply Start(const std::string& cookie, int64_t order) {
    return Post(cookie, "/api/orders/" + std::to_string(order) + "/start");
  }
  testhttp::Reply Complete(const std::string& cookie, int64_t order, const std::string& body) {
    return Post(cookie, "/api/orders/" + std::to_string(order) + "/complete", body);
  }
  void SignOff(bool on) {
    auto r = Post(owner, "/api/settings/lab", on ? R"({"pathologistSignOff":true})" : R"({"pathologistSignOff":false})");
    ASSERT_EQ(r.status, 200) << r.body;
  }
  // EXPECT is used because ASSERT cannot stand in a function that returns a value. The second ok()
  // check then keeps a failed queue from being dereferenced, and the caller gets an empty list
  // beside the failure.
  std::vector<int64_t> LabQueue() {
    auto q = clinical->Queue(t->ctx, "lab");
    EXPECT_TRUE(q.ok()) << q.error().message();
    std::vector<int64_t> ids;
    if (q.ok()) {
      for (const auto& item : *q) ids.push_back(item.order_id);
    }
    return ids;
  }
};

// A pharmacy order ends by its hand-over, where its units leave the shelf
// as the line's dispense and their cost is counted: no bench completes it
// through the orders route, though any may start it.
TEST_P(WorkRoutes, APharmacyOrderIsDoneOnlyByItsHandOver) {
  const int64_t mask = t->AddRateItem("CON-MSK", "Face mask", "consumable", "stock", 999);
  const int64_t med = t->AddMedicine("Face mask", 999, 0);
  // One batch of 5 units costing 300 paise each makes the later figures easy to follow: handing
  // over 2 leaves 3 on the shelf and counts 2 x 300 = 600 paise of cost.
  t->Exec(
      "INSERT INTO medicine_batches (medicine_id, batch_no, expiry, qty, cost_paise, mrp_paise) "
      "VALUES (?, 'M1', '2099-01', 5, 300, 999)",
      {med});
  const std::string pharmacist = SignIn(t->AddStaff("Pia", "pharmacist"));
  auto r = Post(desk, "/api/billing/invoices",
                R"({"patientId":)" + std::to_string(patient) + R"(,"visitId":)" + std::to_string(Visit()) +
                    R"(,"lines":[{"rateItemId":)" + std::to_string(mask) + R"(,"qty":2}]})");
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string bill = std::to_string(IntAt(Parse(r.body), "id"));
  ASSERT_EQ(Post(desk, "/api/billing/invoices/" + bill + "/pay", R"({"mode":"cash"})").status, 200);
  const int64_t order = t->Int("SELECT id FROM orders WHERE kind = 'pharmacy'");
  // The refund plan describes how far the line's work has gone, so reading it before and after the
  // hand-over shows that billing follows the order's progress.
  auto work = [&] {
    auto plan = Get(desk, "/api/billing/invoices/" + bill + "/refund");
    EXPECT_EQ(plan.status, 200) << plan.body;
    return TextAt(Parse(plan.body).Find("plan")->Find("lines")->items().at(0), "work");
  };

  ASSERT_EQ(Start(nurse, order).status, 200);
  // All three roles are let in by the route and get 409, not 403: it is the kind of order that is
  // refused, not the person asking.
  for (const std::string& cookie : {nurse, pharmacist, owner}) {
    r = Complete(cookie, order, R"({"notes":"given"})");
    EXPECT_EQ(r.status, 409) << r.body;
    EXPECT_EQ(ErrorOf(r),
              "a pharmacy order is done by handing it over at the pharmacy, where it leaves the shelf");
  }
  EXPECT_EQ(Status(order), "in_progress");
  // The refused attempts must leave no trace: the order is still in progress and all 5 units are
  // still on the shelf.
  EXPECT_EQ(t->Int("SELECT qty FROM medicine_batches WHERE medicine_id = ?", {med}), 5);
  EXPECT_EQ(work(), "Started");

  ASSERT_EQ(Post(pharmacist, "/api/pharmacy/orders/" + std::to_string(order) + "/hand-over", "{}").status,
            200);
  EXPECT_EQ(Status(order), "completed");
  EXPECT_EQ(t->Int("SELECT qty FROM medicine_batches WHERE medicine_id = ?", {med}), 3);
  EXPECT_EQ(work(), "Sold 2");
  r = Get(owner, "/api/revenue");
  ASSERT_EQ(r.status, 200) << r.body;
  // The cost counts the 2 units handed over at 300 paise each, not the price of 999 they were sold
  // at.
  EXPECT_EQ(IntAt(Parse(r.body), "pharmacyCostPaise"), 600);
}

TEST_P(WorkRoutes, StartAndCompleteOnlyFromTheirStates) {
  auto ids = PaidOrders({dressing, dressing});
  auto nurses = Listen(nurse_id, "nurse");
  ASSERT_EQ(Start(nurse, ids[0]).status, 200);
  EXPECT_EQ(Status(ids[0]), "in_progress");
  EXPECT_EQ(nurses->Take(), std::vector<std::string>{"nurse/order_started {\"orderId\":" + std::to_string(ids[0]) + "}"});

  // An order written in a consultation waits in pending_payment, which gives the test one that no
  // bench may touch yet.
  auto op = Visit();
  ASSERT_EQ(Consult(doctor, op, "{" + Orders({dressing}) + "}").status, 200);
  int64_t unpaid = t->Int("SELECT id FROM orders WHERE visit_id = ?", {op});
  int64_t cancelled = ids[1];
  // Set by SQL so that the test has a cancelled order without going through a cancelling route.
  t->Exec("UPDATE orders SET status = 'cancelled' WHERE id = ?", {cancelled});
  int64_t done = PaidOrders({dressing})[0];
  ASSERT_EQ(Complete(nurse, done, "{}").status, 200);

  // The requests are sent while the array is being filled, in the order written, so every reply is
  // already in before the loop checks the first one.
  struct Case {
    std::string what;
    testhttp::Reply reply;
  } cases[] = {
      {"start in progress", Start(nurse, ids[0])},
      {"start unpaid", Start(nurse, unpaid)},
      {"start missing", Start(nurse, 999999)},
      {"complete unpaid", Complete(nurse, unpaid, "{}")},
      {"complete completed", Complete(nurse, done, "{}")},
      {"complete cancelled", Complete(nurse, cancelled, "{}")},
      {"complete missing", Complete(nurse, 999999, "{}")},
  };
  for (const Case& c : cases) {
    // A wrong state and an unknown id get the same 404 and the same words, so a caller cannot tell
    // from the reply which of the two it met.
    EXPECT_EQ(c.reply.status, 404) << c.what << ": " << c.reply.body;
    EXPECT_EQ(ErrorOf(c.reply), "That record no longer exists.") << c.what;
  }
  // A refused start or completion must not move the order on. The unpaid one in particular still
  // has to wait for its payment.
  EXPECT_EQ(Status(unpaid), "pending_payment");
  EXPECT_EQ(Status(cancelled), "cancelled");
  EXPECT_EQ(ErrorOf(Post(nurse, "/api/orders/abc/start")), "That work could not be identified.");
  EXPECT_EQ(ErrorOf(Post(nurse, "/api/orders/abc/complete", "{}")), "That work could not be identified.");
  // This order is in progress and could be completed, so the refusal comes from the body, where
  // values is not a list.
  EXPECT_EQ(ErrorOf(Complete(nurse, ids[0], R"({"values":"x"})")), "That result could not be read.");
  // The order is in progress, which would give 404 to a nurse. The 403 shows that the role is
  // judged before the order's state.
  EXPECT_EQ(Start(doctor, ids[0]).status, 403);
  EXPECT_EQ(Start(desk, ids[0]).status, 403);
}

TEST_P(WorkRoutes, ProcedureWorkThroughTheNursesLists) {
  int64_t order = PaidOrders({dressing})[0];
  auto r = Get(nurse, "/api/nurse/queue");
  ASSERT_EQ(r.status, 200) << r.body;
  auto queue = Parse(r.body).Find("queue")->items();
  ASSERT_EQ(queue.size(), 1u);
  EXPECT_EQ(IntAt(queue[0], "orderId"), order);
  EXPECT_EQ(TextAt(queue[0], "ageSex"), "34 male");
  EXPECT_EQ(TextAt(queue[0], "allergies"), "penicillin");
  EXPECT_EQ(TextAt(queue[0], "doctor"), "Dr Rao");
  EXPECT_EQ(TextAt(queue[0], "status"), "in_queue");
  EXPECT_EQ(TextAt(queue[0], "resultType"), "none");

  auto nurses = Listen(nurse_id, "nurse");
  auto doctors = Listen(doctor_id, "doctor");
  // The order is completed straight from in_queue: a start is allowed but not required.
  ASSERT_EQ(Complete(nurse, order, R"({"notes":"clean, dry"})").status, 200);
  EXPECT_EQ(nurses->Take(), std::vector<std::string>{"nurse/order_completed {\"orderId\":" + std::to_string(order) + "}"});
  EXPECT_TRUE(doctors->Take().empty()) << "no result_ready for a procedure";
  EXPECT_EQ(t->Text("SELECT notes FROM orders WHERE id = ?", {order}), "clean, dry");
  // A procedure leaves its notes on the order itself and makes no lab result row.
  EXPECT_EQ(t->Int("SELECT COUNT(*) FROM lab_results"), 0);

  EXPECT_TRUE(Parse(Get(nurse, "/api/nurse/queue").body).Find("queue")->items().empty());
  r = Get(nurse, "/api/nurse/completed");
  auto items = Parse(r.body).Find("items")->items();
  ASSERT_EQ(items.size(), 1u);
  // In this list the allergies key carries the name of whoever did the work, while in the queue
  // above the same key carries the patient's allergies. A reader of both lists must not treat them
  // alike.
  EXPECT_EQ(TextAt(items[0], "allergies"), "Nina") << "who did the work";
  EXPECT_EQ(TextAt(items[0], "status"), "completed");
  EXPECT_EQ(TextAt(items[0], "notes"), "clean, dry");
  EXPECT_EQ(Get(lab, "/api/nurse/completed").status, 403);
}

TEST_P(WorkRoutes, APanicValueWaitsForWhoWasTold) {
  auto ids = PaidOrders({cbc, cbc, cbc});
  // Equal to the test's panic limit is not past it.
  ASSERT_EQ(Complete(lab, ids[0], R"({"values":[{"analyte":"Hb","value":7,"unit":"g/dL"}]})").status, 200);
  EXPECT_EQ(Status(ids[0]), "completed");

  // The closing brace is left off on purpose, so that the same values can be sent as they are or
  // with a told field added behind them.
  const std::string past = R"({"values":[{"analyte":"Hb","value":7.1,"unit":"g/dL"}])";
  auto r = Complete(lab, ids[1], past + "}");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(ErrorOf(r), "a value is past its panic limit \xE2\x80\x94 record who was told before releasing it");
  // The refusal comes before anything is written: the order stays in the queue with no result row,
  // and the bench can send the same values again with a name.
  EXPECT_EQ(Status(ids[1]), "in_queue");
  EXPECT_EQ(t->Int("SELECT COUNT(*) FROM lab_results WHERE order_id = ?", {ids[1]}), 0);
  // The name is trimmed before it is stored, and the value is kept with its unit as text, so 7.1
  // with g/dL becomes "7.1 g/dL".
  ASSERT_EQ(Complete(lab, ids[1], past + R"(,"told":"  Dr Rao  "})").status, 200);
  EXPECT_EQ(t->Text("SELECT analyte || '|' || value || '|' || told_whom FROM critical_calls WHERE order_id = ?",
                    {ids[1]}),
            "Hb|7.1 g/dL|Dr Rao");
  // Two people are on record for a call: the one who was told, as typed, and the one who told
  // them, taken from the signed-in staff member.
  EXPECT_EQ(t->Int("SELECT told_by FROM critical_calls WHERE order_id = ?", {ids[1]}), lab_id);

  // Two values: only their own limits count, not the test's.
  ASSERT_EQ(
      Complete(lab, ids[2], R"({"values":[{"analyte":"Hb","value":50},{"analyte":"PCV","value":1}]})").status,
      200);

  // A panic limit inside the range guards nothing there: 3.8 inside 3-5
  // is released without a call, 2.9 below it is not.
  const auto inside = PaidOrders({cbc, cbc});
  // The text stops right after "value": so each use adds its own number and closes the brackets.
  const std::string calcium =
      R"({"values":[{"analyte":"Calcium","refLow":3,"refHigh":5,"panicLow":4,"value":)";
  ASSERT_EQ(Complete(lab, inside[0], calcium + "3.8}]}").status, 200);
  EXPECT_EQ(Complete(lab, inside[1], calcium + "2.9}]}").status, 400);
  // Neither order has a call on record: the first needed none, and the second was refused before
  // anything was stored.
  EXPECT_EQ(t->Int("SELECT COUNT(*) FROM critical_calls WHERE order_id IN (?, ?)", {inside[0], inside[1]}),
            0);

  // Under sign-off the order stays open: a re-entry past the limit without
  // told is accepted on the strength of the call already recorded.
  SignOff(true);
  int64_t again = PaidOrders({cbc})[0];
  ASSERT_EQ(Complete(lab, again, R"({"values":[{"analyte":"Hb","value":8}],"told":"Dr Iyer"})").status, 200);
  ASSERT_EQ(Complete(lab, again, R"({"values":[{"analyte":"Hb","value":9}]})").status, 200);
  // The call stays as it was first made: one row with the value 8, although the result was then
  // entered again as 9. It records what the doctor was told at the time.
  EXPECT_EQ(t->Int("SELECT COUNT(*) FROM critical_calls WHERE order_id = ?", {again}), 1);
  EXPECT_EQ(t->Text("SELECT value FROM critical_calls WHERE order_id = ?", {again}), "8");
}

// Panic limits typed with a value are held to the rule that saves an
// analyser's codes: a pair the wrong way round, or equal, is refused in the
// same words, and nothing is stored.
TEST_P(WorkRoutes, TypedPanicLimitsTheWrongWayRoundAreRefused) {
  struct Case {
    std::string what, values, error;
  } cases[] = {
      {"the wrong way round", R"({"analyte":"Potassium","value":5,"panicLow":6,"panicHigh":4})",
       "Potassium's panic limits are the wrong way round: below 6 and above 4 would make every value "
       "critical."},
      {"equal", R"({"analyte":"Potassium","value":5,"panicLow":5,"panicHigh":5})",
       "Potassium's panic limits below 5 and above 5 would make every value but 5 critical."},
      {"beside a value whose limits are sound",
       R"({"analyte":"Sodium","value":140,"panicLow":120,"panicHigh":160},)"
       R"({"analyte":"Potassium","value":5,"panicLow":6.5,"panicHigh":2.5})",
       "Potassium's panic limits are the wrong way round: below 6.5 and above 2.5 would make every value "
       "critical."},
  };
  // Each case has an order of its own, so the in_queue check after a refusal cannot be upset by
  // the case before it.
  const auto ids = PaidOrders({sugar, sugar, sugar});
  for (size_t i = 0; i < std::size(cases); ++i) {
    // A name is sent every time, so the refusal cannot be for a missing call and must come from
    // the limits themselves.
    auto r = Complete(lab, ids[i], R"({"told":"Dr Iyer","values":[)" + cases[i].values + "]}");
    EXPECT_EQ(r.status, 400) << cases[i].what;
    EXPECT_EQ(ErrorOf(r), cases[i].error) << cases[i].what;
    EXPECT_EQ(Status(ids[i]), "in_queue") << cases[i].what;
  }
  // This covers the sound sodium value too: one bad pair refuses the whole submission, and the
  // values beside it are not stored either.
  EXPECT_EQ(t->Int("SELECT COUNT(*) FROM lab_results"), 0);
  EXPECT_EQ(t->Int("SELECT COUNT(*) FROM critical_calls"), 0);
}

TEST_P(WorkRoutes, LabValuesAreFlaggedAndNumberedOnce) {
  auto ids = PaidOrders({sugar, sugar});
  auto doctors = Listen(doctor_id, "doctor");
  auto colleagues = Listen(colleague_id, "doctor");
  auto benches = Listen(lab_id, "lab");
  // One body covers several edges. Glucose 70 with a low bound of 70 is normal, since a bound
  // belongs to the range. The blank analyte is dropped, but the others keep their places as sent,
  // giving sort orders 0, 2, 3 and 4. Ketones has a low bound but only words for a value, so it
  // gets no flag.
  auto r = Complete(lab, ids[0],
                    R"({"values":[{"analyte":"Glucose","value":70,"refLow":70,"refHigh":110,"unit":"mg/dL"},)"
                    R"({"analyte":"  ","value":1},{"analyte":"Ketones","text":"trace","refLow":1},)"
                    R"({"analyte":"Urea","value":9.5,"refLow":10},{"analyte":"Creatinine","value":2.25,"refHigh":1.2,)"
                    R"("original":"2.2"}],"remarks":"fasting","notes":"n"})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Status(ids[0]), "completed");
  EXPECT_EQ(t->Text("SELECT GROUP_CONCAT(analyte || ':' || flag || ':' || sort_order || ':' || original, ', ') "
                    "FROM (SELECT v.* FROM lab_result_values v JOIN lab_results lr ON lr.id = v.lab_result_id "
                    "WHERE lr.order_id = ? ORDER BY v.sort_order) x",
                    {ids[0]}),
            "Glucose:normal:0:, Ketones::2:, Urea:low:3:, Creatinine:high:4:2.2");
  const std::string number = t->Text("SELECT number FROM lab_results WHERE order_id = ?", {ids[0]});
  // The number is made by the server when the result is first stored: LB- followed by exactly 17
  // digits.
  EXPECT_TRUE(std::regex_match(number, std::regex("LB-\\d{17}"))) << number;
  EXPECT_EQ(t->Text("SELECT remarks FROM lab_results WHERE order_id = ?", {ids[0]}), "fasting");
  const std::string o = std::to_string(ids[0]);
  const std::string v = std::to_string(t->Int("SELECT visit_id FROM orders WHERE id = ?", {ids[0]}));
  // The doctor is told which test is ready and for which visit, while the bench hears only the
  // order's id.
  EXPECT_EQ(doctors->Take(), std::vector<std::string>{"results/result_ready {\"orderId\":" + o + ",\"visitId\":" + v +
                                                      ",\"test\":\"Fasting sugar\"}"});
  EXPECT_TRUE(colleagues->Take().empty()) << "only the ordering doctor hears of it";
  EXPECT_EQ(benches->Take(), std::vector<std::string>{"lab/order_completed {\"orderId\":" + o + "}"});

  // A result row made earlier (a report file attached) keeps its number.
  t->Exec("INSERT INTO lab_results (order_id, number) VALUES (?, 'LB-20260101090000001')", {ids[1]});
  ASSERT_EQ(Complete(lab, ids[1], R"({"values":[{"analyte":"Glucose","value":90}]})").status, 200);
  EXPECT_EQ(t->Text("SELECT number FROM lab_results WHERE order_id = ?", {ids[1]}), "LB-20260101090000001");

  // The doctor's results: newest first, numbers written alike on both
  // engines.
  r = Get(doctor, "/api/doctor/results");
  ASSERT_EQ(r.status, 200) << r.body;
  auto results = Parse(r.body).Find("results")->items();
  ASSERT_EQ(results.size(), 2u);
  // The summary is built from the stored figures, so creatinine shows 2.25 and not the "original"
  // text 2.2 sent with it.
  EXPECT_EQ(TextAt(results[1], "summary"), "Glucose 70, Ketones trace, Urea 9.5, Creatinine 2.25");
  // Urea is low and creatinine high, yet a result carries a single flag in the list, here the low
  // one, which also comes first in the stored order.
  EXPECT_EQ(TextAt(results[1], "flag"), "low");
  EXPECT_EQ(results[0].Find("flag"), nullptr) << "a glucose without a range has nothing to be compared with";
  EXPECT_EQ(results[0].Find("studyId"), nullptr);
  EXPECT_TRUE(Parse(Get(colleague, "/api/doctor/results").body).Find("results")->items().empty());
}

TEST_P(WorkRoutes, AFlagNeedsABoundToCompareWith) {
  struct Case {
    std::string what;
    std::string values;  // the values sent
    std::string stored;  // each value's stored flag, "-" for none
    // A low or high shows for the whole order even beside a value without a flag, so "-,high"
    // gives high. Normal is claimed only when no value lacks a flag: "normal,-" gives no flag,
    // because one of the values was not compared with anything.
    std::string flag;    // the order's flag among the doctor's results, "-" for none
    bool test_limits = false;  // on the haemoglobin test, whose panic limit is above 7
  } cases[] = {
      {"a range on both sides", R"({"analyte":"Hb","value":13,"refLow":12,"refHigh":16})", "normal",
       "normal"},
      {"only a low bound, above it", R"({"analyte":"Urea","value":15,"refLow":10})", "normal", "normal"},
      {"only a low bound, below it", R"({"analyte":"Urea","value":9.5,"refLow":10})", "low", "low"},
      {"only a high bound, below it", R"({"analyte":"Creatinine","value":1,"refHigh":1.2})", "normal",
       "normal"},
      {"only a high bound, above it", R"({"analyte":"Creatinine","value":2.25,"refHigh":1.2})", "high",
       "high"},
      {"no range at all",
       R"({"analyte":"Total leucocyte count","value":14800},{"analyte":"Haemoglobin","value":11.2,"refLow":null})",
       "-,-", "-"},
      {"one high and one without a range",
       R"({"analyte":"Total leucocyte count","value":14800},{"analyte":"Creatinine","value":2.25,"refHigh":1.2})",
       "-,high", "high"},
      {"one normal and one without a range",
       R"({"analyte":"Hb","value":13,"refLow":12,"refHigh":16},{"analyte":"Total leucocyte count","value":14800})",
       "normal,-", "-"},
      // A panic limit is a bound too: past it is low or high, range or none.
      {"past a panic high, no range", R"({"analyte":"Potassium","value":7.4,"panicLow":2.5,"panicHigh":6.5})",
       "high", "high"},
      {"past a panic low, no range", R"({"analyte":"Potassium","value":2.1,"panicLow":2.5,"panicHigh":6.5})",
       "low", "low"},
      {"inside the panic limits, no range",
       R"({"analyte":"Potassium","value":5.9,"panicLow":2.5,"panicHigh":6.5})", "-", "-"},
      // A panic limit guards the range from outside: inside the range it
      // moves out to the range's bound.
      {"past a panic high that lies inside the range",
       R"({"analyte":"Potassium","value":7,"refLow":3.5,"refHigh":8,"panicHigh":6.5})", "normal", "normal"},
      {"past a panic low that lies inside the range",
       R"({"analyte":"Calcium","value":3.8,"refLow":3,"refHigh":5,"panicLow":4})", "normal", "normal"},
      {"past both the range and a panic low inside it",
       R"({"analyte":"Calcium","value":2.9,"refLow":3,"refHigh":5,"panicLow":4})", "low", "low"},
      {"past a panic low, range open below",
       R"({"analyte":"Sodium","value":118,"refHigh":145,"panicLow":120})", "low", "low"},
      {"past one of two values' panic limits",
       R"({"analyte":"Potassium","value":7.4,"panicHigh":6.5},{"analyte":"Sodium","value":140})", "high,-",
       "high"},
      {"a lone value past its test's own panic limit", R"({"analyte":"Hb","value":8})", "high", "high", true},
      // A range the wrong way round is read, and stored, in order.
      {"inside a range the wrong way round", R"({"analyte":"Hb","value":14,"refLow":16,"refHigh":12})",
       "normal", "normal"},
      {"below a range the wrong way round", R"({"analyte":"Hb","value":11,"refLow":16,"refHigh":12})", "low",
       "low"},
  };
  std::vector<int64_t> items;
  // The haemoglobin test brings a panic limit of its own to a lone value, so just the case about
  // that limit is run on it. There 8 is past 7 and becomes high without any bound being sent.
  for (const Case& c : cases) items.push_back(c.test_limits ? cbc : sugar);
  const std::vector<int64_t> ids = PaidOrders(items);
  ASSERT_EQ(ids.size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    // Some of these values are past a panic limit and would be refused without a name. Sending one
    // with every case leaves the flag as the thing being tested.
    auto r = Complete(lab, ids[i], R"({"told":"Dr Iyer","values":[)" + cases[i].values + "]}");
    ASSERT_EQ(r.status, 200) << cases[i].what << ": " << r.body;
  }
  // A chest X-ray's report is words: it is listed with its impression and no flag.
  const int64_t visit = t->Int("SELECT visit_id FROM orders WHERE id = ?", {ids[0]});
  // The report is dated years before the lab results, so it comes behind them among the newest six
  // on the desk, yet it still has to appear in the full list.
  t->Exec("INSERT INTO radiology_studies (visit_id, patient_id, modality, description, ordered_by, status, "
          "impression, reported_at) VALUES (?, ?, 'xray', 'X-ray chest', ?, 'reported', "
          "'Left upper zone mass, suspicious for malignancy; CT chest advised', '2020-01-01 10:00:00')",
          {visit, patient, doctor_id});

  auto r = Get(doctor, "/api/doctor/results");
  ASSERT_EQ(r.status, 200) << r.body;
  // Kept in a variable for the rest of the test, because study points into it and is read again at
  // the end.
  const json::Value reply = Parse(r.body);
  std::map<int64_t, std::string> flags;
  const json::Value* study = nullptr;
  for (const json::Value& s : reply.Find("results")->items()) {
    if (s.Find("studyId")) study = &s;
    // The third argument is what TextAt gives when the key is missing, so "-" means that no flag
    // was sent.
    flags[IntAt(s, "orderId")] = TextAt(s, "flag", "-");
  }
  // The desk's results just in (the newest six) say the same.
  std::map<int64_t, std::string> desk;
  const json::Value on_desk = Parse(Get(doctor, "/api/doctor/desk").body);
  for (const json::Value& s : on_desk.Find("results")->items())
    desk[IntAt(s, "orderId")] = TextAt(s, "flag", "-");
  EXPECT_EQ(desk.size(), 6u) << on_desk.Dump();
  for (size_t i = 0; i < std::size(cases); ++i) {
    // Most of the orders are not among the six on the desk, so presence is checked first. Reading
    // the map without that check would add an empty entry and compare it with the expected flag.
    if (desk.count(ids[i])) EXPECT_EQ(desk[ids[i]], cases[i].flag) << cases[i].what;
    EXPECT_EQ(t->Text("SELECT GROUP_CONCAT(CASE WHEN flag = '' THEN '-' ELSE flag END, ',') FROM "
                      "(SELECT v.flag FROM lab_result_values v JOIN lab_results lr ON lr.id = v.lab_result_id "
                      "WHERE lr.order_id = ? ORDER BY v.sort_order) x",
                      {ids[i]}),
              cases[i].stored)
        << cases[i].what;
    // An order missing from the doctor's results would give an empty text here, which matches no
    // expected flag, so the check also proves that every order was listed.
    EXPECT_EQ(flags[ids[i]], cases[i].flag) << cases[i].what;
  }
  EXPECT_EQ(t->Int("SELECT COUNT(*) FROM lab_result_values WHERE ref_low > ref_high"), 0);
  // The range sent as 16 to 12 is stored as 12 to 16 for both Hb values. Naming 11 and 14 leaves
  // out the Hb of 13, whose range was sent in the right order.
  EXPECT_EQ(t->Int("SELECT COUNT(*) FROM lab_result_values WHERE analyte = 'Hb' AND value_num IN (11, 14) "
                   "AND ref_low = 12 "
                   "AND ref_high = 16"),
            2);
  // This has to stop the test on failure, since the next lines read through the pointer.
  ASSERT_NE(study, nullptr) << r.body;
  EXPECT_EQ(TextAt(*study, "flag", "-"), "-");
  EXPECT_EQ(TextAt(*study, "summary"), "Left upper zone mass, suspicious for malignancy; CT chest advised");
}

TEST_P(WorkRoutes, SignOffHoldsLabResultsForThePathologist) {
  auto r = Get(owner, "/api/settings/lab");
  EXPECT_EQ(r.body, "{\"pathologistSignOff\":false}\n");
  // Only exactly "1" switches it on.
  for (const std::string& value : {"true", "1 ", "1"}) {
    // The row is removed first so that each value is inserted afresh under the same key.
    t->Exec("DELETE FROM settings WHERE key = 'lab.pathologist_signoff'");
    t->Exec("INSERT INTO settings (key, value) VALUES ('lab.pathologist_signoff', ?)", {value});
    EXPECT_EQ(Parse(Get(owner, "/api/settings/lab").body).Find("pathologistSignOff")->boolean(), value == "1")
        << value;
  }
  // The loop leaves the setting at "1", so this shows that the route can switch it off again as
  // well as on.
  SignOff(false);
  EXPECT_EQ(Parse(Get(owner, "/api/settings/lab").body).Find("pathologistSignOff")->boolean(), false);
  SignOff(true);
  EXPECT_EQ(Get(lab, "/api/settings/lab").status, 403);
  EXPECT_EQ(ErrorOf(Post(owner, "/api/settings/lab", "nope")), "That could not be read.");

  auto ids = PaidOrders({cbc, dressing});
  auto doctors = Listen(doctor_id, "doctor");
  auto benches = Listen(lab_id, "lab");
  EXPECT_EQ(LabQueue(), std::vector<int64_t>{ids[0]});
  // Hb 18.5 is above its refHigh of 17 and is flagged high. With a second value in the result the
  // test's own panic limit of 7 is not applied, so no name is asked for and the report is not
  // critical.
  r = Complete(lab, ids[0],
               R"({"values":[{"analyte":"Hb","value":18.5,"unit":"g/dL","refHigh":17},{"analyte":"Smear","text":"normocytic"}]})");
  ASSERT_EQ(r.status, 200) << r.body;
  // The order is in progress like one that was merely started, but a started order stays in the
  // lab's queue and this one leaves it. Status alone does not tell the two apart.
  EXPECT_EQ(Status(ids[0]), "in_progress");
  EXPECT_TRUE(LabQueue().empty()) << "a result waiting for signature is done at the bench";
  const std::string o = std::to_string(ids[0]);
  EXPECT_EQ(benches->Take(), (std::vector<std::string>{"lab/awaiting_signature {\"orderId\":" + o + "}",
                                                       "lab/order_verified {\"orderId\":" + o + "}"}));
  EXPECT_TRUE(doctors->Take().empty());
  // Sign-off is the lab's: a procedure completes at once.
  ASSERT_EQ(Complete(nurse, ids[1], "{}").status, 200);
  EXPECT_EQ(Status(ids[1]), "completed");
  // Empties the listener after the procedure, so that the single event counted after the signature
  // can only have come from what follows.
  doctors->Take();

  r = Get(doctor, "/api/lab/sign");
  ASSERT_EQ(r.status, 200) << r.body;
  auto reports = Parse(r.body).Find("reports")->items();
  ASSERT_EQ(reports.size(), 1u);
  const json::Value& rep = reports[0];
  const int64_t result = IntAt(rep, "resultId");
  EXPECT_EQ(IntAt(rep, "orderId"), ids[0]);
  // The flag is written behind the value it belongs to, and a value in words has none. This
  // summary joins its values with a middle dot, unlike the comma in the doctor's results.
  EXPECT_EQ(TextAt(rep, "summary"), "Hb 18.5 g/dL (high) \xC2\xB7 Smear normocytic");
  EXPECT_TRUE(rep.Find("flagged")->boolean());
  EXPECT_FALSE(rep.Find("critical")->boolean());
  EXPECT_EQ(TextAt(rep, "ageSex"), "34 M");
  EXPECT_EQ(TextAt(rep, "patient"), "Asha Kumari");
  EXPECT_EQ(TextAt(rep, "enteredBy"), "Lalit");
  EXPECT_EQ(TextAt(rep, "test"), "Haemoglobin");
  EXPECT_TRUE(std::regex_match(TextAt(rep, "number"), std::regex("LB-\\d{17}")));
  EXPECT_TRUE(std::regex_match(TextAt(rep, "verifiedAt"), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)"))) << rep.Dump();
  EXPECT_EQ(Get(lab, "/api/lab/sign").status, 403);

  // The role admits every doctor; the staff record decides who signs.
  const std::string body = "{\"resultIds\":[" + std::to_string(result) + "," + std::to_string(result) + "]}";
  r = Post(doctor, "/api/lab/sign", body);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(ErrorOf(r), "only the pathologist named under Staff signs lab reports");
  EXPECT_EQ(Status(ids[0]), "in_progress");
  // This doctor is not the signer, yet gets the reading error: the body's shape is checked before
  // the right to sign.
  EXPECT_EQ(ErrorOf(Post(doctor, "/api/lab/sign", "{\"resultIds\":\"x\"}")), "That could not be read.");

  t->Exec("UPDATE staff SET signs_lab_reports = 1 WHERE id = ?", {owner_id});
  r = Post(owner, "/api/lab/sign", body);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, "{\"signed\":1}\n");
  EXPECT_EQ(Status(ids[0]), "completed");
  EXPECT_EQ(t->Int("SELECT signed_by FROM lab_results WHERE id = ?", {result}), owner_id);
  // The signature does not take over the work: signed_by is the owner, while completed_by remains
  // the lab member who entered the values.
  EXPECT_EQ(t->Int("SELECT completed_by FROM orders WHERE id = ?", {ids[0]}), lab_id);
  EXPECT_EQ(t->Int("SELECT COUNT(*) FROM orders WHERE id = ? AND completed_at IS NOT NULL", {ids[0]}), 1);
  EXPECT_EQ(doctors->Take().size(), 1u) << "result_ready once the signature is in";
  // Signing again is not an error. Nothing is left to sign, so the count is 0, just as it is for
  // an empty list.
  EXPECT_EQ(Post(owner, "/api/lab/sign", body).body, "{\"signed\":0}\n");
  EXPECT_EQ(Post(owner, "/api/lab/sign", "{\"resultIds\":[]}").body, "{\"signed\":0}\n");
  EXPECT_TRUE(Parse(Get(owner, "/api/lab/sign").body).Find("reports")->items().empty());
}

// A result held for the signature is the doctor's from when it was entered:
// it lists by that time, behind a result entered later though signed
// before it.
TEST_P(WorkRoutes, ASignedResultListsByWhenItWasEntered) {
  auto ids = PaidOrders({sugar, sugar});
  SignOff(true);
  ASSERT_EQ(Complete(lab, ids[0], R"({"values":[{"analyte":"Glucose","value":90}]})").status, 200);
  // Entry times are set by hand, because two results entered moments apart could not show the
  // order clearly. This one is a month older than the other but is signed last, so a list sorted
  // by signing time would wrongly put it first.
  t->Exec("UPDATE lab_results SET completed_at = '2026-01-05 04:30:00' WHERE order_id = ?", {ids[0]});
  SignOff(false);
  ASSERT_EQ(Complete(lab, ids[1], R"({"values":[{"analyte":"Glucose","value":95}]})").status, 200);
  // Both tables are moved to the same time for the order that needed no signature, so its place
  // does not depend on which of the two columns a list reads.
  t->Exec("UPDATE orders SET completed_at = '2026-02-05 04:30:00' WHERE id = ?", {ids[1]});
  t->Exec("UPDATE lab_results SET completed_at = '2026-02-05 04:30:00' WHERE order_id = ?", {ids[1]});
  t->Exec("UPDATE staff SET signs_lab_reports = 1 WHERE id = ?", {owner_id});
  // The signing route takes the id of the result row, not that of the order.
  const int64_t held = t->Int("SELECT id FROM lab_results WHERE order_id = ?", {ids[0]});
  auto r = Post(owner, "/api/lab/sign", "{\"resultIds\":[" + std::to_string(held) + "]}");
  ASSERT_EQ(r.status, 200) << r.body;
  ASSERT_EQ(Status(ids[0]), "completed");

  // The full list and the desk must agree on order and time. A stored "2026-01-05 04:30:00" is
  // sent as "2026-01-05T04:30:00Z", so stored times are read as UTC.
  for (const char* path : {"/api/doctor/results", "/api/doctor/desk"}) {
    auto results = Parse(Get(doctor, path).body).Find("results")->items();
    ASSERT_EQ(results.size(), 2u) << path;
    EXPECT_EQ(IntAt(results[0], "orderId"), ids[1]) << path;
    EXPECT_EQ(TextAt(results[0], "completedAt"), "2026-02-05T04:30:00Z") << path;
    EXPECT_EQ(IntAt(results[1], "orderId"), ids[0]) << path;
    EXPECT_EQ(TextAt(results[1], "completedAt"), "2026-01-05T04:30:00Z") << path;
  }
}

TEST_P(WorkRoutes, TheLabQueueWaitsForTheTube) {
  auto ids = PaidOrders({cbc, sugar, cbc});
  int64_t visit = t->Int("SELECT visit_id FROM orders WHERE id = ?", {ids[0]});
  // Adds a tube in the given state and then links the order to it, finding the new row by its
  // number.
  auto tube = [&](const std::string& number, const std::string& status, int64_t order) {
    t->Exec("INSERT INTO lab_samples (number, visit_id, patient_id, status) VALUES (?, ?, ?, ?)",
            {number, visit, patient, status});
    t->Exec("UPDATE orders SET sample_id = (SELECT id FROM lab_samples WHERE number = ?) WHERE id = ?",
            {number, order});
  };
  tube("S-1", "received", ids[0]);
  tube("S-2", "collected", ids[1]);  // still on its way from a home collection
  // The third order has no tube at all and is started. It is listed, so the queue holds back an
  // order whose tube is still on its way, not one without a tube.
  ASSERT_EQ(Start(lab, ids[2]).status, 200);
  auto queue = clinical->Queue(t->ctx, "lab");
  ASSERT_TRUE(queue.ok()) << queue.error().message();
  ASSERT_EQ(queue->size(), 2u);
  EXPECT_EQ((*queue)[0].order_id, ids[0]);
  EXPECT_EQ((*queue)[0].sample_number, "S-1");
  EXPECT_EQ((*queue)[0].result_type, "number");
  EXPECT_EQ((*queue)[0].unit, "g/dL");
  EXPECT_EQ((*queue)[0].ref_high, 17);
  EXPECT_EQ((*queue)[1].order_id, ids[2]);
  // Starting work does not take an order out of the lab's queue; it stays listed as in_progress
  // until a result is entered.
  EXPECT_EQ((*queue)[1].status, "in_progress");
}

TEST_P(WorkRoutes, TheDoctorsDesk) {
  // Ready: a visit in service; waiting: one without vitals.
  int64_t ready = Visit("op", "in_service");
  int64_t waiting = Visit("op", "waiting");
  // Seen today: closed visits leave both lists but count; yesterday's and a
  // cancelled one do not.
  Visit("op", "closed");
  Visit("op", "closed");
  Visit("op", "closed", Day(-1));
  Visit("op", "cancelled");
  // The helper brings a visit of its own, already in service, so it adds one to the doctor's queue
  // and one to the count of patients seen.
  auto ids = PaidOrders({sugar, dressing});
  ASSERT_EQ(Complete(lab, ids[0], R"({"values":[{"analyte":"Glucose","value":12.0}]})").status, 200);
  // A study reported at the same stored time as the lab result lists after it.
  t->Exec("INSERT INTO radiology_studies (visit_id, patient_id, modality, description, ordered_by, status, "
          "impression, reported_at) VALUES (?, ?, 'xray', 'X-ray chest', ?, 'reported', 'clear lungs', "
          "(SELECT completed_at FROM lab_results WHERE order_id = ?))",
          {ready, patient, doctor_id, ids[0]});
  // This film was taken but has no report yet, so it is placed by taken_at. The 2020 date puts it
  // last, and a fixed sentence stands in for the impression.
  t->Exec("INSERT INTO radiology_studies (visit_id, patient_id, modality, description, ordered_by, status, "
          "taken_at) VALUES (?, ?, 'xray', 'X-ray knee', ?, 'done', '2020-01-01 10:00:00')",
          {ready, patient, doctor_id});

  auto r = Get(doctor, "/api/doctor/desk");
  ASSERT_EQ(r.status, 200) << r.body;
  auto desk_reply = Parse(r.body);
  auto queue = desk_reply.Find("queue")->items();
  auto awaiting = desk_reply.Find("awaitingVitals")->items();
  ASSERT_EQ(queue.size(), 2u) << r.body;  // the in-service visit and the paid orders' visit (in service)
  EXPECT_EQ(IntAt(queue[0], "visitId"), ready);
  ASSERT_EQ(awaiting.size(), 1u);
  EXPECT_EQ(IntAt(awaiting[0], "visitId"), waiting);
  EXPECT_EQ(IntAt(desk_reply, "seenToday"), 4);  // the two in service and the two closed today
  auto results = desk_reply.Find("results")->items();
  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(TextAt(results[0], "test"), "Fasting sugar");
  // The figure was sent as 12.0 and is written without its empty decimal.
  EXPECT_EQ(TextAt(results[0], "summary"), "Glucose 12");
  EXPECT_EQ(TextAt(results[1], "summary"), "clear lungs");
  EXPECT_TRUE(results[1].Find("hasReport")->boolean());
  EXPECT_GT(IntAt(results[1], "studyId"), 0);
  // A study has no order behind it, so its orderId reads as 0 and studyId is what identifies it.
  EXPECT_EQ(IntAt(results[1], "orderId"), 0);
  EXPECT_EQ(TextAt(results[2], "summary"), "Film back with you to read");
  EXPECT_FALSE(results[2].Find("hasReport")->boolean());
  auto sent = desk_reply.Find("sent")->items();
  // Of the two paid orders just the dressing is left here: the sugar test is completed and has
  // moved to the results.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(IntAt(sent[0], "orderId"), ids[1]);
  EXPECT_EQ(TextAt(sent[0], "status"), "in_queue");
  EXPECT_EQ(TextAt(sent[0], "ageSex"), "");
  EXPECT_EQ(sent[0].Find("doctor"), nullptr);
  EXPECT_EQ(Get(nurse, "/api/doctor/desk").status, 403);
}

// Every test above runs once on each engine, with the engine's name in the test's name, so a
// failure shows which database it came from.
INSTANTIATE_TEST_SUITE_P(Engines, WorkRoutes, ::testing::Values(Engine::kSQLite, Engine::kPostgres),
                         [](const auto& info) { return servicetest::EngineName(info.param); });

}  // namespace
}  // namespace corv::http
