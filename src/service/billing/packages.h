// Health-check packages: the owner's catalogue (list, save with a price
// history, retire) and the pricing of a package line on a bill.
//
// A health check is a set of rate-card services sold as one line at its own
// price; each piece takes a share of that price in parts per million, in
// proportion to its rate alone, the last piece taking the remainder. Only
// rows of kind health_check are touched here; the same table holds the
// casualty packages.
//
// Packages holds the shared database handle; one instance is built at start
// and shared by all requests. It keeps no state of its own and publishes
// nothing. Save and Retire each run in one transaction.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/ctx.h"
#include "base/error.h"
#include "base/json.h"
#include "base/timeutil.h"
#include "service/billing/lines.h"
#include "store/db.h"

namespace corv::service {

// A package as the API shows it and as the owner sends it.
struct HealthPackage {
  int64_t id = 0;
  std::string code;
  std::string name;
  int64_t price_paise = 0;
  std::string instructions;
  bool active = false;
  std::vector<PackagePiece> pieces;
  int64_t alone_paise = 0;  // the pieces' rates added up
  int64_t saves_paise = 0;  // alone less price, never below 0
  std::string includes;

  // Fills alone, saves and includes from the pieces and the price.
  void Settle();
  // id, code, name, pricePaise, instructions, active, pieces, alonePaise,
  // savesPaise, includes.
  void WriteJSON(json::Writer& w) const;
  // id, name, pricePaise, instructions and each piece's rateItemId.
  void Read(json::Fields& f);
};

// The pieces of a package: its items joined to their rate items, by sort
// order then item id, with the current rates. Failure: "reading what the
// package includes: <cause>".
Result<std::vector<PackagePiece>> PackagePieces(store::Runner& on, int64_t package_id);

// The summary text of what the pieces hold ("2 lab tests, ECG and a review").
std::string PackageIncludes(const std::vector<PackagePiece>& pieces);

// Prices a package line: the active health check's name and price, its
// pieces and their shares. A package that does not exist, is not a health
// check or is retired gives "not found: package <id>".
Error ResolvePackage(store::Tx& tx, int64_t package_id, ResolvedLine* line);

class Packages {
 public:
  explicit Packages(std::shared_ptr<store::DB> db, const Clock& clock = Clock::System())
      : db_(std::move(db)), clock_(clock) {}

  // Health checks, only the active ones unless all; active first, then by
  // name. Failure: "reading the packages: <cause>".
  Result<std::vector<HealthPackage>> List(const Ctx& ctx, bool all);
  // Saves a new (id 0) or existing package and returns it as List shows it.
  // Refusals: "a package needs a name, a price and at least two things in
  // it"; "a package is built from services on the rate card — not
  // medicines, stock or open-priced charges"; not found for an id that is
  // no health check.
  Result<HealthPackage> Save(const Ctx& ctx, int64_t staff_id, HealthPackage pkg);
  // Marks the health check retired; not found when no health check has id.
  Error Retire(const Ctx& ctx, int64_t id);

 private:
  // The health checks matching filter (" AND ..." over packages, with args).
  Result<std::vector<HealthPackage>> Load(const Ctx& ctx, std::string_view filter, const store::Args& args);

  std::shared_ptr<store::DB> db_;
  const Clock& clock_;
};

}  // namespace corv::service
