// Prescription templates: listing, saving with its checks, ownership, stars,
// use counts and copies.
#include "service/clinical/templates.h"

#include <set>

#include "base/json.h"
#include "base/text.h"
#include "service/common/errors.h"
#include "store/collect.h"

namespace corv::service {

const Error ErrTemplateNeedsName = Error::Sentinel(ErrorKind::kInvalid, "a template needs a name");
const Error ErrTemplateEmpty =
    Error::Sentinel(ErrorKind::kInvalid, "a template needs at least one drug, test or line of advice");
const Error ErrTemplateTestRetired =
    Error::Sentinel(ErrorKind::kInvalid, "a test in that template is no longer on the rate card");
// Given for changing or deleting, never for using: a shared template can be read, counted and
// copied by others.
const Error ErrTemplateNotYours =
    Error::Sentinel(ErrorKind::kConflict, "that template is someone else's — copy it to change it");
const Error ErrTemplateNameTaken =
    Error::Sentinel(ErrorKind::kConflict, "you already have a template with that name");

namespace {

// The records of a stored JSON array; empty when the text is not an array of
// objects that read.
template <class T>
std::vector<T> DecodeList(const std::string& text) {
  std::vector<T> out;
  auto v = json::Value::Parse(text);
  if (!v.ok() || !v->is_array()) return out;
  for (const json::Value& item : v->items()) {
    // One bad element empties the whole list, including the records already read, so a template
    // never shows half a prescription: of three lines with a broken second, none is returned.
    if (!item.is_object()) return {};
    json::Fields f(item);
    out.emplace_back().Read(f);
    if (f.err()) return {};
  }
  return out;
}

template <class T>
void WriteList(json::Writer& w, std::string_view key, const std::vector<T>& list) {
  w.Key(key).BeginArray();
  for (const T& x : list) x.WriteJSON(w);
  w.EndArray();
}

template <class T>
std::string EncodeList(const std::vector<T>& list) {
  // EncodeList and DecodeList are a pair: what the records' WriteJSON puts in the column must be
  // readable by their Read.
  json::Writer w;
  w.BeginArray();
  for (const T& x : list) x.WriteJSON(w);
  w.EndArray();
  return w.Take();
}

std::string Id(int64_t id) { return std::to_string(id); }

}  // namespace

void TemplateOrder::Read(json::Fields& f) { f.Int("rateItemId", &rate_item_id).Int("qty", &qty); }

void TemplateOrder::WriteJSON(json::Writer& w) const {
  w.BeginObject().Field("rateItemId", rate_item_id).Field("qty", qty).EndObject();
}

// used, mine and owner are not taken from the body. List fills them from the database, and Save
// does not write them.
void RxTemplate::Read(json::Fields& f) {
  f.Int("id", &id)
      .Str("name", &name)
      .Str("diagnosis", &diagnosis)
      .Str("advice", &advice)
      .Objects("prescription", [this](json::Fields& lf) { prescription.emplace_back().Read(lf); })
      .Objects("orders", [this](json::Fields& lf) { orders.emplace_back().Read(lf); })
      .Objects("advised", [this](json::Fields& lf) { advised.emplace_back().Read(lf); })
      .Bool("starred", &starred)
      .Bool("shared", &shared);
}

void RxTemplate::WriteJSON(json::Writer& w) const {
  w.BeginObject().Field("id", id).Field("name", name).Field("diagnosis", diagnosis).Field("advice", advice);
  WriteList(w, "prescription", prescription);
  WriteList(w, "orders", orders);
  WriteList(w, "advised", advised);
  w.Field("starred", starred)
      .Field("shared", shared)
      .Field("used", used)
      .Field("mine", mine)
      .Field("owner", owner)
      .EndObject();
}

Templates::Templates(std::shared_ptr<store::DB> db, const Clock& clock) : db_(std::move(db)), clock_(clock) {}

Result<std::vector<RxTemplate>> Templates::List(const Ctx& ctx, int64_t staff_id) {
  // Returns the caller's own templates and everyone's shared ones. The caller's come first, then
  // starred before unstarred, then the most used. The star belongs to the row, so on a shared
  // template it is its owner's star that counts. staff_id is bound twice, for the mine column and
  // for the filter.
  auto rows = db_->Query(ctx,
                         "SELECT t.id, t.name, t.diagnosis, t.advice, t.prescription, t.orders, t.advised, "
                         "t.starred, t.shared, t.used, COALESCE(s.name, ''), "
                         "CASE WHEN t.staff_id = ? THEN 1 ELSE 0 END AS mine "
                         "FROM rx_templates t LEFT JOIN staff s ON s.id = t.staff_id "
                         "WHERE t.staff_id = ? OR t.shared = 1 "
                         "ORDER BY mine DESC, t.starred DESC, t.used DESC, t.name, t.id",
                         {staff_id, staff_id});
  if (!rows.ok()) return Error::Wrap(rows.error(), "reading templates");
  return store::Collect(*rows, [](const store::Row& r) {
    RxTemplate t;
    t.id = r.Int(0);
    t.name = r.Text(1);
    t.diagnosis = r.Text(2);
    t.advice = r.Text(3);
    t.prescription = DecodeList<PrescriptionLine>(r.Text(4));
    t.orders = DecodeList<TemplateOrder>(r.Text(5));
    t.advised = DecodeList<AdvisedLine>(r.Text(6));
    t.starred = r.Bool(7);
    t.shared = r.Bool(8);
    t.used = r.Int(9);
    t.owner = r.Text(10);
    t.mine = r.Bool(11);
    return t;
  });
}

// Checks everything before writing, then updates when in.id is set and inserts when it is 0.
// Returns the id of the row in both cases.
Result<int64_t> Templates::Save(const Ctx& ctx, int64_t staff_id, const RxTemplate& in) {
  const std::string name = text::TrimSpace(in.name);
  if (name.empty()) return ErrTemplateNeedsName;
  std::vector<PrescriptionLine> drugs;
  for (const PrescriptionLine& l : in.prescription) {
    // Lines without a drug name are dropped before the emptiness test, so a form of blank rows
    // does not count as content. The kept lines are stored as they came, untrimmed.
    if (!text::TrimSpace(l.drug).empty()) drugs.push_back(l);
  }
  const std::string diagnosis = text::TrimSpace(in.diagnosis);
  const std::string advice = text::TrimSpace(in.advice);
  // A diagnosis alone is not enough: there must be something to prescribe, order or advise.
  if (drugs.empty() && in.orders.empty() && in.advised.empty() && advice.empty()) return ErrTemplateEmpty;

  auto on = db_->On(ctx);
  for (const TemplateOrder& o : in.orders) {
    auto row = on.QueryRow("SELECT active FROM rate_items WHERE id = ?", {o.rate_item_id});
    if (!row.ok() && !row.error().Is(store::ErrNoRows)) return row.error();
    // A rate item that is missing and one that is inactive get the same answer. Only other
    // database errors are passed on as they are. The tests in advised are not checked.
    if (!row.ok() || !row->Bool(0)) return ErrTemplateTestRetired;
  }
  const std::string prescription = EncodeList(drugs);
  const std::string orders = EncodeList(in.orders);
  const std::string advised = EncodeList(in.advised);

  // The name is not looked up beforehand; the database's unique constraint decides, and its
  // violation is translated here for both the update and the insert.
  auto taken = [](const Error& err) { return store::IsUniqueViolation(err) ? ErrTemplateNameTaken : err; };
  if (in.id != 0) {
    // Ownership is tested before the update, whose WHERE names only the id.
    CORV_RETURN_IF_ERROR(Mine(on, staff_id, in.id));
    auto up = on.Exec(
        "UPDATE rx_templates SET name = ?, diagnosis = ?, advice = ?, prescription = ?, orders = ?, advised "
        "= ?, "
        "starred = ?, shared = ?, updated_at = ? WHERE id = ?",
        {name, diagnosis, advice, prescription, orders, advised, in.starred, in.shared, clock_.Now(), in.id});
    if (!up.ok()) return taken(up.error());
    return in.id;
  }
  auto id = on.InsertID(
      "INSERT INTO rx_templates (staff_id, name, diagnosis, advice, prescription, orders, advised, starred, "
      "shared, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      {staff_id, name, diagnosis, advice, prescription, orders, advised, in.starred, in.shared, clock_.Now(),
       clock_.Now()});
  if (!id.ok()) return taken(id.error());
  return *id;
}

