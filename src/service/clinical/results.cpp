// Finished work: a bench's completed list, and for the doctor the newest
// results of their own orders and the tests still out.
#include <algorithm>

#include "service/clinical/clinical.h"
#include "service/clinical/finished_work.h"
#include "service/clinical/result_values.h"
#include "service/common/age_sex.h"
#include "store/collect.h"

namespace corv::service {

// Merges two sources, lab orders and imaging studies, into one list by completion time. Lab rows
// are identified by order_id and studies by study_id.
Result<std::vector<ResultSummary>> Clinical::RecentResults(const Ctx& ctx, int64_t doctor_id, int limit) {
  if (limit <= 0) limit = 10;
  auto on = db_->On(ctx);
  // Both queries get the full limit, because all the rows that survive the final cut may come from
  // one of them: with a limit of 10, up to 20 rows are merged and 10 kept.
  auto labs = on.Query(kRecentLabResultsSQL, {doctor_id, limit});
  if (!labs.ok()) return Error::Wrap(labs.error(), "reading recent results");
  std::vector<ResultSummary> out = store::Collect(*labs, [](const store::Row& r) {
    ResultSummary s;
    s.order_id = r.Int(0);
    s.visit_id = r.Int(1);
    s.patient_id = r.Int(2);
    s.patient_name = r.Text(3);
    s.test = r.Text(4);
    s.report_count = r.Int(5);
    // For a lab row a report means an attached file; a study's has_report is set from its status
    // by SetStudyOutcome instead.
    s.has_report = s.report_count > 0;
    s.completed_at = TimeText(r, 6);
    return s;
  });
  // Values and flags are fetched for all the orders at once, rather than by a query per row.
  std::vector<int64_t> ids;
  for (const auto& s : out) ids.push_back(s.order_id);
  auto summaries = ValueSummaries(on, ids);
  if (!summaries.ok()) return Error::Wrap(summaries.error(), "reading a result");
  auto flags = ResultFlags(on, ids);
  if (!flags.ok()) return Error::Wrap(flags.error(), "reading a result");
  for (auto& s : out) {
    // Orders without values or without a flag are absent from these maps, and the lookup then
    // yields an empty text.
    s.summary = (*summaries)[s.order_id];
    s.flag = (*flags)[s.order_id];
  }

  auto studies = on.Query(kRecentStudiesSQL, {doctor_id, limit});
  if (!studies.ok()) return Error::Wrap(studies.error(), "reading recent reports");
  for (const store::Row& r : *studies) {
    ResultSummary s;
    s.study_id = r.Int(0);
    s.visit_id = r.Int(1);
    s.patient_id = r.Int(2);
    s.patient_name = r.Text(3);
    s.test = r.Text(4);
    // The arguments are the status, the impression and the number of files, in that column order.
    SetStudyOutcome(s, r.Text(5), r.Text(6), r.Int(7));
    s.completed_at = TimeText(r, 8);
    out.push_back(std::move(s));
  }
  // Lab rows first among equal times.
  std::stable_sort(out.begin(), out.end(),
                   [](const ResultSummary& a, const ResultSummary& b) { return a.completed_at > b.completed_at; });
  // The cut must follow the sort, or late studies would be lost behind older lab rows.
  if (out.size() > static_cast<size_t>(limit)) out.resize(limit);
  return out;
}

// Fills only part of QueueItem; the fields not set here keep their defaults and are still passed
// to its WriteJSON.
Result<std::vector<QueueItem>> Clinical::SentForTests(const Ctx& ctx, int64_t doctor_id) {
  auto rows = db_->Query(ctx, kTestsOutSQL, {doctor_id});
  if (!rows.ok()) return Error::Wrap(rows.error(), "reading sent tests");
  return store::Collect(*rows, [](const store::Row& r) {
    QueueItem q;
    q.order_id = r.Int(0);
    q.visit_id = r.Int(1);
    q.token = r.OptText(2);
    q.patient_name = r.Text(3);
    q.description = r.Text(4);
    q.status = r.Text(5);
    q.ordered_at = TimeText(r, 6);
    return q;
  });
}

Result<std::vector<QueueItem>> Clinical::Completed(const Ctx& ctx, std::string_view kind, int limit) {
  // An out-of-range limit falls back to 50 rather than to the nearest bound: 500 gives 50, not
  // 200.
  if (limit < 1 || limit > 200) limit = 50;
  auto on = db_->On(ctx);
  auto rows = on.Query(kWorkDoneSQL, {std::string(kind), limit});
  if (!rows.ok()) return Error::Wrap(rows.error(), "reading completed " + std::string(kind) + " work");
  std::vector<QueueItem> out = store::Collect(*rows, [](const store::Row& r) {
    QueueItem q;
    q.order_id = r.Int(0);
    q.visit_id = r.Int(1);
    q.token = r.OptText(2);
    q.patient_name = r.Text(3);
    // The age may be null, so it is read as optional and the helper words the result with or
    // without it.
    q.age_sex = AgeAndSexWord(r.OptInt(4), r.Text(5));
    q.allergies = r.Text(6);  // who did the work
    q.description = r.Text(7);
    q.doctor = r.OptText(8);
    q.status = r.Text(9);
    q.ordered_at = TimeText(r, 10);
    q.notes = r.Text(11);
    q.unit = r.Text(12);  // the newest report file
    return q;
  });
  std::vector<int64_t> ids;
  for (const auto& q : out) ids.push_back(q.order_id);
  auto summaries = ValueSummaries(on, ids);
  if (!summaries.ok()) return Error::Wrap(summaries.error(), "reading a completed row");
  // In this list result_type carries the text of the result's values, such as "Hb 12.5", and is
  // empty for work that has none.
  for (auto& q : out) q.result_type = (*summaries)[q.order_id];
  return out;
}

}  // namespace corv::service
