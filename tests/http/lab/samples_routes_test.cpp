// The sample bench through the real router on 127.0.0.1, on a SQLite file
// and on PostgreSQL (hosted edition): drawing by tube at the counter,
// numbering (the day's sequence, a clash retried inside the transaction,
// five digits past 9999), receipt and rejection, finding by number, and
// the label sheet.
#include <gtest/gtest.h>

#include <regex>

#include "base/timeutil.h"
#include "lab_route_fixture.h"
#include "pdf/pdftools.h"

namespace corv::labtest {
namespace {

using routetest::ErrorOf;
using routetest::IntAt;
using routetest::Parse;
using routetest::TextAt;
using servicetest::Engine;

// The helpers act as the lab technician. Collect draws whatever a visit has waiting, Drawn unpacks
// the answer, and Numbers reads the bench's lists back, so tests can follow a sample from one list
// to the other.
class SampleRoutesTest : public LabRoutes {
 protected:
  testhttp::Reply Collect(int64_t visit) {
    return Post(lab, "/api/lab/samples/collect", "{\"visitId\":" + N(visit) + "}");
  }
  // The samples of a collect answer.
  std::vector<json::Value> Drawn(const testhttp::Reply& r) {
    // EXPECT, because the ASSERT macros return without a value and cannot be used in a function
    // that answers one.
    EXPECT_EQ(r.status, 200) << r.body;
    return Parse(r.body).Find("samples")->items();
  }
  // What comes back depends on the list: sample numbers for inLab, and visit ids as text for
  // toCollect, whose entries are visits with nothing drawn yet.
  std::vector<std::string> Numbers(const std::string& list) {
    std::vector<std::string> out;
    const json::Value lists = Parse(Get(lab, "/api/lab/samples").body);
    for (const auto& s : lists.Find(list)->items()) {
      out.push_back(list == "inLab" ? TextAt(s, "number") : std::to_string(IntAt(s, "visitId")));
    }
    return out;
  }
};

// Follows one visit from the waiting list to the lab list. Four tests need three tubes, because
// CBC and A1C share the edta one.
TEST_P(SampleRoutesTest, CounterDrawsOneReceivedSamplePerTube) {
  const int64_t cbc = LabItem("CBC", "edta"), a1c = LabItem("A1C", "edta"), lip = LabItem("LIP", "plain"),
                misc = LabItem("MISC", "");
  // A1C is billed after LIP, so the grouping must bring it back to CBC's tube and not simply join
  // neighbouring lines.
  const int64_t visit = PaidVisit({cbc, lip, a1c, misc});

  auto waiting = Parse(Get(lab, "/api/lab/samples").body);
  ASSERT_EQ(waiting.Find("toCollect")->items().size(), 1u);
  const auto& v = waiting.Find("toCollect")->items()[0];
  EXPECT_EQ(IntAt(v, "visitId"), visit);
  // Instants, for the pages to write in their one form of a time.
  const std::regex instant(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}Z)");
  EXPECT_TRUE(std::regex_match(TextAt(v, "paidAt"), instant)) << TextAt(v, "paidAt");
  const auto tubes = v.Find("tubes")->items();
  // Tubes keep the order in which the bill first names them: edta, plain, then the item without a
  // tube, which still gets a tube of its own under the label "Sample".
  ASSERT_EQ(tubes.size(), 3u);
  EXPECT_EQ(TextAt(tubes[0], "label"), "EDTA · lavender");
  EXPECT_EQ(tubes[0].Find("tests")->items().size(), 2u);
  EXPECT_EQ(TextAt(tubes[1], "label"), "Plain · red");
  EXPECT_EQ(TextAt(tubes[2], "label"), "Sample");

