/*
 * Supplies the per-clinic iteration for background work and the reminder pass that can run inside
 * it. Failures are logged here, so the callers get no result to check.
 */
#include "app/message_loop.h"

#include "service/messages/messages.h"
#include "store/provision.h"

namespace corv::app {

void ForEachClinic(const Ctx& ctx, store::DB& db, bool hosted, const Logger& log,
                   const std::function<void(const Ctx&)>& work) {
  if (!hosted) return work(ctx);
  auto ids = store::postgres::ClinicIDs(ctx, db);
  if (!ids.ok()) {
    log.Warn("could not list the clinics for housekeeping", {{"error", ids.error()}});
    return;
  }
  for (int64_t id : *ids) {
    // Checked between clinics only; work already running has to watch ctx itself.
    if (ctx.Done()) return;
    auto bound = db.Bind(ctx, id);
    if (!bound.ok()) {
      log.Warn("could not reach a clinic for housekeeping", {{"error", bound.error()}, {"clinic", id}});
      continue;
    }
    // The binding is released once work returns, so work must not keep this context.
    work(bound->ctx);
    bound->release();
  }
}

void PassMessages(const Ctx& ctx, service::Messages& messages, const Clock& clock, const Logger& log) {
  const Time now = clock.Now();
  if (auto queued = messages.Schedule(ctx, now); !queued.ok()) {
    log.Warn("could not queue reminders", {{"error", queued.error()}});
  }
  if (auto sent = messages.SendDue(ctx, now); !sent.ok()) {
    log.Warn("could not send reminders", {{"error", sent.error()}});
  }
}

}  // namespace corv::app
