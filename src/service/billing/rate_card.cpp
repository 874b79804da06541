/*
 * Turns a submitted price-list item into a stored row and reads such rows back. Save cleans the
 * fields, checks them against fixed word lists, overrides the ones that depend on others and only
 * then writes, so a stored row can differ from what was sent. An id above 0 takes the edit path,
 * one transaction that also files the old price in rate_item_history; any other id takes the
 * insert path. Retire clears the flag that List filters on, while History looks an item up by id
 * whether or not it is active.
 */
#include "service/billing/rate_card.h"

#include <array>
#include <optional>
#include <string_view>

#include "base/text.h"
#include "domain/result_bounds.h"
#include "domain/values.h"
#include "store/collect.h"

namespace corv::service {

// Not returned bare: Invalid wraps it in the sentence for the case at hand.
const Error ErrRateItemInvalid = Error::Sentinel(ErrorKind::kInvalid, "that rate card item is not valid");
const Error ErrRateItemGone = Error::Sentinel(ErrorKind::kNotFound, "That item no longer exists.");
const Error ErrRateItemCodeTaken = Error::Sentinel(ErrorKind::kConflict, "that code is taken");
// Carries no error kind, unlike the three above, because stored data is at fault here and not the
// request.
const Error ErrUnreadableRateChange = Error::Sentinel("a price change could not be read");

namespace {

// Exact and case-sensitive. Save does not fold the case of these fields, so "Lab" is refused where
// "lab" passes.
template <size_t N>
bool OneOf(std::string_view s, const std::array<std::string_view, N>& words) {
  for (auto w : words) {
    if (s == w) return true;
  }
  return false;
}

Error Invalid(std::string sentence) { return Error::Wrapped(std::move(sentence), ErrRateItemInvalid); }

}  // namespace

// The array size must equal the number of words. A size too large pads the array with empty views,
// and OneOf would then accept an empty string as a category. The same holds for the three lists
// below.
bool ValidCategory(std::string_view s) {
  static constexpr std::array<std::string_view, 7> kWords = {
      "registration", "consultation", "lab", "procedure", "emergency", "consumable", "outside"};
  return OneOf(s, kWords);
}

bool ValidRouting(std::string_view s) {
  static constexpr std::array<std::string_view, 6> kWords = {"none",  "doctor", "lab",
                                                             "nurse", "stock",  "prints_only"};
  return OneOf(s, kWords);
}

bool ValidResultType(std::string_view s) {
  static constexpr std::array<std::string_view, 4> kWords = {"none", "number", "multi", "pdf"};
  return OneOf(s, kWords);
}

// The empty word is listed on purpose: a lab item may be saved with no tube named.
bool ValidTube(std::string_view s) {
  static constexpr std::array<std::string_view, 9> kWords = {
      "", "edta", "plain", "fluoride", "citrate", "heparin", "urine", "stool", "swab"};
  return OneOf(s, kWords);
}

// Binds keys to fields and judges nothing; Save does the checking. The open-price flag and the
// panic limits are not among the keys.
void RateItemInput::Read(json::Fields& f) {
  f.Int("id", &id)
      .Str("code", &code)
      .Str("name", &name)
      .Str("category", &category)
      .Str("routesTo", &routes_to)
      .Str("resultType", &result_type)
      .Str("unit", &unit)
      .OptDouble("refLow", &ref_low)
      .OptDouble("refHigh", &ref_high)
      .Str("perUnitLabel", &per_unit_label)
      .Str("hsn", &hsn)
      .Int("ratePaise", &rate_paise)
      .Int("gstRateBp", &gst_rate_bp)
      .Str("modality", &modality)
      .Str("reportedBy", &reported_by)
      .Str("tube", &tube);
}

// Each change holds the price it replaced, so the price it led to is in the entry before it, or in
// currentPaise for the first. Prices of 10000, then 12000, then 15000 give currentPaise 15000 and
// changes 12000, 10000.
void RateHistory::WriteJSON(json::Writer& w) const {
  w.BeginObject().Field("name", name).Field("currentPaise", current_paise).Key("changes").BeginArray();
  for (const auto& c : changes) {
    w.BeginObject()
        .Field("ratePaise", c.rate_paise)
        .Field("when", timeutil::RFC3339UTC(c.when))
        .Field("by", c.by)
        .EndObject();
  }
  w.EndArray().EndObject();
}

Result<std::vector<domain::RateItem>> RateCard::List(const Ctx& ctx) {
  // The lambda below reads columns by position, so a column added or moved here must shift its
  // indexes too. The id at the end of the ordering keeps items of equal category and name in a
  // fixed order.
  auto rows = db_->Query(ctx,
                         "SELECT id, code, name, category, routes_to, result_type, unit, ref_low, ref_high, "
                         "rate_paise, per_unit_label, is_open_price, gst_rate_bp, hsn, active, modality, "
                         "reported_by, tube FROM rate_items WHERE active = 1 ORDER BY category, name, id");
  if (!rows.ok()) return rows.error();
  return store::Collect(*rows, [](const store::Row& r) {
    domain::RateItem it;
    it.id = r.Int(0);
    it.code = r.Text(1);
    it.name = r.Text(2);
    it.category = r.Text(3);
    it.routes_to = r.Text(4);
    it.result_type = r.Text(5);
    it.unit = r.Text(6);
    it.ref_low = r.OptDouble(7);
    it.ref_high = r.OptDouble(8);
    it.rate = domain::Paise(r.Int(9));
    it.per_unit_label = r.Text(10);
    it.is_open_price = r.Bool(11);
    it.gst_rate_bp = static_cast<int>(r.Int(12));
    it.hsn = r.Text(13);
    it.active = r.Bool(14);
    it.modality = r.Text(15);
    it.reported_by = r.Text(16);
    it.tube = r.Text(17);
    return it;
  });
}

Error RateCard::Save(const Ctx& ctx, int64_t staff_id, RateItemInput in) {
  in.code = text::ToUpper(text::TrimSpace(in.code));
  in.name = text::CleanName(in.name);
  in.unit = text::TrimSpace(in.unit);
  in.per_unit_label = text::TrimSpace(in.per_unit_label);
  in.hsn = text::TrimSpace(in.hsn);

  if (in.name.empty()) return Invalid("An item needs a name.");
  if (!ValidCategory(in.category)) return Invalid("That is not a category the clinic bills under.");
  if (!ValidRouting(in.routes_to)) return Invalid("That is not a queue an item can be sent to.");
  if (!ValidResultType(in.result_type)) return Invalid("That is not a way of recording a result.");
  if (in.rate_paise < 0) return Invalid("A price cannot be negative.");
  CORV_RETURN_IF_ERROR(domain::CheckPaise(in.rate_paise));
  if (in.gst_rate_bp < 0) return Invalid("A tax rate cannot be negative.");

  if (in.routes_to == "lab") {
    if (!ValidTube(in.tube)) return Invalid("That is not a tube the lab draws into.");
  } else {
    in.tube.clear();
  }

  if (!in.modality.empty()) {
    if (in.modality != "usg" && in.modality != "xray") {
      return Invalid("An item is an X-ray, an ultrasound, or neither.");
    }
    if (in.category == "outside") {
      return Invalid("An X-ray or scan the clinic does itself is not an outside test.");
    }
    // An imaging item never goes to an order queue, whatever routing was sent.
    in.routes_to = "none";
    // Only an X-ray can be reported by the ordering doctor. An ultrasound sent with "ordering", or
    // any unknown word, is stored as "radiologist" without a refusal.
    in.reported_by = (in.reported_by == "ordering" && in.modality == "xray") ? "ordering" : "radiologist";
  } else {
    in.reported_by = "radiologist";
  }

  // A tax rate sent with an untaxed category is dropped, not refused: 500 is stored as 0, and the
  // hsn goes with it.
  if (!domain::CategoryTaxable(in.category)) {
    in.gst_rate_bp = 0;
    in.hsn.clear();
  }
  // Must come before the range check below, so that a range left over from another result type
  // cannot block the save.
  if (in.result_type != "number") {
    in.ref_low.reset();
    in.ref_high.reset();
  }
  // The range with the item's own panic limits (set outside this screen)
  // must still be one a value can be read against.
  auto bounds_fault = [&](std::optional<double> panic_low, std::optional<double> panic_high) {
    // Limits at odds with each other are not this screen's to mend: the
    // range is then judged on its own.
    if (!domain::ResultBounds{std::nullopt, std::nullopt, panic_low, panic_high}.LimitsFault("").empty()) {
      panic_low = panic_high = std::nullopt;
    }
    return domain::ResultBounds{in.ref_low, in.ref_high, panic_low, panic_high}.Fault("The normal range",
                                                                                      "This test's");
  };
  // Judges the range alone, for new items and edits alike, before a transaction is opened. An edit
  // is judged again below, once the stored panic limits are known.
  if (std::string fault = bounds_fault(std::nullopt, std::nullopt); !fault.empty()) return Invalid(fault);

  // Read once, so the history row and the item's updated_at carry the same time.
  const std::string now = store::SQLTime(clock_.Now());
  if (in.id > 0) {
    return db_->InTx(ctx, [&](store::Tx& tx) -> Error {
      auto cur =
          tx.QueryRow("SELECT rate_paise, panic_low, panic_high FROM rate_items WHERE id = ?", {in.id});
      if (!cur.ok()) {
        if (cur.error().Is(store::ErrNoRows)) return ErrRateItemGone;
        return Error::Wrap(cur.error(), "reading the item");
      }
      if (std::string fault = bounds_fault(cur->OptDouble(1), cur->OptDouble(2)); !fault.empty()) {
        return Invalid(fault);
      }
      // Saving an item at an unchanged price adds nothing to its history.
      if (cur->Int(0) != in.rate_paise) {
        // A history row that cannot be written does not stop the edit.
        Error hist = tx.Savepoint([&](store::Tx& sp) -> Error {
          // Files the price just read, not the new one. A staff id of 0 or below is stored as
          // NULL, which History shows as "the system".
          auto r = sp.Exec(
              "INSERT INTO rate_item_history (rate_item_id, rate_paise, changed_by, changed_at) "
              "VALUES (?, ?, ?, ?)",
              {in.id, cur->Int(0), staff_id > 0 ? store::Value(staff_id) : store::Value(), now});
          return r.ok() ? Error() : r.error();
        });
        if (hist) log_->Error("recording a rate change", {{"error", hist}});
      }
      // The code is not among the columns, so an item keeps the one it was added with and a
      // different code in an edit is ignored. The active flag, the open-price flag and the panic
      // limits also stay as they are.
      auto up = tx.Exec(
          "UPDATE rate_items SET name = ?, category = ?, routes_to = ?, result_type = ?, unit = ?, ref_low = "
          "?, "
          "ref_high = ?, per_unit_label = ?, hsn = ?, rate_paise = ?, gst_rate_bp = ?, modality = ?, "
          "reported_by = ?, tube = ?, updated_at = ? WHERE id = ?",
          {in.name, in.category, in.routes_to, in.result_type, in.unit, in.ref_low, in.ref_high,
           in.per_unit_label, in.hsn, in.rate_paise, in.gst_rate_bp, in.modality, in.reported_by, in.tube,
           now, in.id});
      if (!up.ok()) return Error::Wrap(up.error(), "saving the item");
      return {};
    });
  }

  // Asked only here, since an edit does not store the code.
  if (in.code.empty()) return Invalid("A new item needs a code.");
  // Letter case is folded on the way in, so an exact match finds the code.
  auto count = db_->QueryRow(ctx, "SELECT COUNT(*) FROM rate_items WHERE code = ?", {in.code});
  if (count.ok() && count->Int(0) > 0) {
    return Error::Wrapped("Another item already uses the code " + in.code + ".", ErrRateItemCodeTaken);
  }
  // Columns not named here, such as active and is_open_price, take the table's defaults.
  auto ins = db_->Exec(
      ctx,
      "INSERT INTO rate_items (code, name, category, routes_to, result_type, unit, ref_low, ref_high, "
      "per_unit_label, hsn, rate_paise, gst_rate_bp, modality, reported_by, tube, created_at, updated_at) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      {in.code, in.name, in.category, in.routes_to, in.result_type, in.unit, in.ref_low, in.ref_high,
       in.per_unit_label, in.hsn, in.rate_paise, in.gst_rate_bp, in.modality, in.reported_by, in.tube, now,
       now});
  if (!ins.ok()) return Error::Wrap(ins.error(), "adding the item");
  return {};
}

