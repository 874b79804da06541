// Company accounts: the firms (payers) that settle their people's bills at
// the end of the month, what kinds of service each agreed to pay for (its
// covers), how much it may run up in one calendar month, and what it owes.
//
// A bill goes on a payer's account at settlement (Billing::MarkPaid with
// mode "account"), which writes the payer and the month key onto the bill;
// this service keeps the payers themselves and the figures read from those
// bills and from the receipts recorded against them.
//
// Payers are never deleted; an inactive one keeps its bills and receipts
// but is not offered at the desk and takes no new bills.
//
// Once a month the owner sends each company the statement of the month's
// bills (statements.h) and records what it paid, including tax it deducted
// at source (TDS). A month is settled once, by the first receipt after
// which nothing is owed on it: account_months.settled_at keeps that time
// and later bills or receipts never clear or move it.
//
// Accounts holds the shared database handle and the branding service (for
// the printed statement); one instance serves every request. Each operation
// on payers is one statement or query with no transaction of its own; two
// saves of one payer at once leave the last. Recording a receipt is one
// transaction with the month's settling.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/ctx.h"
#include "base/error.h"
#include "base/timeutil.h"
#include "domain/values.h"
#include "store/db.h"

namespace corv::json {
class Writer;
class Fields;
}  // namespace corv::json

namespace corv::branding {
class Branding;
}  // namespace corv::branding

namespace corv::service {

// The cover kinds, in their order: consultation, lab, procedure, package.
inline constexpr std::string_view kCoverKinds[] = {"consultation", "lab", "procedure", "package"};

// The month key YYYY-MM of now in local time.
std::string ThisMonth(Time now);

// The cover kinds named in a comma-separated text: each piece trimmed and
// kept when it is exactly a cover kind (letter case counts), in the order
// met, repeats kept; never null, [] when none is left.
std::vector<std::string> SplitCovers(std::string_view text);

// The cover kind under which a bill line's category falls: consultation and
// registration under consultation, lab under lab, procedure and emergency
// under procedure, package under package; "" for every other category
// (medicines and goods never go on an account).
std::string_view CoverKindOf(std::string_view category);

// "a company account needs a name and at least one thing it pays for"
extern const Error ErrPayerIncomplete;

struct AccountStatement;
struct AccountReceipt;
struct StatementDoc;

struct Payer {
  int64_t id = 0;
  std::string name;
  std::string place;
  std::string gstin;
  std::string address;
  std::string email;
  std::string phone;
  domain::Paise credit_limit;
  std::vector<std::string> covers;
  bool active = false;
  // Computed: the paid bills on account in the current month, and every
  // paid bill on account less every receipt (negative: paid ahead).
  domain::Paise used_this_month;
  domain::Paise outstanding;

  void WriteJSON(json::Writer& w) const;
  // Reads the saved fields (the computed ones are ignored).
  void ReadJSON(json::Fields& f);
};

class Accounts {
 public:
  explicit Accounts(std::shared_ptr<store::DB> db, std::shared_ptr<branding::Branding> branding = nullptr,
                    const Clock& clock = Clock::System())
      : db_(std::move(db)), branding_(std::move(branding)), clock_(clock) {}

  // Active payers first, then by name; only the active ones when asked.
  // Failure: "reading the company accounts: <cause>".
  Result<std::vector<Payer>> Payers(const Ctx& ctx, bool only_active);
  // One payer, active or not; the not-found error when none has the id.
  Result<Payer> GetPayer(const Ctx& ctx, int64_t id);
  // Adds (id 0) or changes a payer and reads it back. Refused with
  // ErrPayerIncomplete for a blank name, no cover kind or a negative credit
  // limit; an id no row has is not found. Failure of an insert: "adding the
  // company: <cause>".
  Result<Payer> SavePayer(const Ctx& ctx, const Payer& payer);

  // One payer's month with its bills and receipts. Not found for a month
  // key that does not read (ParseMonthKey) or a payer no row has. Failure
  // of the bills: "reading the statement: <cause>".
  Result<AccountStatement> Statement(const Ctx& ctx, int64_t payer_id, std::string_view month);
  // The statements of every month that has paid bills or receipts, newest
  // first, each without its bills (count still given); the first failure
  // fails the list.
  Result<std::vector<AccountStatement>> Statements(const Ctx& ctx, int64_t payer_id);
  // Marks the month's statement as sent now by the staff member (again:
  // the latest marking stands). Not found for an unreadable key or a payer
  // no row of the clinic has.
  Error MarkSent(const Ctx& ctx, int64_t payer_id, std::string_view month, int64_t staff_id);
  // Records money received against the month and, when nothing is owed
  // after it and the month is not yet settled, settles it now; one
  // transaction, so a failure stores nothing. Refused with
  // ErrPaymentIncomplete unless received_on is a real YYYY-MM-DD date, the
  // amount and TDS are not negative and together above zero, and the mode
  // (trimmed, lower-cased) is neft, cheque, upi or cash; not found for an
  // unreadable key or an unknown payer. Answers the statement after it.
  // Failure of the insert: "recording the payment: <cause>".
  Result<AccountStatement> RecordReceipt(const Ctx& ctx, int64_t payer_id, std::string_view month,
                                         int64_t staff_id, const AccountReceipt& receipt);
  // The statement with its bills on the letterhead of that id (0: the
  // default); not found when the clinic has no active letterhead.
  Result<StatementDoc> StatementDocument(const Ctx& ctx, int64_t payer_id, std::string_view month,
                                         int64_t letterhead_id);

 private:
  Result<std::vector<Payer>> Read(store::Runner& on, bool only_active, int64_t only_id);
  Result<Payer> PayerOn(store::Runner& on, int64_t id);
  // The payer's month as read on on; without its bills unless asked.
  Result<AccountStatement> StatementOn(store::Runner& on, Payer payer, std::string_view month, bool with_bills);

  std::shared_ptr<store::DB> db_;
  std::shared_ptr<branding::Branding> branding_;
  const Clock& clock_;
};

}  // namespace corv::service
