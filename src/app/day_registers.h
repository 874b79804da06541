// The clinic edition's day registers on disk: every housekeeping pass draws
// yesterday's and today's OP register ("op") and bill register ("bills")
// and writes each to "<registers folder>/YYYY-MM-DD-<name>.pdf" (0644),
// replacing what was there, so today's files are at most one period old and
// yesterday's are completed by the first pass after midnight.
//
// Logs (warnings): "could not create the registers folder" (nothing is
// written then), "could not draw a day register" with "register" and "day"
// (that file is left as it was), "could not write a day register" with
// "path". Nothing happens in the hosted edition.
#pragma once

#include "base/ctx.h"
#include "base/log.h"
#include "base/timeutil.h"
#include "config/config.h"

namespace corv::service {
class Printing;
}

namespace corv::app {

void WriteRegisters(const Ctx& ctx, service::Printing& printing, const config::Config& cfg,
                    const Logger& logger, const Clock& clock);

}  // namespace corv::app