Error RateCard::Retire(const Ctx& ctx, int64_t id) {
  auto r = db_->Exec(ctx, "UPDATE rate_items SET active = 0, retired_at = ? WHERE id = ?",
                     {store::SQLTime(clock_.Now()), id});
  if (!r.ok()) return Error::Wrap(r.error(), "retiring the item");
  // The update does not look at the active flag, so zero rows means there is no such id. Retiring
  // an item twice succeeds and renews retired_at.
  if (r->rows_affected == 0) return ErrRateItemGone;
  return {};
}

Result<RateHistory> RateCard::History(const Ctx& ctx, int64_t id) {
  auto item = db_->QueryRow(ctx, "SELECT name, rate_paise FROM rate_items WHERE id = ?", {id});
  if (!item.ok()) {
    if (item.error().Is(store::ErrNoRows)) return ErrRateItemGone;
    return item.error();
  }
  RateHistory h;
  h.name = item->Text(0);
  h.current_paise = item->Int(1);
  // The left join keeps a change whose staff member is NULL or no longer found. The id settles the
  // order of changes stored with the same time.
  auto rows = db_->Query(ctx,
                         "SELECT h.rate_paise, h.changed_at, s.name FROM rate_item_history h "
                         "LEFT JOIN staff s ON s.id = h.changed_by WHERE h.rate_item_id = ? "
                         "ORDER BY h.changed_at DESC, h.id DESC LIMIT 100",
                         {id});
  if (!rows.ok()) return rows.error();
  auto change = [](const store::Row& r) -> Result<RateChange> {
    RateChange c;
    c.rate_paise = r.Int(0);
    auto when = r.Instant(1);
    // A change whose time cannot be read is reported as an error rather than listed under a
    // made-up time.
    if (!when) return ErrUnreadableRateChange;
    c.when = *when;
    c.by = r.IsNull(2) ? "the system" : r.Text(2);
    return c;
  };
  CORV_ASSIGN_OR_RETURN(h.changes, store::Collect(*rows, change));
  return h;
}

}  // namespace corv::service
