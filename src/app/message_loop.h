// One pass of the message loop: queue what is due and send what is due,
// once per clinic in the hosted edition. The application runs it every
// kMessagePeriod on a Loop (app/loop.h), the first pass at once.
//
// Every failure inside a pass is logged at warning level and never ends the
// loop. Clinics are served one after another; one clinic's failure does not
// hold the others back.
#pragma once

#include <chrono>
#include <functional>

#include "base/ctx.h"
#include "base/log.h"
#include "base/timeutil.h"
#include "store/db.h"

namespace corv::service {
class Messages;
}

namespace corv::app {

inline constexpr auto kMessagePeriod = std::chrono::minutes(5);

// Runs work once with ctx (clinic edition), or once per clinic in
// ascending id order with a context bound to it (hosted), stopping when
// ctx ends. A clinic that cannot be bound is logged and skipped.
void ForEachClinic(const Ctx& ctx, store::DB& db, bool hosted, const Logger& log,
                   const std::function<void(const Ctx&)>& work);

// One pass for one clinic: Schedule, then SendDue (also after a failed
// Schedule), both with the same "now".
void PassMessages(const Ctx& ctx, service::Messages& messages, const Clock& clock, const Logger& log);

}  // namespace corv::app
