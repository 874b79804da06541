// The home-collection side of Samples: booking, the day's list, collecting
// at the address and cancelling.
#include <map>

#include "base/text.h"
#include "realtime/hub.h"
#include "service/appointments/sessions.h"
#include "service/billing/billing.h"
#include "service/common/age_sex.h"
#include "service/common/client_id.h"
#include "service/common/errors.h"
#include "service/common/publish.h"
#include "service/lab/samples.h"

namespace corv::service {

namespace {

// Answers two checks in BookHome: the first look at the request, and the lookup of each test,
// where an id that is unknown, inactive or not routed to the lab gives the same message.
const Error ErrBadBooking =
    Error::Sentinel(ErrorKind::kInvalid,
                    "a home collection needs a day from today, a time, the address and at least one test");
// CancelHome can answer this twice: from its first read, and again from the locked bill if a
// payment landed in between.
const Error ErrCollectionPaid =
    Error::Sentinel(ErrorKind::kInvalid, "this collection is paid for — refund the bill first");

// A slot is a two-digit 24-hour time: 09:30, never 9:30 or 24:00.
bool IsSlot(std::string_view slot) { return slot.size() == 5 && ParseClock(slot).has_value(); }

}  // namespace

// Checks the request, then inserts in the order the ids are needed: the visit first, the bill on
// that visit, and the collection pointing at both. The lambda hands the new id out through the
// captured variable, and home reads the row back after the commit, so the answer has the same form
// as an entry of the day's list.
Result<HomeCollection> Samples::BookHome(const Ctx& ctx, const BookHomeRequest& req,
                                         const domain::Staff& by) {
  // Trimmed before the check, so an address of spaces alone counts as empty, and the same trimmed
  // text goes to the collection and the patient.
  const std::string address = text::TrimSpace(req.address);
  const Time now = clock_.Now();
  const std::string today = timeutil::LocalDate(now).String();
  // The day is compared with today as text, which follows the calendar only while both are written
  // year first with zero-padded parts. Today itself passes.
  if (!ParseDate(req.day).ok() || req.day < today || !IsSlot(req.slot) || address.empty() ||
      req.tests.empty()) {
    return ErrBadBooking;
  }
  int64_t id = 0;
  // The visit, its bill (with the lab orders waiting for payment) and the
  // collection are one transaction: a booking that fails leaves nothing.
  Error err = db_->InTx(ctx, [&](store::Tx& tx) -> Error {
    // A missing row means the client sent a bad test and becomes ErrBadBooking; any other database
    // error is passed on as it is, so a failing database is not reported as a bad request.
    for (int64_t test : req.tests) {
      auto item =
          tx.QueryRow("SELECT 1 FROM rate_items WHERE id = ? AND active = 1 AND routes_to = 'lab'", {test});
      if (!item.ok()) return item.error().Is(store::ErrNoRows) ? ErrBadBooking : item.error();
    }
    CORV_RETURN_IF_ERROR(CheckClientID(tx, "patients", req.patient_id, "patient"));
    // A collector id of 0 or less means nobody is assigned yet: it skips this check and is stored
    // below as NULL, which homes reads back as 0.
    if (req.collector_id > 0) CORV_RETURN_IF_ERROR(CheckClientID(tx, "staff", req.collector_id, "collector"));
    // token_date takes the day of the collection, not the day of booking, while arrived_at and the
    // other times take the moment of booking.
    auto visit = tx.InsertID(
        "INSERT INTO visits (patient_id, token_date, kind, reason, status, arrived_at, home_collection, "
        "created_at, updated_at) VALUES (?, ?, 'op', 'Home collection', 'registered', ?, 1, ?, ?)",
        {req.patient_id, req.day, now, now, now});
    if (!visit.ok()) return Error::Wrap(visit.error(), "booking the collection");
    std::vector<LineRequest> lines;
    // Ids are not merged: a test named twice in the request gives two lines on the bill.
    for (int64_t test : req.tests) lines.push_back(LineRequest{.rate_item_id = test});
    CORV_ASSIGN_OR_RETURN(auto bill,
                          billing_->CreateInvoiceTx(tx, req.patient_id, *visit, "reception", by.id, lines));
    CORV_ASSIGN_OR_RETURN(
        id, tx.InsertID("INSERT INTO home_collections (patient_id, visit_id, invoice_id, day, slot, address, "
                        "collector_id, note, created_by, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                        {req.patient_id, *visit, bill.id, req.day, req.slot, address,
                         req.collector_id > 0 ? store::Value(req.collector_id) : store::Value(nullptr),
                         text::TrimSpace(req.note), by.id, now}));
    // A patient without an address on record takes the booking's; failing
    // that is no reason to lose the booking.
    (void)tx.Savepoint([&](store::Tx& sp) {
      // The condition on an empty address keeps one already on record from being overwritten. The
      // savepoint confines a failure to this update, so the transaction around it can still
      // commit.
      return sp
          .Exec("UPDATE patients SET address = ? WHERE id = ? AND address = ''", {address, req.patient_id})
          .error();
    });
    PublishAfterCommit(tx, hub_, realtime::topic::kLab, "samples_changed");
    return {};
  });
  if (err) return err;
  // Runs outside the transaction: an error here does not undo the booking.
  return home(ctx, id);
}

