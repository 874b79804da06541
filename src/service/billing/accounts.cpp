/*
 * Saves and reads the companies that settle bills on account, and works out what each has used
 * this month and still owes. Those two figures are summed from invoices and receipts at every read
 * and are not written by a save. Reads of payers share one query in Read, and a save cleans its
 * input, writes it and reads the payer back the same way. Covers are stored as one comma-separated
 * text and pass through SplitCovers on the way in and out, which drops unknown names.
 */
#include "service/billing/accounts.h"

#include "base/json.h"
#include "base/text.h"
#include "domain/values.h"
#include "service/common/errors.h"
#include "service/common/phone.h"
#include "store/collect.h"

namespace corv::service {

const Error ErrPayerIncomplete =
    Error::Sentinel(ErrorKind::kInvalid, "a company account needs a name and at least one thing it pays for");

// Read compares this text with invoices.account_month for equality, so both must be written in the
// same form.
std::string ThisMonth(Time now) { return timeutil::Format(now, "2006-01"); }

std::vector<std::string> SplitCovers(std::string_view text) {
  std::vector<std::string> out;
  for (const std::string& piece : text::Split(text, ",")) {
    const std::string_view kind = text::TrimSpaceView(piece);
    for (std::string_view k : kCoverKinds) {
      // Copies the constant, not the trimmed view, which ends with the piece. " lab,Lab,lab" gives
      // {"lab", "lab"}.
      if (kind == k) out.emplace_back(k);
    }
  }
  return out;
}

// A charge typed in at the desk is billed under "emergency" (ResolveLine in billing.cpp), so it
// falls under procedure here.
std::string_view CoverKindOf(std::string_view category) {
  if (category == "consultation" || category == "registration") return "consultation";
  if (category == "lab") return "lab";
  if (category == "procedure" || category == "emergency") return "procedure";
  if (category == "package") return "package";
  return "";
}

void Payer::WriteJSON(json::Writer& w) const {
  w.BeginObject()
      .Field("id", id)
      .Field("name", name)
      .Field("place", place)
      .Field("gstin", gstin)
      .Field("address", address)
      .Field("email", email)
      .Field("phone", phone)
      .Field("creditLimitPaise", credit_limit.value());
  w.Key("covers").BeginArray();
  for (const auto& c : covers) w.String(c);
  w.EndArray();
  w.Field("active", active)
      .Field("usedThisMonthPaise", used_this_month.value())
      .Field("outstandingPaise", outstanding.value())
      .EndObject();
}

void Payer::ReadJSON(json::Fields& f) {
  // Starts at 0 and is always copied over, so a limit the reader leaves unset becomes 0 and does
  // not keep its earlier value.
  int64_t limit = 0;
  f.Int("id", &id)
      .Str("name", &name)
      .Str("place", &place)
      .Str("gstin", &gstin)
      .Str("address", &address)
      .Str("email", &email)
      .Str("phone", &phone)
      .Int("creditLimitPaise", &limit)
      .Strs("covers", &covers)
      .Bool("active", &active);
  credit_limit = domain::Paise(limit);
}

// An id above zero takes precedence over only_active, so one payer is found whether active or not.
Result<std::vector<Payer>> Accounts::Read(store::Runner& on, bool only_active, int64_t only_id) {
  // Each sum is its own subquery because joining bills to receipts would repeat amounts; COALESCE
  // turns a payer without rows into 0. Tax deducted counts as received: bills of 50000 against a
  // receipt of 45000 with 5000 TDS leave 0 outstanding.
  std::string q =
      "SELECT p.id, p.name, p.place, p.gstin, p.address, p.email, p.phone, p.credit_limit_paise, p.covers, "
      "p.active, "
      "COALESCE((SELECT SUM(i.total_paise) FROM invoices i WHERE i.payer_id = p.id AND i.status = 'paid' "
      "AND i.account_month = ?), 0), "
      "COALESCE((SELECT SUM(i.total_paise) FROM invoices i WHERE i.payer_id = p.id AND i.status = 'paid'), "
      "0) "
      "- COALESCE((SELECT SUM(r.amount_paise + r.tds_paise) FROM account_receipts r WHERE r.payer_id = "
      "p.id), "
      "0) "
      "FROM payers p";
  // The month comes first because its placeholder stands in the select list, ahead of the one for
  // the id.
  store::Args args{ThisMonth(clock_.Now())};
  if (only_id > 0) {
    q += " WHERE p.id = ?";
    args.emplace_back(only_id);
  } else if (only_active) {
    q += " WHERE p.active = 1";
  }
  q += " ORDER BY p.active DESC, p.name, p.id";
  auto rows = on.Query(q, args);
  if (!rows.ok()) return Error::Wrap(rows.error(), "reading the company accounts");
  return store::Collect(*rows, [](const store::Row& r) {
    // The indexes follow the order of the select list above, so a new column has to be added in
    // both places.
    Payer p;
    p.id = r.Int(0);
    p.name = r.Text(1);
    p.place = r.Text(2);
    p.gstin = r.Text(3);
    p.address = r.Text(4);
    p.email = r.Text(5);
    p.phone = r.Text(6);
    p.credit_limit = domain::Paise(r.Int(7));
    p.covers = SplitCovers(r.Text(8));
    p.active = r.Bool(9);
    p.used_this_month = domain::Paise(r.Int(10));
    p.outstanding = domain::Paise(r.Int(11));
    return p;
  });
}

Result<std::vector<Payer>> Accounts::Payers(const Ctx& ctx, bool only_active) {
  auto on = db_->On(ctx);
  return Read(on, only_active, 0);
}

Result<Payer> Accounts::GetPayer(const Ctx& ctx, int64_t id) {
  auto on = db_->On(ctx);
  return PayerOn(on, id);
}

Result<Payer> Accounts::PayerOn(store::Runner& on, int64_t id) {
  // Read takes an id of 0 or less as no filter, so without this test the first payer of the whole
  // list would be returned.
  if (id <= 0) return NotFound("company account " + std::to_string(id));
  CORV_ASSIGN_OR_RETURN(std::vector<Payer> list, Read(on, false, id));
  if (list.empty()) return NotFound("company account " + std::to_string(id));
  return std::move(list.front());
}

Result<Payer> Accounts::SavePayer(const Ctx& ctx, const Payer& in) {
  const std::string name = text::CleanName(in.name);
  // Unknown covers are dropped silently; the save is refused only when none is left.
  const std::vector<std::string> covers = SplitCovers(text::Join(in.covers, ","));
  if (name.empty() || covers.empty() || in.credit_limit.value() < 0) return ErrPayerIncomplete;
  CORV_RETURN_IF_ERROR(domain::CheckPaise(in.credit_limit.value()));

  // These nine values serve both statements in this order; the tenth is the id for an update or
  // the creation time for an insert.
  store::Args args{name,
                   text::TrimSpace(in.place),
                   text::ToUpper(text::TrimSpace(in.gstin)),
                   text::TrimSpace(in.address),
                   text::TrimSpace(in.email),
                   NormalisePhone(in.phone),
                   in.credit_limit.value(),
                   text::Join(covers, ","),
                   in.active};
  int64_t id = in.id;
  // A negative id takes the update path too, matches no row and ends as not found.
  if (id != 0) {
    args.emplace_back(id);
    CORV_ASSIGN_OR_RETURN(
        store::ExecResult r,
        db_->Exec(ctx,
                  "UPDATE payers SET name = ?, place = ?, gstin = ?, address = ?, email = ?, "
                  "phone = ?, credit_limit_paise = ?, covers = ?, active = ? WHERE id = ?",
                  args));
    if (r.rows_affected == 0) return NotFound("company account " + std::to_string(id));
  } else {
    args.emplace_back(clock_.Now());
    auto inserted = db_->InsertID(ctx,
                                  "INSERT INTO payers (name, place, gstin, address, email, phone, "
                                  "credit_limit_paise, covers, active, created_at) "
                                  "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                                  args);
    if (!inserted.ok()) return Error::Wrap(inserted.error(), "adding the company");
    id = *inserted;
  }
  return GetPayer(ctx, id);
}

}  // namespace corv::service