  const auto drawn = Drawn(Collect(visit));
  ASSERT_EQ(drawn.size(), 3u);
  for (size_t i = 0; i < drawn.size(); ++i) {
    // The three zeros are fixed text, which holds while fewer than ten samples are drawn: i = 0
    // gives 0001 and i = 2 gives 0003.
    EXPECT_EQ(TextAt(drawn[i], "number"), NumberPrefix() + "000" + std::to_string(i + 1));
    EXPECT_EQ(TextAt(drawn[i], "status"), "received");
    EXPECT_EQ(TextAt(drawn[i], "collectedBy"), "Lata");
    EXPECT_TRUE(drawn[i].Find("paid")->boolean());
    EXPECT_TRUE(std::regex_match(TextAt(drawn[i], "receivedAt"), instant)) << TextAt(drawn[i], "receivedAt");
    EXPECT_TRUE(std::regex_match(TextAt(drawn[i], "collectedAt"), instant)) << TextAt(drawn[i], "collectedAt");
  }
  EXPECT_EQ(TextAt(drawn[0], "tube"), "edta");
  EXPECT_EQ(drawn[0].Find("tests")->items().size(), 2u);
  EXPECT_EQ(TextAt(drawn[2], "tubeLabel"), "Sample");

  // The visit has left the waiting list as a whole, and its three samples are in the lab.
  EXPECT_TRUE(Numbers("toCollect").empty());
  EXPECT_EQ(Numbers("inLab").size(), 3u);
  auto again = Collect(visit);
  EXPECT_EQ(again.status, 400);
  EXPECT_EQ(ErrorOf(again), "there is nothing left to draw for this patient");
  // A counter sample is born received.
  auto receive = Post(lab, "/api/lab/samples/" + N(IntAt(drawn[0], "id")) + "/receive");
  EXPECT_EQ(ErrorOf(receive), "that sample has moved on — refresh the list");
}

// Three draws on one day: a plain first number, a number already taken, and the step from four
// digits to five.
TEST_P(SampleRoutesTest, NumbersSkipAClashAndGrowPastFourDigits) {
  const int64_t cbc = LabItem("CBC", "edta"), lip = LabItem("LIP", "plain");
  int64_t patient = 0;
  const int64_t first = PaidVisit({cbc}, &patient);
  EXPECT_EQ(TextAt(Drawn(Collect(first))[0], "number"), NumberPrefix() + "0001");

  // A number out of turn: the day's count (2) names 0003, the unique key
  // refuses it, and the draw goes on inside its transaction with 0004.
  t->Exec("INSERT INTO lab_samples (number, visit_id, patient_id) VALUES (?, ?, ?)",
          {NumberPrefix() + "0003", first, patient});
  // Two tubes from one request. The second goes on from where the clash left the first, so the
  // numbers stay in sequence.
  const auto clash = Drawn(Collect(PaidVisit({cbc, lip})));
  ASSERT_EQ(clash.size(), 2u);
  EXPECT_EQ(TextAt(clash[0], "number"), NumberPrefix() + "0004");
  EXPECT_EQ(TextAt(clash[1], "number"), NumberPrefix() + "0005");

  // 9,999 samples of the day so far: the next is the 10,000th.
  t->Exec(
      "INSERT INTO lab_samples (number, visit_id, patient_id) "
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 9995) "
      "SELECT ? || 'x' || CAST(i AS TEXT), ?, ? FROM n",
      {NumberPrefix(), first, patient});
  // There are four samples before the bulk insert (0001, 0003, 0004 and 0005), and 9,995 more make
  // 9,999. The added numbers carry the day's prefix, so they count towards the day, but the x
  // after it keeps them from clashing with a real number.
  EXPECT_EQ(TextAt(Drawn(Collect(PaidVisit({cbc})))[0], "number"), NumberPrefix() + "10000");
}