// The shared reader behind HomeDay and home. The filter is pasted into the SQL as it stands, so it
// must be fixed text from the code, with every outside value passed through args. Tests and tubes
// come from a second query covering all the visits found, instead of one query per collection.
Result<std::vector<HomeCollection>> Samples::homes(const Ctx& ctx, std::string_view filter,
                                                   const store::Args& args) {
  const std::string query =
      "SELECT h.id, p.id, p.name, p.sex, p.age_years, p.phone, h.day, h.slot, h.address, "
      "COALESCE(h.collector_id, 0), COALESCE(c.name, ''), h.note, h.status, COALESCE(h.invoice_id, 0), "
      "COALESCE(i.status, ''), COALESCE(i.total_paise, 0), "
      "COALESCE((SELECT m.mode FROM payments m WHERE m.invoice_id = h.invoice_id ORDER BY m.id LIMIT 1), "
      "''), "
      "h.visit_id "
      "FROM home_collections h JOIN patients p ON p.id = h.patient_id LEFT JOIN staff c ON c.id = "
      "h.collector_id "
      "LEFT JOIN invoices i ON i.id = h.invoice_id WHERE " +
      std::string(filter) + " ORDER BY h.day, h.slot, h.id";
  auto rows = db_->Query(ctx, query, args);
  if (!rows.ok()) return Error::Wrap(rows.error(), "reading home collections");
  std::vector<HomeCollection> out;
  // Holds positions in out, not pointers, because out may move its elements as it grows.
  std::map<int64_t, std::vector<size_t>> by_visit;
  for (const store::Row& r : *rows) {
    HomeCollection h;
    h.id = r.Int(0);
    h.patient_id = r.Int(1);
    h.patient_name = r.Text(2);
    h.age_sex = AgeSex(r.OptInt(4), r.Text(3));
    h.phone = r.Text(5);
    h.day = r.Text(6);
    h.slot = r.Text(7);
    h.address = r.Text(8);
    h.collector_id = r.Int(9);
    h.collector = r.Text(10);
    h.note = r.Text(11);
    h.status = r.Text(12);
    h.invoice_id = r.Int(13);
    h.paid = r.Text(14) == "paid";
    // An unpaid collection owes the whole bill total; one without a bill reads as unpaid with a
    // total of 0, so it owes nothing.
    h.due_paise = h.paid ? 0 : r.Int(15);
    h.paid_mode = r.Text(16);
    h.visit_id = r.Int(17);
    by_visit[h.visit_id].push_back(out.size());
    out.push_back(std::move(h));
  }
  // With no visits the list of marks below would be empty, and "IN ()" is not valid SQL in many
  // databases.
  if (out.empty()) return out;
  store::Args visits;
  std::string marks;
  for (const auto& [visit, _] : by_visit) {
    // Tested before the visit is added, so the first gets no comma: three visits give "?, ?, ?",
    // matching the three arguments in order.
    marks += visits.empty() ? "?" : ", ?";
    visits.emplace_back(visit);
  }
  CORV_ASSIGN_OR_RETURN(auto orders,
                        db_->Query(ctx,
                                   "SELECT o.visit_id, o.description, COALESCE(r.tube, '') FROM orders o "
                                   "LEFT JOIN rate_items r ON r.id = o.rate_item_id WHERE o.kind = 'lab' AND "
                                   "o.status <> 'cancelled' AND o.visit_id IN (" +
                                       marks + ") ORDER BY o.id",
                                   visits));
  std::map<int64_t, std::vector<std::string>> names;
  for (const store::Row& r : orders) {
    names[r.Int(0)].push_back(r.Text(1));
    const std::string label = TubeLabel(r.Text(2));
    for (size_t i : by_visit[r.Int(0)]) {
      auto& tubes = out[i].tubes;
      // Each tube label is listed once per collection, in order of the first test needing it:
      // three tests labelled A, B, A give A, B.
      if (std::find(tubes.begin(), tubes.end(), label) == tubes.end()) tubes.push_back(label);
    }
  }
  for (auto& h : out) h.tests = text::Join(names[h.visit_id], ", ");
  return out;
}

