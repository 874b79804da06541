// Visit tokens: T-001 (out-patient) and E-001 (casualty), counted per token
// date and kind, issued once no bill of the visit is unpaid.
#include <cstdio>
#include <optional>

#include "base/json.h"
#include "realtime/hub.h"
#include "service/common/errors.h"
#include "service/common/publish.h"
#include "service/reception/reception.h"
#include "store/tx_lock.h"

namespace corv::service {

namespace {

// The decimal number at the start of what follows the prefix (an optional
// sign, then digits), or nullopt when there is none.
std::optional<int64_t> NumberAfter(std::string_view token, std::string_view prefix) {
  if (token.substr(0, prefix.size()) == prefix) token.remove_prefix(prefix.size());
  size_t i = 0;
  bool neg = false;
  if (i < token.size() && (token[i] == '+' || token[i] == '-')) neg = token[i++] == '-';
  int64_t n = 0;
  size_t start = i;
  for (; i < token.size() && token[i] >= '0' && token[i] <= '9' && n < 1000000000; ++i)
    n = n * 10 + (token[i] - '0');
  if (i == start) return std::nullopt;
  return neg ? -n : n;
}

}  // namespace

Result<std::string> Reception::IssueToken(const Ctx& ctx, int64_t visit_id) {
  std::string token;
  Error err = db_->InTx(ctx, [&](store::Tx& tx) -> Error {
    // The visit's row stays locked until the commit: a second call for it
    // waits, then finds the token this one set.
    auto visit = tx.QueryRow(
        tx.dialect().LockRows("SELECT kind, token_date, token, status FROM visits WHERE id = ?"), {visit_id});
    if (!visit.ok()) return NotFound("visit " + std::to_string(visit_id));
    const std::string kind = visit->Text(0);
    const std::string day = visit->Text(1);
    if (auto existing = visit->OptText(2)) {
      token = *existing;
      AnnounceToken(tx, visit_id, token);
      return {};
    }
    // A visit that has ended is not put back into the queue.
    const std::string status = visit->Text(3);
    if (status == "closed" || status == "cancelled") return ErrVisitOver;

    if (kind != "casualty") {
      auto unpaid = tx.QueryRow(
          "SELECT COUNT(*) FROM invoices WHERE visit_id = ? AND status IN ('pending_payment', 'due')",
          {visit_id});
      if (!unpaid.ok()) return Error::Wrap(unpaid.error(), "checking for unpaid bills");
      if (int64_t n = unpaid->Int(0); n > 0) {
        return Error::Wrapped("this visit still has " + std::to_string(n) + " unpaid bill(s)",
                              ErrUnpaidBills);
      }
    }

    // Calls for the same day and kind take turns from here to the commit, so
    // the highest token read below is still the highest at the update.
    CORV_RETURN_IF_ERROR(store::LockName(tx, "visit tokens " + day + " " + kind));
    const std::string prefix = kind == "casualty" ? "E-" : "T-";
    auto top = tx.QueryRow(
        "SELECT MAX(token) FROM visits WHERE token_date = ? AND kind = ? AND token IS NOT NULL", {day, kind});
    if (!top.ok()) return Error::Wrap(top.error(), "reading today's tokens");
    int64_t next = 1;
    if (auto highest = top->OptText(0)) {
      if (auto n = NumberAfter(*highest, prefix)) next = *n + 1;
    }
    char buf[32];
    std::snprintf(buf, sizeof buf, "%s%03lld", prefix.c_str(), static_cast<long long>(next));
    token = buf;

    auto res = tx.Exec("UPDATE visits SET token = ?, status = 'waiting', updated_at = ? WHERE id = ?",
                       {token, store::SQLTime(clock_.Now()), visit_id});
    if (!res.ok()) return Error::Wrap(res.error(), "issuing the token");
    AnnounceToken(tx, visit_id, token);
    return {};
  });
  CORV_RETURN_IF_ERROR(err);
  return token;
}

void Reception::AnnounceToken(store::Tx& tx, int64_t visit_id, const std::string& token) {
  json::Writer w;
  w.BeginObject().Field("visitId", visit_id).Field("token", token).EndObject();
  PublishAfterCommit(tx, hub_, realtime::topic::kTokens, "token_issued", w.Take());
}

}  // namespace corv::service