// A rejected sample frees its tests for a new draw on the same paid bill. Rejection is refused
// without a reason, on a sample already rejected, and on one whose test is finished.
TEST_P(SampleRoutesTest, RejectionSendsTheTestsBackToBeDrawn) {
  const int64_t cbc = LabItem("CBC", "edta"), lip = LabItem("LIP", "plain");
  const int64_t visit = PaidVisit({cbc, lip});
  const auto drawn = Drawn(Collect(visit));
  // The samples come in the order of the billed items, so the first is the edta tube and the
  // second the plain one.
  const std::string edta = N(IntAt(drawn[0], "id")), plain = N(IntAt(drawn[1], "id"));

  // Spaces alone count as no reason, and the sample stays as it was: the next request can still
  // reject it.
  auto blank = Post(lab, "/api/lab/samples/" + edta + "/reject", "{\"reason\":\"  \"}");
  EXPECT_EQ(ErrorOf(blank), "say why the sample is rejected — haemolysed, clotted, too little");
  // The reason is trimmed before it is stored, as the query below shows.
  auto ok = Post(lab, "/api/lab/samples/" + edta + "/reject", "{\"reason\":\" haemolysed \"}");
  EXPECT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(t->Text("SELECT reject_reason FROM lab_samples WHERE id = ?", {IntAt(drawn[0], "id")}),
            "haemolysed");
  auto twice = Post(lab, "/api/lab/samples/" + edta + "/reject", "{\"reason\":\"clotted\"}");
  EXPECT_EQ(ErrorOf(twice), "that sample has moved on — refresh the list");

  // The rejected tube's test waits again, without a new bill; the sample
  // leaves the lab list.
  auto lists = Parse(Get(lab, "/api/lab/samples").body);
  ASSERT_EQ(lists.Find("toCollect")->items().size(), 1u);
  // Only the edta tube waits again; the plain one is still in the lab.
  EXPECT_EQ(lists.Find("toCollect")->items()[0].Find("tubes")->items().size(), 1u);
  EXPECT_EQ(Numbers("inLab"), std::vector<std::string>{TextAt(drawn[1], "number")});
  // Still the one invoice from PaidVisit: the second draw below needs no other.
  EXPECT_EQ(t->Int("SELECT COUNT(*) FROM invoices"), 1);
  const auto redrawn = Drawn(Collect(visit));
  ASSERT_EQ(redrawn.size(), 1u);
  EXPECT_EQ(TextAt(redrawn[0], "tube"), "edta");

  // A sample with a finished test stays.
  t->Exec("UPDATE orders SET status = 'completed' WHERE sample_id = ?", {IntAt(drawn[1], "id")});
  auto done = Post(lab, "/api/lab/samples/" + plain + "/reject", "{\"reason\":\"too little\"}");
  EXPECT_EQ(ErrorOf(done), "that sample has moved on — refresh the list");
}

// The lookup forgives how a number is typed, and the label sheet forgives bad ids as long as one
// good one is left.
TEST_P(SampleRoutesTest, FindsByNumberAndPrintsLabels) {
  const int64_t cbc = LabItem("CBC", "edta"), lip = LabItem("LIP", "plain");
  const auto drawn = Drawn(Collect(PaidVisit({cbc, lip})));
  const std::string number = TextAt(drawn[1], "number");

  std::string typed = "  " + number + " ";
  // The S of the number becomes s, so a match here shows that case is ignored as well as the
  // spaces around it. The cast to unsigned char is needed because tolower is undefined for
  // negative values.
  for (char& c : typed) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string query;
  // A raw space would break the request line. The number's own characters, letters, digits and
  // hyphens, need no escaping.
  for (char c : typed) query += c == ' ' ? std::string("%20") : std::string(1, c);
  auto found = Get(lab, "/api/lab/samples/find?number=" + query);
  EXPECT_EQ(found.status, 200) << found.body;
  EXPECT_EQ(TextAt(Parse(found.body), "number"), number);
  // Well formed, but no sample has it: not found, and not a bad request.
  EXPECT_EQ(Get(lab, "/api/lab/samples/find?number=S-000000-0001").status, 404);

  const std::string a = N(IntAt(drawn[0], "id")), b = N(IntAt(drawn[1], "id"));
  // The ids come in reverse, with two unusable ones between them. The unusable ones are passed
  // over, and the file is named after the first sample drawn, not the first one asked for.
  auto pdf = Get(lab, "/api/lab/samples/labels.pdf?ids=" + b + ",x,-2," + a);
  ASSERT_EQ(pdf.status, 200) << pdf.body;
  EXPECT_EQ(pdf.Header("Content-Type"), "application/pdf");
  EXPECT_EQ(pdf.Header("Content-Disposition"),
            "inline; filename=\"labels-" + TextAt(drawn[0], "number") + ".pdf\"");
  EXPECT_EQ(pdf.body.rfind("%PDF", 0), 0u);
  // Page objects only: the [^s] keeps the page tree's /Type /Pages out of the count. Two samples,
  // two pages.
  const std::regex page("/Type\\s*/Page[^s]");
  EXPECT_EQ(
      std::distance(std::sregex_iterator(pdf.body.begin(), pdf.body.end(), page), std::sregex_iterator()), 2);
  // The tube carries when it was drawn as paper does: its full date and the
  // 24-hour clock, whole on the label.
  const Time drawn_at = timeutil::ParseRFC3339(TextAt(drawn[1], "collectedAt")).value();
  const std::string when = timeutil::Format(drawn_at, "2 Jan 2006, 15:04");
  pdftest::PdfFile label(pdf::Doc{"labels.pdf", pdf.body});
  std::string words;
  // The PDF gives up its text word by word. Joined with single spaces, a date that spans several
  // words can be searched for as one string.
  for (const pdftest::WordBox& w : label.Words(1)) words += (words.empty() ? "" : " ") + w.text;
  EXPECT_NE(words.find(when), std::string::npos) << when << " missing from " << words;
  pdftest::ExpectWithin(label.Words(1), when, 2, 48);
  // With no usable id left the answer is an error, not an empty sheet.
  auto none = Get(lab, "/api/lab/samples/labels.pdf?ids=x,-2,0");
  EXPECT_EQ(none.status, 404);
  EXPECT_EQ(ErrorOf(none), "That record no longer exists.");
}

