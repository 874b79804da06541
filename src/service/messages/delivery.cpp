// Delivery: the automatic mode's pass over the due messages.
#include <algorithm>

#include "base/json.h"
#include "realtime/hub.h"
#include "service/common/phone.h"
#include "service/messages/messages.h"

namespace corv::service {

namespace {

constexpr int kBatch = 50;

// The mark a due message carries while the token cannot be opened, and
// what a marked one says once it is failed for its age.
constexpr std::string_view kHeld = "held: the stored WhatsApp access token cannot be read";
constexpr std::string_view kHeldTooLong =
    "not sent: more than 24 hours old when the WhatsApp access token could be read again";

std::vector<std::string> ParseParams(const std::string& stored) {
  std::vector<std::string> params;
  auto v = json::Value::Parse(stored);
  if (!v.ok() || !v->is_array()) return params;
  for (const json::Value& item : v->items()) {
    if (!item.is_string()) return {};
    params.push_back(item.text());
  }
  return params;
}

}  // namespace

Result<int64_t> Messages::SendDue(const Ctx& ctx, Time now) {
  CORV_ASSIGN_OR_RETURN(MessageSettings s, Settings(ctx));
  if (s.mode != "cloud") return int64_t{0};
  auto on = db_->On(ctx);
  // A token that is stored but cannot be opened is not a missing one:
  // nothing is sent, and nothing is failed, until it is entered again. The
  // messages due meanwhile are marked as held.
  if (!s.token_problem.empty()) {
    auto held = on.Exec("UPDATE messages SET last_error = ? WHERE status = 'queued' AND due_at <= ?",
                        {std::string(kHeld), store::SQLTime(now)});
    if (!held.ok()) return Error::Wrap(held.error(), "marking the messages held");
    return Error::New(
        "the stored WhatsApp access token cannot be read; enter it again in the message settings");
  }
  // Sending resumes: a held message queued more than 24 hours ago fails, as
  // any failure of a message that old does.
  auto stale = on.Exec(
      "UPDATE messages SET status = 'failed', attempts = attempts + 1, last_error = ?, done_at = ? "
      "WHERE status = 'queued' AND due_at <= ? AND last_error = ? AND created_at < ?",
      {std::string(kHeldTooLong), store::SQLTime(now), store::SQLTime(now), std::string(kHeld),
       store::SQLTime(now - std::chrono::hours(24))});
  if (!stale.ok()) return Error::Wrap(stale.error(), "recording what happened to a message");
  if (stale->rows_affected > 0) {
    log_->Warn(
        "messages held while the WhatsApp access token could not be read were failed as more than 24 "
        "hours old",
        {{"messages", stale->rows_affected}});
  }
  std::unique_ptr<Sender> sender = NewSender({api_base_, s.phone_number_id, s.token}, log_);

  auto rows = on.Query(
      "SELECT id, kind, phone, params, attempts, created_at FROM messages WHERE status = 'queued' AND due_at "
      "<= ? ORDER BY due_at, id LIMIT " +
          std::to_string(kBatch),
      {store::SQLTime(now)});
  if (!rows.ok()) return Error::Wrap(rows.error(), "reading what is due");

  int64_t sent = 0;
  for (const store::Row& r : *rows) {
    const int64_t id = r.Int(0);
    const KindSettings* kind = s.Kind(r.Text(1));
    const int64_t attempts = r.Int(4);
    Template t{kind ? kind->template_name : "", s.language, ParseParams(r.Text(3))};
    auto result = sender->Send(ctx, IndianNumber(r.Text(2)), t);

    Result<store::ExecResult> recorded = store::ExecResult{};
    if (result.ok()) {
      recorded = on.Exec(
          "UPDATE messages SET status = 'sent', provider_id = ?, attempts = attempts + 1, last_error = '', "
          "done_at = ? WHERE id = ?",
          {*result, store::SQLTime(now), id});
      ++sent;
    } else {
      const std::string why = result.error().message();
      const auto created = r.Instant(5);
      const bool stale = created && now - *created > std::chrono::hours(24);
      if (result.error().Is(ErrRefused) || stale) {
        recorded = on.Exec(
            "UPDATE messages SET status = 'failed', attempts = attempts + 1, last_error = ?, done_at = ? "
            "WHERE id = ?",
            {why, store::SQLTime(now), id});
      } else {
        const Time again = Within(now + std::chrono::minutes(int64_t{1} << std::min<int64_t>(attempts, 6)));
        recorded =
            on.Exec("UPDATE messages SET attempts = attempts + 1, last_error = ?, due_at = ? WHERE id = ?",
                    {why, store::SQLTime(again), id});
      }
    }
    if (!recorded.ok()) {
      if (result.ok()) --sent;
      return Error::Wrap(recorded.error(), "recording what happened to a message");
    }
  }
  if ((!rows->empty() || stale->rows_affected > 0) && hub_) {
    hub_->Publish(ctx, realtime::Event{std::string(realtime::topic::kAppointments), "messages_sent"});
  }
  return sent;
}

}  // namespace corv::service
