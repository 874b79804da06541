// The day's lists: bills waiting at a till, the queue of the day's work
// (DaysWork: the day's visits and the earlier days' it still holds), and
// one doctor's queue split into ready and waiting.
#include <map>
#include <vector>

#include "base/text.h"
#include "service/clinical/orders.h"
#include "service/common/age_sex.h"
#include "service/common/open_visits.h"
#include "service/reception/reception.h"
#include "store/collect.h"

namespace corv::service {

// Joining the line descriptions into one text ("X-ray, Dressing") keeps each bill to a single row.
// The left joins keep a bill that has no visit, and so no token, or no lines.
Result<std::vector<PendingPayment>> Reception::PendingPayments(const Ctx& ctx, std::string_view till) {
  // Grouped by every selected column so both engines accept it alike.
  auto rows = db_->Query(ctx,
                         "SELECT i.id, i.number, p.name, v.token, i.total_paise, i.till, "
                         "GROUP_CONCAT(ii.description, ', ') "
                         "FROM invoices i JOIN patients p ON p.id = i.patient_id "
                         "LEFT JOIN visits v ON v.id = i.visit_id "
                         "LEFT JOIN invoice_items ii ON ii.invoice_id = i.id "
                         "WHERE i.till = ? AND i.status IN ('pending_payment', 'due') "
                         "GROUP BY i.id, i.number, p.name, v.token, i.total_paise, i.till, i.created_at "
                         "ORDER BY i.created_at, i.id",
                         {std::string(till)});
  if (!rows.ok()) return Error::Wrap(rows.error(), "listing pending payments");
  return store::Collect(*rows, ScanPending);
}

PendingPayment Reception::ScanPending(const store::Row& r) {
  // The values follow the order of PendingPayment's fields, not of the columns: the descriptions,
  // column 6, come before the total, column 4. A query that uses this must select its seven
  // columns in the order PendingPayments does.
  return PendingPayment{r.Int(0), r.Text(1), r.Text(2), r.OptText(3), r.Text(6), r.Int(4), r.Text(5)};
}

Result<std::vector<QueueRow>> Reception::QueuedVisits(const Ctx& ctx, int64_t doctor_id, bool with_closed) {
  const Date local = timeutil::LocalDate(clock_.Now());
  const std::string today = local.String();
  // The day's work (DaysWork): today's visits and the earlier days' it
  // still holds.
  Clause work = DaysWork(local);
  // The unpaid total and the vitals check are subqueries, not joins, so a visit with two unpaid
  // bills stays one row, with their sum in due_paise.
  std::string sql =
      "SELECT v.id, v.token, p.name, p.age_years, p.sex, s.name, v.kind, v.status, "
      "COALESCE((SELECT SUM(i.total_paise) FROM invoices i WHERE i.visit_id = v.id "
      "AND i.status IN ('pending_payment', 'due')), 0), "
      "EXISTS (SELECT 1 FROM vitals vt WHERE vt.visit_id = v.id), v.token_date "
      "FROM visits v JOIN patients p ON p.id = v.patient_id LEFT JOIN staff s ON s.id = v.doctor_id "
      "WHERE " +
      work.sql + " AND v.status <> 'cancelled'";
  // The arguments of DaysWork go first because its ? marks come first in the SQL; the doctor's id
  // is added only after them, along with its own condition.
  store::Args args = std::move(work.args);
  if (!with_closed) sql += " AND v.status <> 'closed'";
  if (doctor_id > 0) {
    sql += " AND v.doctor_id = ?";
    args.emplace_back(doctor_id);
  }
  sql += " ORDER BY CASE WHEN v.kind = 'casualty' THEN 0 ELSE 1 END, v.arrived_at, v.id";
  auto rows = db_->Query(ctx, sql, args);
  if (!rows.ok()) return Error::Wrap(rows.error(), "reading today's queue");
  return store::Collect(*rows, [&today](const store::Row& r) {
    QueueRow q;
    q.visit_id = r.Int(0);
    q.token = r.OptText(1);
    q.patient_name = r.Text(2);
    q.age_sex = AgeAndSexWord(r.OptInt(3), r.Text(4));
    q.doctor = r.OptText(5);
    q.kind = r.Text(6);
    q.status = r.Text(7);
    q.due_paise = r.Int(8);
    q.has_vitals = r.Bool(9);
    // The day is kept only when it is not today, which is how a reader tells a visit carried over
    // from an earlier day.
    if (std::string day = r.Text(10); day != today) q.token_date = std::move(day);
    return q;
  });
}

// Reads the doctor's queue without closed visits and deals it into two lists. Each list keeps the
// queue's order, so casualty visits still come first.
Result<DoctorQueueLists> Reception::DoctorQueue(const Ctx& ctx, int64_t doctor_id) {
  const Date today = timeutil::LocalDate(clock_.Now());
  CORV_ASSIGN_OR_RETURN(std::vector<QueueRow> queue, QueuedVisits(ctx, doctor_id, false));
  DoctorQueueLists lists;
  // Visits that pass this test go straight to the ready list, whatever vitals or results are
  // missing.
  auto seen_to = [](const QueueRow& q) {
    return q.kind == "casualty" || q.status == "with_doctor" || q.status == "in_service" ||
           q.status == "closed";
  };
  // The health checks still waiting for results, asked of all the waiting
  // visits at once; a failure there counts as nothing outstanding.
  std::vector<int64_t> waiting;
  for (const QueueRow& q : queue) {
    if (!seen_to(q)) waiting.push_back(q.visit_id);
  }
  std::map<int64_t, std::string> pending = ResultsPending(ctx, *db_, waiting);
  for (QueueRow& q : queue) {
    bool ready = seen_to(q);
    if (!ready) {
      if (auto it = pending.find(q.visit_id); it != pending.end()) q.waiting_for = it->second;
      // Both conditions are needed: a visit with vitals but a result outstanding waits, and so
      // does one with no result outstanding but no vitals taken.
      ready = q.waiting_for.empty() && q.has_vitals;
    }
    (ready ? lists.ready : lists.waiting).push_back(std::move(q));
  }
  // Counted by a query of its own, since the queue read above leaves closed visits out and its
  // length would miss them.
  const Clause count = SeenCount(today, doctor_id);
  auto seen = db_->QueryRow(ctx, count.sql, count.args);
  if (!seen.ok()) return Error::Wrap(seen.error(), "reading today's queue");
  lists.seen_today = seen->Int(0);
  return lists;
}

}  // namespace corv::service
