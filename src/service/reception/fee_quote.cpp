// Fee quotes: which rate-card items a visit pays.
#include "service/common/errors.h"
#include "service/reception/reception.h"

namespace corv::service {

namespace {

// The where text is a condition with one ? mark, which key fills. An inactive item is treated like
// a missing one and gives nullopt, so callers leave the charge out; should two active items match,
// the lowest id wins.
Result<std::optional<FeeItem>> ReadFee(store::DB& db, const Ctx& ctx, std::string_view where,
                                       const store::Value& key) {
  auto rows = db.Query(ctx,
                       "SELECT id, code, name, rate_paise FROM rate_items WHERE " + std::string(where) +
                           " AND active = 1 ORDER BY id LIMIT 1",
                       {key});
  if (!rows.ok()) return rows.error();
  if (rows->empty()) return std::optional<FeeItem>();
  const store::Row& r = (*rows)[0];
  return std::optional<FeeItem>(FeeItem{r.Int(0), r.Text(1), r.Text(2), r.Int(3)});
}

Charge ChargeOf(const FeeItem& f, std::string note = "") {
  return Charge{f.id, f.code, f.name, f.price, std::move(note)};
}

}  // namespace

std::string ReviewNote(const Date& last_seen) {
  // Months count from 1 and the name table from 0, so March (3) reads entry 2.
  return "Review — seen " + std::to_string(last_seen.day) + " " + timeutil::kMonthShort[last_seen.month - 1];
}

Result<std::optional<FeeItem>> Reception::FeeByID(const Ctx& ctx, int64_t rate_item_id) {
  return ReadFee(*db_, ctx, "id = ?", rate_item_id);
}

Result<std::optional<FeeItem>> Reception::FeeByCode(const Ctx& ctx, std::string_view code) {
  return ReadFee(*db_, ctx, "code = ?", std::string(code));
}

// The quote is the registration fee for a first visit, followed by at most one consultation fee:
// the review fee if it applies, else the doctor's own, else the general one. A rate item that is
// missing or inactive adds no charge and raises no error, so the list can be empty.
Result<Quote> Reception::QuoteCharges(const Ctx& ctx, int64_t patient_id, int64_t doctor_id, bool specialist,
                                      bool new_consultation) {
  Quote q;
  bool first_visit = patient_id == 0;
  if (!first_visit) {
    auto row = db_->QueryRow(
        ctx, "SELECT COUNT(*) FROM visits WHERE patient_id = ? AND status <> 'cancelled'", {patient_id});
    if (!row.ok()) return Error::Wrap(row.error(), "checking for earlier visits");
    // Cancelled visits are not counted, so a patient whose only visit was cancelled still pays the
    // registration fee.
    first_visit = row->Int(0) == 0;
  }
  if (first_visit) {
    CORV_ASSIGN_OR_RETURN(auto reg, FeeByCode(ctx, "REG"));
    if (reg) q.charges.push_back(ChargeOf(*reg));
  }

  std::optional<int64_t> own_item, review_item;
  int64_t review_days = 0;
  if (doctor_id > 0) {
    auto row = db_->QueryRow(
        ctx, "SELECT consultation_item_id, review_item_id, review_days FROM staff WHERE id = ?", {doctor_id});
    // A doctor id with no staff row is not an error: the items stay unset and the general fee
    // applies.
    if (row.ok()) {
      own_item = row->OptInt(0);
      review_item = row->OptInt(1);
      review_days = row->Int(2);
    } else if (!row.error().Is(store::ErrNoRows)) {
      return Error::Wrap(row.error(), "reading the doctor's fees");
    }
  }

  std::optional<FeeItem> own;
  if (own_item) {
    CORV_ASSIGN_OR_RETURN(own, FeeByID(ctx, *own_item));
    // Set whenever the doctor's own item is active, even if the review fee is the one charged
    // below.
    q.own_fee = own.has_value();
  }

  if (review_item && review_days > 0 && patient_id > 0) {
    const Date today = timeutil::LocalDate(clock_.Now());
    auto row =
        db_->QueryRow(ctx,
                      "SELECT MAX(token_date) FROM visits WHERE patient_id = ? AND doctor_id = ? AND "
                      "kind = 'op' AND token IS NOT NULL AND status <> 'cancelled' AND token_date >= ?",
                      {patient_id, doctor_id, today.Add(0, 0, -static_cast<int>(review_days)).String()});
    if (!row.ok()) return Error::Wrap(row.error(), "checking for a recent visit");
    // MAX over no visits still returns one row, holding null, so it is the failed date parse that
    // means there was no recent visit.
    auto seen = ParseDate(row->Text(0));
    if (seen.ok()) {
      CORV_ASSIGN_OR_RETURN(auto review, FeeByID(ctx, *review_item));
      if (review) {
        // The offer and the date are set before new_consultation is looked at, so a caller who
        // asked for a new consultation still learns that a review was possible, while the full fee
        // is charged.
        q.review_offered = true;
        q.last_seen = seen->String();
        if (!new_consultation) {
          q.charges.push_back(ChargeOf(*review, ReviewNote(*seen)));
          return q;
        }
      }
    }
  }

  if (own) {
    q.charges.push_back(ChargeOf(*own));
    return q;
  }
  // The specialist flag matters only here, when neither a review nor an own fee has settled the
  // charge.
  CORV_ASSIGN_OR_RETURN(auto general, FeeByCode(ctx, specialist ? "OPC-SPL" : "OPC-GEN"));
  if (general) q.charges.push_back(ChargeOf(*general));
  return q;
}

}  // namespace corv::service