// A drawn test appears in the lab's queue under its sample's number, which ties the bench's two
// views together. The finished lists answer even with no work done.
TEST_P(SampleRoutesTest, TheBenchQueuesDrawnWork) {
  const int64_t visit = PaidVisit({LabItem("CBC", "edta")});
  const auto drawn = Drawn(Collect(visit));
  const json::Value queue = Parse(Get(lab, "/api/lab/queue").body);
  ASSERT_EQ(queue.Find("queue")->items().size(), 1u);
  EXPECT_EQ(TextAt(queue.Find("queue")->items()[0], "sampleNumber"), TextAt(drawn[0], "number"));
  const json::Value done = Parse(Get(lab, "/api/lab/completed").body);
  EXPECT_TRUE(done.Find("items")->is_array());
  EXPECT_EQ(Get(owner, "/api/pharmacy/completed").status, 200);
  // The doctor may read reports but not the bench's queue.
  EXPECT_EQ(Get(doctor, "/api/lab/queue").status, 403);
}

// Each row is one refusal. The role is checked first: the doctor's empty object gets 403, not a
// complaint about the missing visit. The owner's row passes that check and fails only for want of
// such a visit. On the reject route an unusable id and an unusable body share one message, while
// receive names the sample.
TEST_P(SampleRoutesTest, RefusesWhatItCannotRead) {
  struct Case {
    std::string cookie, method, path, body;
    int status;
    std::string error;
  } cases[] = {
      {receptionist, "GET", "/api/lab/samples", "", 403, "Your role does not have access to this."},
      {doctor, "POST", "/api/lab/samples/collect", "{}", 403, "Your role does not have access to this."},
      {lab, "POST", "/api/lab/samples/collect", "[1]", 400, "That could not be read."},
      {lab, "POST", "/api/lab/samples/abc/receive", "", 400, "That sample could not be identified."},
      {lab, "POST", "/api/lab/samples/abc/reject", "{\"reason\":\"x\"}", 400, "That could not be read."},
      {lab, "POST", "/api/lab/samples/1/reject", "nope", 400, "That could not be read."},
      {lab, "POST", "/api/lab/samples/999/receive", "", 404, "That record no longer exists."},
      {owner, "POST", "/api/lab/samples/collect", "{\"visitId\":999}", 400,
       "there is nothing left to draw for this patient"},
  };
  for (const auto& c : cases) {
    // A GET row has no body to send, so its body field is left empty and unused.
    auto r = c.method == "GET" ? Get(c.cookie, c.path) : Post(c.cookie, c.path, c.body);
    EXPECT_EQ(r.status, c.status) << c.path;
    EXPECT_EQ(ErrorOf(r), c.error) << c.path;
  }
}

INSTANTIATE_TEST_SUITE_P(Engines, SampleRoutesTest, ::testing::Values(Engine::kSQLite, Engine::kPostgres),
                         [](const auto& info) { return servicetest::EngineName(info.param); });

}  // namespace
}  // namespace corv::labtest
