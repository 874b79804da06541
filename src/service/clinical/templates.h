// Templates: a doctor's prescription templates, which fill the consultation
// form in one step (drugs, advice, tests to order, tests advised elsewhere).
//
// A template holds the consultation form's own shapes (PrescriptionLine,
// AdvisedLine, and an order as a rate-card item and quantity), stored as
// JSON arrays. Each doctor owns theirs; a shared template is seen by the
// clinic's other doctors, who may use or copy it but never change, star or
// delete it. Names are unique per owner (the table's unique index decides,
// also between two saves at once). Applying a template only counts a use;
// the form is filled by the client.
//
// Templates holds the database handle and the clock; no transactions, no
// state; thread-safe.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/ctx.h"
#include "base/error.h"
#include "base/timeutil.h"
#include "service/clinical/clinical.h"
#include "store/db.h"

namespace corv::service {

// "a template needs a name"
extern const Error ErrTemplateNeedsName;
// "a template needs at least one drug, test or line of advice"
extern const Error ErrTemplateEmpty;
// "a test in that template is no longer on the rate card"
extern const Error ErrTemplateTestRetired;
// "that template is someone else's — copy it to change it" (409)
extern const Error ErrTemplateNotYours;
// "you already have a template with that name" (409)
extern const Error ErrTemplateNameTaken;

// A test a template orders.
struct TemplateOrder {
  int64_t rate_item_id = 0;
  int64_t qty = 0;

  // rateItemId, qty.
  void Read(json::Fields& f);
  void WriteJSON(json::Writer& w) const;
};

struct RxTemplate {
  int64_t id = 0;  // 0 for a new template
  std::string name;
  std::string diagnosis;
  std::string advice;
  std::vector<PrescriptionLine> prescription;
  std::vector<TemplateOrder> orders;
  std::vector<AdvisedLine> advised;
  bool starred = false;
  bool shared = false;
  // Output only.
  int64_t used = 0;
  bool mine = false;
  std::string owner;  // the owner's name; empty when the staff row is gone

  // id, name, diagnosis, advice, prescription, orders, advised, starred and
  // shared; used, mine and owner are not read.
  void Read(json::Fields& f);
  // Every key, the three lists always as arrays.
  void WriteJSON(json::Writer& w) const;
};

class Templates {
 public:
  explicit Templates(std::shared_ptr<store::DB> db, const Clock& clock = Clock::System());

  // The caller's templates and the clinic's shared ones: the caller's
  // first, then starred, then most used, then by name. A stored list that
  // does not read comes out empty. Failure: "reading templates: <cause>".
  Result<std::vector<RxTemplate>> List(const Ctx& ctx, int64_t staff_id);
  // Inserts (id 0) or overwrites one of the caller's templates; answers its
  // id. The name and texts are trimmed and prescription lines without a
  // drug dropped; then it must have a name, at least one drug, order or
  // line of advice, and every order an active rate-card item (advised lines
  // are not checked). The body's used count is never taken.
  Result<int64_t> Save(const Ctx& ctx, int64_t staff_id, const RxTemplate& tpl);
  Error Delete(const Ctx& ctx, int64_t staff_id, int64_t id);
  // Only the template's owner stars it.
  Error Star(const Ctx& ctx, int64_t staff_id, int64_t id, bool on);
  // Counts one use of the caller's own or a shared template, in the
  // database, so uses at the same moment all count.
  Error Used(const Ctx& ctx, int64_t staff_id, int64_t id);
  // A new template of the caller from one they can see, unstarred and
  // unshared, named as the source or, when the caller has that name,
  // "<name> (2)", "(3)"... Saved through Save, so its checks apply again.
  Result<int64_t> Copy(const Ctx& ctx, int64_t staff_id, int64_t id);

 private:
  // None when the template is the caller's; ErrNotFound when there is no
  // such template; ErrTemplateNotYours otherwise.
  Error Mine(store::Runner& on, int64_t staff_id, int64_t id);

  std::shared_ptr<store::DB> db_;
  const Clock& clock_;
};

}  // namespace corv::service