// The gate for changes: an empty error means the template exists and belongs to this staff member.
// Being shared does not help here.
Error Templates::Mine(store::Runner& on, int64_t staff_id, int64_t id) {
  auto row = on.QueryRow("SELECT staff_id FROM rx_templates WHERE id = ?", {id});
  if (!row.ok()) {
    if (row.error().Is(store::ErrNoRows)) return NotFound("template " + Id(id));
    return row.error();
  }
  if (row->Int(0) != staff_id) return ErrTemplateNotYours;
  return {};
}

Error Templates::Delete(const Ctx& ctx, int64_t staff_id, int64_t id) {
  auto on = db_->On(ctx);
  CORV_RETURN_IF_ERROR(Mine(on, staff_id, id));
  // Mine supplies the reason for a refusal; the statement still names the owner, so it cannot
  // remove another person's row.
  return on.Exec("DELETE FROM rx_templates WHERE id = ? AND staff_id = ?", {id, staff_id}).error();
}

// Only the owner can star, since there is one star per template and not one per reader.
Error Templates::Star(const Ctx& ctx, int64_t staff_id, int64_t id, bool on_) {
  auto on = db_->On(ctx);
  CORV_RETURN_IF_ERROR(Mine(on, staff_id, id));
  return on.Exec("UPDATE rx_templates SET starred = ? WHERE id = ? AND staff_id = ?", {on_, id, staff_id})
      .error();
}

