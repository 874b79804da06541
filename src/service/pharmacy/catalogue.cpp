// Pharmacy's catalogue, suppliers and the stock-movement log.
#include "base/text.h"
#include "domain/values.h"
#include "service/common/errors.h"
#include "service/pharmacy/pharmacy.h"
#include "store/collect.h"
#include "store/tx_lock.h"

namespace corv::service {

namespace {

const Error ErrMedicineNeedsName = Error::Sentinel(ErrorKind::kInvalid, "A medicine needs a name.");
const Error ErrMedicineNegative =
    Error::Sentinel(ErrorKind::kInvalid, "A price, a reorder level and a tax rate cannot be negative.");
const Error ErrMedicineNameTaken =
    Error::Sentinel(ErrorKind::kConflict, "There is already a medicine of that name.");
const Error ErrSupplierNeedsName = Error::Sentinel(ErrorKind::kInvalid, "A supplier needs a name.");
const Error ErrBadGSTIN =
    Error::Sentinel(ErrorKind::kInvalid, "A GSTIN is 15 characters, or leave it empty.");
const Error ErrSupplierNameTaken =
    Error::Sentinel(ErrorKind::kConflict, "There is already a supplier of that name.");

// A limit outside 1 to kMostMovements becomes the default instead of being clamped: 500 is kept,
// 501 gives 200.
constexpr int64_t kDefaultMovements = 200;
constexpr int64_t kMostMovements = 500;

}  // namespace

const Error ErrNotAMovementKind =
    Error::Sentinel(ErrorKind::kInvalid, "That is not a kind of stock movement.");

// The match is exact, so case and spaces count and an empty reason is refused. Movements trims its
// filter first and asks here only when something is left.
bool ValidMovementReason(std::string_view reason) {
  return reason == "dispense" || reason == "purchase" || reason == "adjustment" || reason == "return";
}

// Lists the active medicines with their stock summed over their batches, zero for one without
// batches. The columns are read by position, so a change to the SELECT has to be carried into the
// reads below.
Result<std::vector<Medicine>> Pharmacy::Catalogue(const Ctx& ctx, bool gst_registered) {
  auto rows = db_->Query(
      ctx,
      "SELECT m.id, m.name, m.generic, m.pack_size, m.pack_unit, m.hsn, m.gst_rate_bp, m.mrp_paise, "
      "m.reorder_level, m.schedule_h, m.is_consumable, "
      "COALESCE((SELECT SUM(b.qty) FROM medicine_batches b WHERE b.medicine_id = m.id), 0) "
      "FROM medicines m WHERE m.active = 1 ORDER BY m.name, m.id");
  if (!rows.ok()) return rows.error();
  return store::Collect(*rows, [&](const store::Row& r) {
    Medicine m;
    m.id = r.Int(0);
    // The label starts at column 1 and the price follows at column 7, so the label's columns must
    // stay together and in this order.
    m.label.Read(r, 1, gst_registered);
    m.mrp_paise = r.Int(7);
    m.reorder_level = r.Int(8);
    m.schedule_h = r.Bool(9);
    m.consumable = r.Bool(10);
    m.in_stock = r.Int(11);
    return m;
  });
}

// Tidies and checks the input before opening a transaction, then checks the name and writes inside
// it. An id of zero or less adds a medicine and returns its new id; a positive id updates that row
// and returns 0, not the id.
Result<int64_t> Pharmacy::SaveMedicine(const Ctx& ctx, Medicine in) {
  MedicineLabel& l = in.label;
  l.name = text::CleanName(l.name);
  l.generic = text::CleanName(l.generic);
  l.pack_unit = text::TrimSpace(l.pack_unit);
  l.hsn = text::TrimSpace(l.hsn);
  if (l.name.empty()) return ErrMedicineNeedsName;
  // A missing pack size or unit is filled in rather than refused: a size of 0 or -5 is saved as 1,
  // an empty unit as "tab".
  if (l.pack_size <= 0) l.pack_size = 1;
  if (l.pack_unit.empty()) l.pack_unit = "tab";
  if (in.mrp_paise < 0 || in.reorder_level < 0 || l.gst_rate_bp < 0) return ErrMedicineNegative;
  CORV_RETURN_IF_ERROR(domain::CheckPaise(in.mrp_paise));
  // Without GST registration the HSN and rate are blanked whatever was sent. The update below
  // writes those columns too, so editing a medicine then also erases the values stored earlier.
  if (!GSTRegistered(ctx)) {
    l.hsn.clear();
    l.gst_rate_bp = 0;
  }

  int64_t made = 0;
  Error err = db_->InTx(ctx, [&](store::Tx& tx) -> Error {
    // Two saves of one name at once take turns, so the second sees the first.
    CORV_RETURN_IF_ERROR(store::LockName(tx, "medicine name " + text::ToLower(l.name)));
    // Only active medicines count, so the name of a retired one can be used again. Leaving out the
    // medicine's own id lets it be saved without a change of name; a new one has id 0 and is
    // compared with the rest.
    auto clash =
        tx.QueryRow("SELECT COUNT(*) FROM medicines WHERE active = 1 AND name_lower = LOWER(?) AND id <> ?",
                    {l.name, in.id});
    if (!clash.ok()) return Error::Wrap(clash.error(), "checking the medicine's name");
    if (clash->Int(0) > 0) {
      // The message names the medicine, while the wrapped sentinel still lets callers recognise
      // the conflict.
      return Error::Wrapped("There is already a medicine called " + l.name + ".", ErrMedicineNameTaken);
    }
    // Both statements bind these ten values first and in this order. The insert then adds two
    // times, the update one time and the id, so a new column must go into both statements and keep
    // its place here.
    const store::Args values{l.name,        l.generic,    l.pack_size,      l.pack_unit,   l.hsn,
                             l.gst_rate_bp, in.mrp_paise, in.reorder_level, in.schedule_h, in.consumable};
    if (in.id <= 0) {
      store::Args args = values;
      args.emplace_back(clock_.Now());
      args.emplace_back(clock_.Now());
      auto id = tx.InsertID(
          "INSERT INTO medicines (name, generic, pack_size, pack_unit, hsn, gst_rate_bp, mrp_paise, "
          "reorder_level, "
          "schedule_h, is_consumable, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
          args);
      if (!id.ok()) return Error::Wrap(id.error(), "adding the medicine");
      made = *id;
      return {};
    }
    store::Args args = values;
    args.emplace_back(store::SQLTime(clock_.Now()));
    args.emplace_back(in.id);
    auto r = tx.Exec(
        "UPDATE medicines SET name = ?, generic = ?, pack_size = ?, pack_unit = ?, hsn = ?, gst_rate_bp = ?, "
        "mrp_paise = ?, reorder_level = ?, schedule_h = ?, is_consumable = ?, updated_at = ? WHERE id = ?",
        args);
    if (!r.ok()) return Error::Wrap(r.error(), "saving the medicine");
    // No row changed means the id is unknown; returning an error here also keeps the transaction
    // from reporting a save.
    if (r->rows_affected == 0) return NotFound("medicine " + std::to_string(in.id));
    return {};
  });
  CORV_RETURN_IF_ERROR(err);
  return made;
}

// The row is kept and only marked inactive, so movements that refer to the medicine can still show
// its name. It drops out of Catalogue and of the name check in SaveMedicine.
Error Pharmacy::RetireMedicine(const Ctx& ctx, int64_t id) {
  auto r = db_->Exec(ctx, "UPDATE medicines SET active = 0, updated_at = ? WHERE id = ?",
                     {store::SQLTime(clock_.Now()), id});
  if (!r.ok()) return Error::Wrap(r.error(), "retiring the medicine");
  if (r->rows_affected == 0) return NotFound("medicine " + std::to_string(id));
  return {};
}

Result<std::vector<Supplier>> Pharmacy::Suppliers(const Ctx& ctx) {
  auto rows =
      db_->Query(ctx, "SELECT id, name, gstin, phone FROM suppliers WHERE active = 1 ORDER BY name, id");
  if (!rows.ok()) return rows.error();
  return store::Collect(*rows, [](const store::Row& r) {
    return Supplier{r.Int(0), r.Text(1), r.Text(2), r.Text(3)};
  });
}

// Works as SaveMedicine does: the new id for an added supplier, 0 for an updated one.
Result<int64_t> Pharmacy::SaveSupplier(const Ctx& ctx, Supplier in) {
  in.name = text::CleanName(in.name);
  in.phone = text::TrimSpace(in.phone);
  in.gstin = text::ToUpper(text::TrimSpace(in.gstin));
  if (in.name.empty()) return ErrSupplierNeedsName;
  // Only the length is checked, after trimming and upper-casing; an empty GSTIN passes.
  if (!in.gstin.empty() && text::RuneCount(in.gstin) != 15) return ErrBadGSTIN;

  int64_t made = 0;
  Error err = db_->InTx(ctx, [&](store::Tx& tx) -> Error {
    // The prefix gives suppliers a lock name of their own, so a medicine and a supplier of the
    // same name do not wait for each other. The lower-cased name makes spellings that differ only
    // in case share one lock.
    CORV_RETURN_IF_ERROR(store::LockName(tx, "supplier name " + text::ToLower(in.name)));
    auto clash = tx.QueryRow("SELECT COUNT(*) FROM suppliers WHERE LOWER(name) = LOWER(?) AND id <> ?",
                             {in.name, in.id});
    if (!clash.ok()) return Error::Wrap(clash.error(), "checking the supplier's name");
    if (clash->Int(0) > 0) {
      return Error::Wrapped("There is already a supplier called " + in.name + ".", ErrSupplierNameTaken);
    }
    if (in.id <= 0) {
      auto id = tx.InsertID("INSERT INTO suppliers (name, gstin, phone) VALUES (?, ?, ?)",
                            {in.name, in.gstin, in.phone});
      if (!id.ok()) return Error::Wrap(id.error(), "adding the supplier");
      made = *id;
      return {};
    }
    auto r = tx.Exec("UPDATE suppliers SET name = ?, gstin = ?, phone = ? WHERE id = ?",
                     {in.name, in.gstin, in.phone, in.id});
    if (!r.ok()) return Error::Wrap(r.error(), "saving the supplier");
    if (r->rows_affected == 0) return NotFound("supplier " + std::to_string(in.id));
    return {};
  });
  CORV_RETURN_IF_ERROR(err);
  return made;
}

// Takes the supplier off the Suppliers list without deleting the row.
Error Pharmacy::RetireSupplier(const Ctx& ctx, int64_t id) {
  auto r = db_->Exec(ctx, "UPDATE suppliers SET active = 0 WHERE id = ?", {id});
  if (!r.ok()) return Error::Wrap(r.error(), "retiring the supplier");
  if (r->rows_affected == 0) return NotFound("supplier " + std::to_string(id));
  return {};
}

// Returns the newest movements first, with totals counted over the returned rows alone. A smaller
// limit can therefore lower the totals, and a filter on any reason but "adjustment" leaves both at
// zero.
Result<MovementLog> Pharmacy::Movements(const Ctx& ctx, int64_t limit, std::string_view reason) {
  if (limit < 1 || limit > kMostMovements) limit = kDefaultMovements;
  const std::string kind = text::TrimSpace(reason);
  if (!kind.empty() && !ValidMovementReason(kind)) return ErrNotAMovementKind;

  // The left joins keep a movement whose medicine, batch or staff member is not found; an inner
  // join would silently drop it from the log. Such a row shows empty text, a cost of zero or "the
  // system".
  std::string query =
      "SELECT sm.id, sm.created_at, sm.delta, sm.reason, sm.note, COALESCE(m.name, ''), "
      "COALESCE(b.batch_no, ''), s.name, COALESCE(b.cost_paise, 0) "
      "FROM stock_movements sm LEFT JOIN medicines m ON m.id = sm.medicine_id "
      "LEFT JOIN medicine_batches b ON b.id = sm.batch_id LEFT JOIN staff s ON s.id = sm.created_by";
  store::Args args;
  if (!kind.empty()) {
    query += " WHERE sm.reason = ?";
    args.emplace_back(kind);
  }
  // The id settles the order of movements made at the same instant. The limit is the last
  // placeholder, so its argument is added after the reason's.
  query += " ORDER BY sm.created_at DESC, sm.id DESC LIMIT ?";
  args.emplace_back(limit);
  auto rows = db_->Query(ctx, query, args);
  if (!rows.ok()) return rows.error();

  MovementLog log;
  log.movements.reserve(rows->size());
  for (const auto& r : *rows) {
    Movement mv;
    mv.id = r.Int(0);
    mv.when = r.Instant(1).value_or(Time{});
    mv.delta = r.Int(2);
    mv.reason = r.Text(3);
    mv.note = r.Text(4);
    mv.item = r.Text(5);
    mv.batch = r.Text(6);
    mv.by = r.OptText(7).value_or("the system");
    // The value carries the sign of the quantity: a delta of -3 at a cost of 250 paise is -750. An
    // overflow fails the whole call instead of listing a wrong amount.
    CORV_ASSIGN_OR_RETURN(mv.value_paise, domain::CheckedMul(mv.delta, r.Int(8)));
    if (mv.reason == "adjustment") {
      ++log.adjustments;
      // Stock found adds to the count of adjustments but does not offset the loss. The value is
      // negated so that the total grows: -750 adds 750.
      if (mv.delta < 0) {
        CORV_ASSIGN_OR_RETURN(log.written_off_paise,
                              domain::CheckedAdd(log.written_off_paise, -mv.value_paise));
      }
    }
    log.movements.push_back(std::move(mv));
  }
  return log;
}

}  // namespace corv::service
