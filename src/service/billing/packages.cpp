/*
 * Keeps the health-check packages and turns one into a bill line. Save checks the pieces against
 * the rate card and writes the package, its pieces and any price change in one transaction, then
 * reads the result back through Load, which List uses too. Load fills the pieces from current
 * rates and calls Settle for the derived figures. ResolvePackage does the billing side inside the
 * caller's transaction. Retired packages stay stored but inactive.
 */
#include "service/billing/packages.h"

#include <algorithm>
#include <cstdio>

#include "base/text.h"
#include "domain/values.h"
#include "service/billing/math.h"
#include "service/common/errors.h"
#include "store/collect.h"

namespace corv::service {

namespace {

const Error ErrPackageIncomplete =
    Error::Sentinel(ErrorKind::kInvalid, "a package needs a name, a price and at least two things in it");
const Error ErrPackagePiece = Error::Sentinel(
    ErrorKind::kInvalid,
    "a package is built from services on the rate card \xE2\x80\x94 not medicines, stock or open-priced "
    "charges");

// The columns are in the order of PackagePiece's fields, because PiecesFrom fills that struct by
// position. The rates come from the rate card as it is now, and pi.id settles the order of pieces
// with equal sort_order.
constexpr const char* kPiecesQuery =
    "SELECT r.id, r.name, r.category, r.routes_to, r.modality, r.rate_paise "
    "FROM package_items pi JOIN rate_items r ON r.id = pi.rate_item_id "
    "WHERE pi.package_id = ? ORDER BY pi.sort_order, pi.id";

std::vector<PackagePiece> PiecesFrom(const store::Rows& rows) {
  return store::Collect(rows, [](const store::Row& r) {
    return PackagePiece{r.Int(0), r.Text(1), r.Text(2), r.Text(3), r.Text(4), r.Int(5)};
  });
}

}  // namespace

// Must run after pieces and price_paise are set, and again if either changes. Pieces of 60000 and
// 50000 paise sold at 90000 give alone 110000 and saves 20000; at a price of 120000 the saving is
// 0, not negative.
void HealthPackage::Settle() {
  int64_t alone = 0;
  for (const auto& p : pieces) alone += p.rate_paise;
  alone_paise = alone;
  saves_paise = std::max<int64_t>(alone - price_paise, 0);
  includes = PackageIncludes(pieces);
}

void HealthPackage::WriteJSON(json::Writer& w) const {
  w.BeginObject()
      .Field("id", id)
      .Field("code", code)
      .Field("name", name)
      .Field("pricePaise", price_paise)
      .Field("instructions", instructions)
      .Field("active", active)
      .Key("pieces")
      .BeginArray();
  for (const auto& p : pieces) p.WriteJSON(w);
  w.EndArray()
      .Field("alonePaise", alone_paise)
      .Field("savesPaise", saves_paise)
      .Field("includes", includes)
      .EndObject();
}

// Takes only what a client may set. Of each piece just the rate item's id is read, since its name,
// category and rate come from the rate card; the code and the derived figures are not accepted
// either.
void HealthPackage::Read(json::Fields& f) {
  f.Int("id", &id)
      .Str("name", &name)
      .Int("pricePaise", &price_paise)
      .Str("instructions", &instructions)
      .Objects("pieces", [this](json::Fields& pf) {
        PackagePiece p;
        pf.Int("rateItemId", &p.rate_item_id);
        pieces.push_back(std::move(p));
      });
}

Result<std::vector<PackagePiece>> PackagePieces(store::Runner& on, int64_t package_id) {
  auto rows = on.Query(kPiecesQuery, {package_id});
  if (!rows.ok()) return Error::Wrap(rows.error(), "reading what the package includes");
  return PiecesFrom(*rows);
}

std::string PackageIncludes(const std::vector<PackagePiece>& pieces) {
  std::vector<PieceName> names;
  names.reserve(pieces.size());
  for (const auto& p : pieces) names.push_back({p.name, p.routes_to});
  return IncludesText(names);
}

// Fills the parts of the line that the package decides: ids, description, category, price and
// pieces. Quantity, discount, amount and GST are left to the caller. The line is touched only
// after both reads succeed, so on an error it is as it was.
Error ResolvePackage(store::Tx& tx, int64_t package_id, ResolvedLine* line) {
  auto row = tx.QueryRow(
      "SELECT name, price_paise, active FROM packages WHERE id = ? AND kind = 'health_check'", {package_id});
  if (!row.ok()) {
    if (row.error().Is(store::ErrNoRows)) {
      return NotFound("package " + std::to_string(package_id));
    }
    return row.error();
  }
  // A retired package is reported just like one that does not exist, so it can't be put on a new
  // bill.
  if (!row->Bool(2)) return NotFound("package " + std::to_string(package_id));
  // Pieces are read within the transaction; the store's DB is not needed.
  auto rows = tx.Query(kPiecesQuery, {package_id});
  if (!rows.ok()) return Error::Wrap(rows.error(), "reading what the package includes");
  std::vector<PackagePiece> pieces = PiecesFrom(*rows);
  std::vector<int64_t> rates;
  rates.reserve(pieces.size());
  for (const auto& p : pieces) rates.push_back(p.rate_paise);
  std::vector<int64_t> shares = PackageShares(rates);
  line->parts.clear();
  // PackageShares returns one share per rate, in the same order, so index i fits both lists. The
  // rates were copied out above, before the pieces are moved from.
  for (size_t i = 0; i < pieces.size(); ++i) line->parts.push_back({std::move(pieces[i]), shares[i]});
  line->package_id = package_id;
  // A line stands for one thing only, so ids left from an earlier use are cleared. Its own route
  // is "none" because each piece in parts carries its own.
  line->rate_item_id.reset();
  line->medicine_id.reset();
  line->description = row->Text(0);
  line->category = "package";
  line->routes_to = "none";
  line->modality.clear();
  line->unit_price = row->Int(1);
  return {};
}

Result<std::vector<HealthPackage>> Packages::List(const Ctx& ctx, bool all) {
  return Load(ctx, all ? "" : " AND active = 1", {});
}

// The filter is pasted into the SQL after the WHERE condition, so it must be empty or begin with "
// AND", and its placeholders must match args. Values belong in args, never in the filter text.
// Active packages sort before retired ones.
Result<std::vector<HealthPackage>> Packages::Load(const Ctx& ctx, std::string_view filter,
                                                  const store::Args& args) {
  auto rows = db_->Query(ctx,
                         "SELECT id, code, name, price_paise, instructions, active FROM packages "
                         "WHERE kind = 'health_check'" +
                             std::string(filter) + " ORDER BY active DESC, name, id",
                         args);
  if (!rows.ok()) return Error::Wrap(rows.error(), "reading the packages");
  auto on = db_->On(ctx);
  return store::Collect(*rows, [&](const store::Row& r) -> Result<HealthPackage> {
    HealthPackage p;
    p.id = r.Int(0);
    p.code = r.Text(1);
    p.name = r.Text(2);
    p.price_paise = r.Int(3);
    p.instructions = r.Text(4);
    p.active = r.Bool(5);
    // One more query for each package; a failure here becomes the lambda's error result instead of
    // a package without pieces.
    CORV_ASSIGN_OR_RETURN(p.pieces, PackagePieces(on, p.id));
    p.Settle();
    return p;
  });
}

// Adds a package when its id is 0 or below, otherwise replaces the one with that id. Returns the
// package as stored, with its pieces and derived figures filled in.
Result<HealthPackage> Packages::Save(const Ctx& ctx, int64_t staff_id, HealthPackage pkg) {
  pkg.name = text::CleanName(pkg.name);
  pkg.instructions = text::TrimSpace(pkg.instructions);
  std::vector<int64_t> items;
  for (const auto& p : pkg.pieces) {
    // Repeated pieces are dropped and the first position is kept, so ids 7, 9, 7 become 7, 9. The
    // minimum of two is tested after this, which means the same service given twice does not make
    // a package.
    if (std::find(items.begin(), items.end(), p.rate_item_id) == items.end()) items.push_back(p.rate_item_id);
  }
  if (pkg.name.empty() || pkg.price_paise <= 0 || items.size() < 2) return ErrPackageIncomplete;
  CORV_RETURN_IF_ERROR(domain::CheckPaise(pkg.price_paise));

  int64_t id = pkg.id;
  const Time now = clock_.Now();
  Error err = db_->InTx(ctx, [&](store::Tx& tx) -> Error {
    // Every piece is checked before the first write. A piece that is missing, inactive,
    // open-priced, stock or a consumable gives the same error, while a failed read keeps its own.
    for (int64_t item : items) {
      auto r = tx.QueryRow("SELECT active, is_open_price, routes_to, category FROM rate_items WHERE id = ?",
                           {item});
      if (!r.ok() && !r.error().Is(store::ErrNoRows)) return Error::Wrap(r.error(), "reading the rate card");
      if (!r.ok() || !r->Bool(0) || r->Bool(1) || r->Text(2) == "stock" || r->Text(3) == "consumable") {
        return ErrPackagePiece;
      }
    }
    // Stays true for a new package, so its first price also enters the history.
    bool changed = true;
    if (id > 0) {
      auto cur = tx.QueryRow("SELECT price_paise FROM packages WHERE id = ? AND kind = 'health_check'", {id});
      if (!cur.ok()) {
        if (cur.error().Is(store::ErrNoRows)) return NotFound("package " + std::to_string(id));
        return Error::Wrap(cur.error(), "reading the package");
      }
      // Compared with the price read before the update; saving only a new name or other pieces
      // adds no history row.
      changed = cur->Int(0) != pkg.price_paise;
      // Setting active to 1 means that saving a retired package brings it back. The select above
      // has already made sure that the id is a health check.
      auto up =
          tx.Exec("UPDATE packages SET name = ?, price_paise = ?, instructions = ?, active = 1 WHERE id = ?",
                  {pkg.name, pkg.price_paise, pkg.instructions, id});
      if (!up.ok()) return Error::Wrap(up.error(), "saving the package");
      // The pieces are replaced as a whole: the old rows go, and the loop below inserts the new
      // list.
      auto del = tx.Exec("DELETE FROM package_items WHERE package_id = ?", {id});
      if (!del.ok()) return Error::Wrap(del.error(), "saving the package");
    } else {
      auto count = tx.QueryRow("SELECT COUNT(*) FROM packages");
      if (!count.ok()) return Error::Wrap(count.error(), "adding the package");
      char code[32];
      // The number is the count of packages of every kind plus one, padded to three digits: with 4
      // stored, the code is HC-005. Retiring keeps the row, so it does not lower the count.
      std::snprintf(code, sizeof code, "HC-%03lld", static_cast<long long>(count->Int(0) + 1));
      auto ins = tx.InsertID(
          "INSERT INTO packages (code, name, kind, price_paise, instructions, created_at) "
          "VALUES (?, ?, 'health_check', ?, ?, ?)",
          {std::string(code), pkg.name, pkg.price_paise, pkg.instructions, now});
      if (!ins.ok()) return Error::Wrap(ins.error(), "adding the package");
      // Sets the outer variable, which the piece and history inserts and the final Load all use.
      id = *ins;
    }
    for (size_t i = 0; i < items.size(); ++i) {
      auto r = tx.Exec(
          "INSERT INTO package_items (package_id, rate_item_id, default_qty, sort_order) VALUES (?, ?, 1, ?)",
          {id, items[i], static_cast<int64_t>(i)});
      if (!r.ok()) return Error::Wrap(r.error(), "saving what the package includes");
    }
    if (changed) {
      auto r = tx.Exec(
          "INSERT INTO package_price_history (package_id, price_paise, changed_by, changed_at) "
          "VALUES (?, ?, ?, ?)",
          {id, pkg.price_paise, staff_id > 0 ? store::Value(staff_id) : store::Value(), now});
      if (!r.ok()) return Error::Wrap(r.error(), "recording the package's price");
    }
    return {};
  });
  CORV_RETURN_IF_ERROR(err);
  // Read after the commit, so the caller gets the code and current rates from the store and not an
  // echo of what was sent.
  CORV_ASSIGN_OR_RETURN(auto saved, Load(ctx, " AND id = ?", {id}));
  if (saved.empty()) return NotFound("package " + std::to_string(id));
  return std::move(saved.front());
}

// Only clears the active flag; the pieces and price history remain, and Save can make the package
// active again. An id that matches no health-check package changes no row and gives NotFound.
Error Packages::Retire(const Ctx& ctx, int64_t id) {
  auto r = db_->Exec(ctx, "UPDATE packages SET active = 0 WHERE id = ? AND kind = 'health_check'", {id});
  if (!r.ok()) return Error::Wrap(r.error(), "retiring the package");
  if (r->rows_affected == 0) return NotFound("package " + std::to_string(id));
  return {};
}

}  // namespace corv::service
