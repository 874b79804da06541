// Delivery: the automatic mode's pass over the due messages.
#include <algorithm>

#include "base/json.h"
#include "realtime/hub.h"
#include "service/common/phone.h"
#include "service/messages/messages.h"

namespace corv::service {

namespace {

constexpr int kBatch = 50;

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
  // A token that is stored but cannot be opened is not a missing one:
  // nothing is sent, and nothing is failed, until it is entered again.
  if (!s.token_problem.empty()) {
    return Error::New(
        "the stored WhatsApp access token cannot be read; enter it again in the message settings");
  }
  std::unique_ptr<Sender> sender = NewSender({api_base_, s.phone_number_id, s.token}, log_);

  auto on = db_->On(ctx);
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
  if (!rows->empty() && hub_) {
    hub_->Publish(ctx, realtime::Event{std::string(realtime::topic::kAppointments), "messages_sent"});
  }
  return sent;
}

}  // namespace corv::service