Result<std::vector<HomeCollection>> Samples::HomeDay(const Ctx& ctx, std::string_view day) {
  return homes(ctx, "h.day = ? AND h.status <> 'cancelled'", {day});
}

// Unlike HomeDay this also finds cancelled collections, so CollectHome and CancelHome can answer
// that one has moved on, not that it does not exist.
Result<HomeCollection> Samples::home(const Ctx& ctx, int64_t id) {
  CORV_ASSIGN_OR_RETURN(auto found, homes(ctx, "h.id = ?", {id}));
  if (found.empty()) return NotFound("home collection " + std::to_string(id));
  return std::move(found.front());
}

Result<std::vector<Sample>> Samples::CollectHome(const Ctx& ctx, int64_t id, const domain::Staff& by) {
  CORV_ASSIGN_OR_RETURN(HomeCollection h, home(ctx, id));
  if (h.status != "booked") return ErrSampleMovedOn;
  return collect(ctx, h.visit_id, id, by);
}

// The checks on this first read refuse the plain cases without opening a transaction; those on the
// locked rows decide. Orders, bill, visit and collection are then cancelled together or not at
// all.
Error Samples::CancelHome(const Ctx& ctx, int64_t id) {
  CORV_ASSIGN_OR_RETURN(HomeCollection h, home(ctx, id));
  if (h.status != "booked") return ErrSampleMovedOn;
  if (h.paid) return ErrCollectionPaid;
  return db_->InTx(ctx, [&](store::Tx& tx) -> Error {
    // Settlement or another cancel may have come in between: decide again
    // on the locked rows. The bill's row is locked too, so a settlement
    // under way is waited for and then read as paid.
    CORV_ASSIGN_OR_RETURN(
        auto row,
        tx.QueryRow(tx.dialect().LockRows("SELECT status FROM home_collections WHERE id = ?"), {id}));
    if (row.Text(0) != "booked") return ErrSampleMovedOn;
    // 0 stands for a collection without a bill, so there is nothing to lock or cancel.
    if (h.invoice_id > 0) {
      CORV_ASSIGN_OR_RETURN(
          auto bill,
          tx.QueryRow(tx.dialect().LockRows("SELECT status FROM invoices WHERE id = ?"), {h.invoice_id}));
      if (bill.Text(0) == "paid") return ErrCollectionPaid;
    }
    const Time now = clock_.Now();
    // The orders' rule wants a release time on every order past
    // pending_payment; the cancelled ones take the time of cancelling.
    CORV_RETURN_IF_ERROR(tx.Exec("UPDATE orders SET status = 'cancelled', released_at = ? "
                                 "WHERE visit_id = ? AND status = 'pending_payment'",
                                 {now, h.visit_id})
                             .error());
    // Only a bill still waiting for payment changes; one in another status is left as it is.
    if (h.invoice_id > 0) {
      CORV_RETURN_IF_ERROR(
          tx.Exec("UPDATE invoices SET status = 'cancelled' WHERE id = ? AND status = 'pending_payment'",
                  {h.invoice_id})
              .error());
    }
    CORV_RETURN_IF_ERROR(
        tx.Exec("UPDATE visits SET status = 'cancelled' WHERE id = ?", {h.visit_id}).error());
    return tx.Exec("UPDATE home_collections SET status = 'cancelled' WHERE id = ?", {id}).error();
  });
}

}  // namespace corv::service
