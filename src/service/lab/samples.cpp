// The sample side of Samples: who waits to be drawn, the lab's list,
// drawing and numbering, receipt, rejection and labels.
#include "service/lab/samples.h"

#include <cstdio>
#include <map>

#include "base/text.h"
#include "pdf/format.h"
#include "pdf/layouts.h"
#include "pdf/records/sample_label.h"
#include "realtime/hub.h"
#include "service/common/age_sex.h"
#include "service/common/errors.h"
#include "service/common/publish.h"

namespace corv::service {

// Answered when a status guard finds the row in another state than the action needs, for example a
// sample already received or a collection no longer booked.
const Error ErrSampleMovedOn =
    Error::Sentinel(ErrorKind::kInvalid, "that sample has moved on — refresh the list");

namespace {

const Error ErrNothingToDraw =
    Error::Sentinel(ErrorKind::kInvalid, "there is nothing left to draw for this patient");
const Error ErrSampleUnpaid =
    Error::Sentinel(ErrorKind::kInvalid, "this sample cannot be received until its bill is settled");
const Error ErrRejectNeedsReason =
    Error::Sentinel(ErrorKind::kInvalid, "say why the sample is rejected — haemolysed, clotted, too little");

// Tries per sample before NewSample gives up on finding a free number.
constexpr int kNumberAttempts = 5;

// "?, ?, ?" for n placeholders.
std::string Marks(size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += i ? ", ?" : "?";
  return s;
}

// Used for text that is printed, in the layout the caller names; a column without an instant gives
// "".
std::string LocalStamp(const store::Row& r, size_t i, std::string_view layout) {
  auto t = r.Instant(i);
  return t ? timeutil::Format(*t, layout) : "";
}

// The instant of column i as the pages read a time, "" when there is none.
std::string Stamp(const store::Row& r, size_t i) {
  auto t = r.Instant(i);
  return t ? timeutil::RFC3339UTC(*t) : "";
}

}  // namespace

// The clock is kept by reference and must outlive this object.
Samples::Samples(std::shared_ptr<store::DB> db, std::shared_ptr<realtime::Hub> hub,
                 std::shared_ptr<Billing> billing, const Clock& clock)
    : db_(std::move(db)), hub_(std::move(hub)), billing_(std::move(billing)), clock_(clock) {}

Result<std::vector<CollectVisit>> Samples::ToCollect(const Ctx& ctx) {
  // Rejecting a sample sets its orders' sample_id back to NULL, which is what brings them into
  // this list again. Only a 'booked' home collection hides its visit; once it is collected or
  // cancelled, the visit's undrawn orders can show here.
  static constexpr const char* kWaiting =
      "SELECT v.id, p.id, p.name, p.code, p.sex, p.age_years, COALESCE(v.token, ''), o.released_at, o.id, "
      "o.description, COALESCE(r.tube, '') "
      "FROM orders o JOIN visits v ON v.id = o.visit_id JOIN patients p ON p.id = v.patient_id "
      "LEFT JOIN rate_items r ON r.id = o.rate_item_id "
      "WHERE o.kind = 'lab' AND o.status IN ('in_queue', 'in_progress') AND o.sample_id IS NULL "
      "AND NOT EXISTS (SELECT 1 FROM home_collections h WHERE h.visit_id = v.id AND h.status = 'booked') "
      "ORDER BY o.released_at, v.id, o.id";
  auto rows = db_->Query(ctx, kWaiting);
  if (!rows.ok()) return Error::Wrap(rows.error(), "reading who is waiting to be drawn");
  std::vector<CollectVisit> out;
  // Holds indexes, not pointers, because out may move its elements as it grows.
  std::map<int64_t, size_t> at;  // visit id -> index in out
  for (const store::Row& r : *rows) {
    // The size is taken before the push below, so a new visit gets the index it is about to
    // occupy; for a visit already seen, the stored index stays.
    auto [it, fresh] = at.try_emplace(r.Int(0), out.size());
    if (fresh) {
      CollectVisit v;
      v.visit_id = r.Int(0);
      v.patient_id = r.Int(1);
      v.patient_name = r.Text(2);
      v.patient_code = r.Text(3);
      v.age_sex = AgeSex(r.OptInt(5), r.Text(4));
      v.token = r.Text(6);
      // Rows come in release order, so the first row of a visit carries its earliest release.
      v.paid_at = Stamp(r, 7);
      out.push_back(std::move(v));
    }
    CollectVisit& v = out[it->second];
    const std::string tube = r.Text(10);
    TubeGroup* group = nullptr;
    for (auto& g : v.tubes) {
      if (g.tube == tube) group = &g;
    }
    // Two EDTA orders and one plain order make two groups, of two tests and one. The pointer is
    // found afresh for each row, since adding a group can move the others. An order with no tube
    // code goes into the group labelled "Sample".
    if (!group) group = &v.tubes.emplace_back(TubeGroup{tube, TubeLabel(tube), {}});
    group->tests.push_back({r.Int(8), r.Text(9)});
  }
  return out;
}

// The one reader behind InLab, ByNumber and ByIDs. The filter is pasted into the SQL as it stands,
// so it must be fixed text with a "?" for each value, and the values go in args. It may use the
// aliases s, p and c.
Result<std::vector<Sample>> Samples::samples(const Ctx& ctx, std::string_view filter,
                                             const store::Args& args) {
  // Columns are read by position below, so a new one belongs at the end or the indexes must shift
  // with it. The NOT EXISTS is the paid flag: it is true when no linked order is in
  // 'pending_payment', and so also for a sample with no linked orders.
  const std::string query =
      "SELECT s.id, s.number, s.visit_id, p.id, p.name, p.code, p.sex, p.age_years, s.tube, s.status, "
      "s.home_collection_id IS NOT NULL, s.collected_at, COALESCE(c.name, ''), s.received_at, "
      "s.reject_reason, "
      "NOT EXISTS (SELECT 1 FROM orders o WHERE o.sample_id = s.id AND o.status = 'pending_payment') "
      "FROM lab_samples s JOIN patients p ON p.id = s.patient_id LEFT JOIN staff c ON c.id = s.collected_by "
      "WHERE " +
      std::string(filter) + " ORDER BY s.collected_at, s.id";
  auto rows = db_->Query(ctx, query, args);
  if (!rows.ok()) return Error::Wrap(rows.error(), "reading samples");
  std::vector<Sample> out;
  std::map<int64_t, size_t> at;
  for (const store::Row& r : *rows) {
    Sample s;
    s.id = r.Int(0);
    s.number = r.Text(1);
    s.visit_id = r.Int(2);
    s.patient_id = r.Int(3);
    s.patient_name = r.Text(4);
    s.patient_code = r.Text(5);
    s.age_sex = AgeSex(r.OptInt(7), r.Text(6));
    s.tube = r.Text(8);
    s.tube_label = TubeLabel(s.tube);
    s.status = r.Text(9);
    s.home = r.Bool(10);
    s.collected_at = Stamp(r, 11);
    s.collected_label = LocalStamp(r, 11, pdf::kPaperTime);
    s.collected_by = r.Text(12);
    s.received_at = Stamp(r, 13);
    s.reject_reason = r.Text(14);
    s.paid = r.Bool(15);
    at[s.id] = out.size();
    out.push_back(std::move(s));
  }
  // Without this the next query would contain "IN ()", which PostgreSQL rejects.
  if (out.empty()) return out;
  store::Args ids;
  for (const auto& s : out) ids.emplace_back(s.id);
  // One query fetches the tests of all the samples found, instead of one query for each sample.
  CORV_ASSIGN_OR_RETURN(
      auto tests, db_->Query(ctx,
                             "SELECT sample_id, id, description, status FROM orders WHERE sample_id IN (" +
                                 Marks(ids.size()) + ") ORDER BY id",
                             ids));
  for (const store::Row& r : tests) {
    // The lookup cannot miss: the query returns only orders whose sample_id is among the ids just
    // collected from out.
    Sample& s = out[at.at(r.Int(0))];
    s.tests.push_back({r.Int(1), r.Text(2)});
    if (r.Text(3) == "completed") ++s.done;
  }
  return out;
}

// A received sample leaves the list once none of its orders is in_queue or in_progress; a rejected
// one leaves at once.
Result<std::vector<Sample>> Samples::InLab(const Ctx& ctx) {
  return samples(ctx,
                 "s.status = 'collected' OR (s.status = 'received' AND EXISTS (SELECT 1 FROM orders o "
                 "WHERE o.sample_id = s.id AND o.status IN ('in_queue', 'in_progress')))",
                 {});
}

// Typing " s-250102-0013 " finds S-250102-0013, while the not-found message repeats the number as
// it was typed.
Result<Sample> Samples::ByNumber(const Ctx& ctx, std::string_view number) {
  CORV_ASSIGN_OR_RETURN(auto found, samples(ctx, "s.number = ?", {text::ToUpper(text::TrimSpace(number))}));
  if (found.empty()) return NotFound("sample " + std::string(number));
  return std::move(found.front());
}

// Samples come back by collection time and then id, not in the order of ids. Unknown ids are
// dropped and a repeated id gives one sample, so the result can be shorter than the list asked
// for.
Result<std::vector<Sample>> Samples::ByIDs(const Ctx& ctx, const std::vector<int64_t>& ids) {
  if (ids.empty()) return std::vector<Sample>{};
  store::Args args(ids.begin(), ids.end());
  return samples(ctx, "s.id IN (" + Marks(ids.size()) + ")", args);
}

// A home_id of 0 means the counter: only released orders are drawn, and the samples count as
// received at once.
Result<std::vector<Sample>> Samples::Collect(const Ctx& ctx, int64_t visit_id, const domain::Staff& by) {
  return collect(ctx, visit_id, 0, by);
}

// Shared by the counter and home draws. A home_id above 0 also takes orders still in
// pending_payment, makes the samples 'collected' instead of 'received', and closes the booking in
// the same transaction.
Result<std::vector<Sample>> Samples::collect(const Ctx& ctx, int64_t visit_id, int64_t home_id,
                                             const domain::Staff& by) {
  const std::string statuses =
      home_id > 0 ? "'pending_payment', 'in_queue', 'in_progress'" : "'in_queue', 'in_progress'";
  std::vector<int64_t> made;
  Error err = db_->InTx(ctx, [&](store::Tx& tx) -> Error {
    if (home_id > 0) {
      // The collection's row first, as a cancel takes it: the two then take
      // turns instead of each holding what the other waits for.
      CORV_ASSIGN_OR_RETURN(
          auto home,
          tx.QueryRow(tx.dialect().LockRows("SELECT status FROM home_collections WHERE id = ?"), {home_id}));
      if (home.Text(0) != "booked") return ErrSampleMovedOn;
    }
    // The orders are read through LockRows because a second draw of the same visit at that moment
    // could otherwise put one order into two samples. The tube comes from a subselect, not a LEFT
    // JOIN, as PostgreSQL does not allow a row lock on the nullable side of an outer join.
    CORV_ASSIGN_OR_RETURN(
        auto rows,
        tx.Query(
            tx.dialect().LockRows(
                "SELECT o.id, COALESCE((SELECT r.tube FROM rate_items r WHERE r.id = o.rate_item_id), ''), "
                "v.patient_id FROM orders o JOIN visits v ON v.id = o.visit_id "
                "WHERE o.visit_id = ? AND o.kind = 'lab' AND o.sample_id IS NULL AND o.status IN (" +
                statuses + ") ORDER BY o.id"),
            {visit_id}));
    if (rows.empty()) return ErrNothingToDraw;
    struct Group {
      std::string tube;
      std::vector<int64_t> orders;
    };
    std::vector<Group> groups;
    for (const store::Row& r : rows) {
      const std::string tube = r.Text(1);
      Group* g = nullptr;
      for (auto& x : groups) {
        if (x.tube == tube) g = &x;
      }
      // The pointer is used before the next group is added, which matters because adding one may
      // move the vector's elements.
      if (!g) g = &groups.emplace_back(Group{tube, {}});
      g->orders.push_back(r.Int(0));
    }
    // All the rows belong to one visit and so to one patient, and rows is known not to be empty
    // here.
    const int64_t patient_id = rows[0].Int(2);
    for (const Group& g : groups) {
      // One sample for each tube: orders for edta, edta and plain make two samples, the first
      // linked to two orders.
      CORV_ASSIGN_OR_RETURN(int64_t id, NewSample(tx, visit_id, patient_id, g.tube, by.id,
                                                  home_id > 0 ? "collected" : "received", home_id));
      for (int64_t order : g.orders) {
        CORV_RETURN_IF_ERROR(tx.Exec("UPDATE orders SET sample_id = ? WHERE id = ?", {id, order}).error());
      }
      made.push_back(id);
    }
    if (home_id > 0) {
      // Marked in the same transaction, so a collection is never drawn twice
      // nor left booked with its samples made.
      CORV_ASSIGN_OR_RETURN(auto marked,
                            tx.Exec("UPDATE home_collections SET status = 'collected', collected_at = ? "
                                    "WHERE id = ? AND status = 'booked'",
                                    {clock_.Now(), home_id}));
      if (marked.rows_affected == 0) return ErrSampleMovedOn;
    }
    PublishAfterCommit(tx, hub_, realtime::topic::kLab, "samples_changed");
    return {};
  });
  if (err) return err;
  // Read again after the commit, so the answer carries the numbers, labels and linked tests as
  // stored.
  return ByIDs(ctx, made);
}

// Numbers a tube by counting the day's samples and relies on the database's unique constraint to
// catch a clash. It must run inside the caller's transaction, so that the sample and the links to
// its orders are kept or undone together.
Result<int64_t> Samples::NewSample(store::Tx& tx, int64_t visit_id, int64_t patient_id, std::string_view tube,
                                   int64_t by, std::string_view status, int64_t home_id) {
  const Time now = clock_.Now();
  const std::string prefix = "S-" + timeutil::Format(now, "060102") + "-";
  // received_by and received_at are filled together or both left NULL, depending on this.
  const bool received = status == "received";
  for (int n = 0; n < kNumberAttempts; ++n) {
    int64_t id = 0;
    // A clash on the number undoes only this attempt: on PostgreSQL a failed
    // statement would otherwise abort the whole transaction.
    Error err = tx.Savepoint([&](store::Tx& sp) -> Error {
      CORV_ASSIGN_OR_RETURN(
          auto row, sp.QueryRow("SELECT COUNT(*) FROM lab_samples WHERE number LIKE ?", {prefix + "%"}));
      char seq[32];
      // Adding n moves each retry on by one even if the count has not changed. With 12 samples
      // numbered today the first try is 0013; if that is taken and the count still reads 12, the
      // next is 0014. The width is a minimum, so 10000 is written with five digits.
      std::snprintf(seq, sizeof seq, "%04lld", static_cast<long long>(n + row.Int(0) + 1));
      auto inserted = sp.InsertID(
          "INSERT INTO lab_samples (number, visit_id, patient_id, tube, status, home_collection_id, "
          "collected_by, "
          "collected_at, received_by, received_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
          {prefix + seq, visit_id, patient_id, tube, status,
           home_id > 0 ? store::Value(home_id) : store::Value(nullptr), by, now,
           received ? store::Value(by) : store::Value(nullptr),
           received ? store::Value(now) : store::Value(nullptr)});
      if (!inserted.ok()) return inserted.error();
      id = *inserted;
      return {};
    });
    if (!err) return id;
    // Only a clash is worth another try; any other failure goes back to the caller, whose
    // transaction then rolls back.
    if (!store::IsUniqueViolation(err)) return err;
  }
  return Error::New("could not number the sample");
}

// Takes in a tube that was drawn at home. One drawn at the counter is already 'received' and is
// refused here as moved on.
Result<Sample> Samples::Receive(const Ctx& ctx, int64_t sample_id, const domain::Staff& by) {
  CORV_ASSIGN_OR_RETURN(auto found, ByIDs(ctx, {sample_id}));
  if (found.empty()) return NotFound("sample " + std::to_string(sample_id));
  // Status is looked at before payment, so a sample that has already been received or rejected is
  // not reported as unpaid.
  if (found[0].status != "collected") return ErrSampleMovedOn;
  if (!found[0].paid) return ErrSampleUnpaid;
  Error err = db_->InTx(ctx, [&](store::Tx& tx) -> Error {
    // The WHERE repeats the status test, so a sample that changed after the read above is not
    // overwritten.
    CORV_RETURN_IF_ERROR(
        tx.Exec("UPDATE lab_samples SET status = 'received', received_by = ?, received_at = ? "
                "WHERE id = ? AND status = 'collected'",
                {by.id, clock_.Now(), sample_id})
            .error());
    PublishAfterCommit(tx, hub_, realtime::topic::kLab, "samples_changed");
    return {};
  });
  if (err) return err;
  // Read a second time so the answer shows the new status and receipt time.
  CORV_ASSIGN_OR_RETURN(found, ByIDs(ctx, {sample_id}));
  if (found.empty()) return NotFound("sample " + std::to_string(sample_id));
  return std::move(found.front());
}

// A reason of nothing but spaces is refused, and the trimmed text is what gets stored.
Error Samples::Reject(const Ctx& ctx, int64_t sample_id, std::string_view reason, const domain::Staff& by) {
  const std::string why = text::TrimSpace(reason);
  if (why.empty()) return ErrRejectNeedsReason;
  return db_->InTx(ctx, [&](store::Tx& tx) -> Error {
    // The conditions sit inside the UPDATE, so testing and changing are one statement. One
    // completed order is enough to block the rejection, as its result came from this tube.
    CORV_ASSIGN_OR_RETURN(
        auto res,
        tx.Exec("UPDATE lab_samples SET status = 'rejected', reject_reason = ?, rejected_by = ?, "
                "rejected_at = ? WHERE id = ? AND status IN ('collected', 'received') AND NOT EXISTS "
                "(SELECT 1 FROM orders o WHERE o.sample_id = lab_samples.id AND o.status = 'completed')",
                {why, by.id, clock_.Now(), sample_id}));
    if (res.rows_affected == 0) return ErrSampleMovedOn;
    // The orders keep their status and lose only the link, so those already released go straight
    // back to the waiting list. This has to follow the UPDATE above, whose NOT EXISTS finds
    // completed orders through that same link.
    CORV_RETURN_IF_ERROR(
        tx.Exec("UPDATE orders SET sample_id = NULL WHERE sample_id = ?", {sample_id}).error());
    PublishAfterCommit(tx, hub_, realtime::topic::kLab, "samples_changed");
    return {};
  });
}

// Labels come out in the order ByIDs gives, by collection time. Ids that match nothing are
// skipped, and an empty list of ids ends as not found.
Result<pdf::Doc> Samples::Labels(const Ctx& ctx, const std::vector<int64_t>& ids) {
  CORV_ASSIGN_OR_RETURN(auto found, ByIDs(ctx, ids));
  if (found.empty()) return NotFound("samples");
  std::vector<pdf::SampleLabel> labels;
  for (const Sample& s : found) {
    std::vector<std::string> names;
    for (const auto& t : s.tests) names.push_back(t.name);
    labels.push_back(
        {s.patient_name, s.age_sex, s.number, s.tube_label, text::Join(names, ", "), s.collected_label});
  }
  return pdf::SampleLabels(labels);
}

}  // namespace corv::service