Error Templates::Used(const Ctx& ctx, int64_t staff_id, int64_t id) {
  // The database does the adding, so two uses at the same moment both count. Anyone who can see
  // the template may count a use.
  auto up =
      db_->Exec(ctx, "UPDATE rx_templates SET used = used + 1 WHERE id = ? AND (staff_id = ? OR shared = 1)",
                {id, staff_id});
  if (!up.ok()) return up.error();
  // No row changed means the id is unknown or is someone else's unshared template, and the caller
  // cannot tell which.
  if (up->rows_affected == 0) return NotFound("template " + Id(id));
  return {};
}

Result<int64_t> Templates::Copy(const Ctx& ctx, int64_t staff_id, int64_t id) {
  // Taking the source from List limits copying to what the caller can see, and also yields the
  // names already in use. source points into seen, so seen must stay unchanged until the copy is
  // made.
  CORV_ASSIGN_OR_RETURN(std::vector<RxTemplate> seen, List(ctx, staff_id));
  const RxTemplate* source = nullptr;
  std::set<std::string, std::less<>> mine;
  for (const RxTemplate& t : seen) {
    if (t.id == id) source = &t;
    if (t.mine) mine.insert(t.name);
  }
  if (!source) return NotFound("template " + Id(id));
  std::string name = source->name;
  // Tries the plain name first and then numbers from 2: with "Fever" and "Fever (2)" already the
  // caller's, the copy is "Fever (3)". Names of other people's templates do not count.
  for (int n = 2; mine.count(name); ++n) name = source->name + " (" + std::to_string(n) + ")";
  RxTemplate copy = *source;
  // An id of 0 makes Save insert a new row owned by the caller; keeping the source's id would turn
  // the copy into an update.
  copy.id = 0;
  copy.name = name;
  copy.starred = false;
  copy.shared = false;
  // Save's checks apply to the copy too, so a source with a test since retired cannot be copied.
  // The use count is not carried over.
  return Save(ctx, staff_id, copy);
}

}  // namespace corv::service
