// The clinic edition's day-register files: one pass draws the OP and the
// bill register of yesterday and of today (no preparer's name) and writes
// each into <data folder>/registers as YYYY-MM-DD-op.pdf and
// YYYY-MM-DD-bills.pdf, replacing the earlier file of that day; so a day's
// files are last rewritten during the day after it.
//
// The folder is made with mode 0755 and the files written with mode 0644,
// each through a temporary file renamed over the old one, so a reader never
// sees half a register. Logs (warning): "could not create the registers
// folder" (error, path; nothing is drawn on that pass), "could not draw a
// day register" (error, register, day) and "could not write a day register"
// (error, path); a sheet that fails is skipped and the pass goes on.
// Nothing happens in the hosted edition.
//
// One operation, for the housekeeping loop to call on each pass; safe to
// run while requests draw the same registers.
#pragma once

#include "base/ctx.h"
#include "base/log.h"
#include "base/timeutil.h"
#include "config/config.h"
#include "service/billing/printing.h"

namespace corv::app {

void WriteDayRegisters(const Ctx& ctx, service::Printing& printing, const config::Config& cfg,
                       const Logger& logger, const Clock& clock);

}  // namespace corv::app
