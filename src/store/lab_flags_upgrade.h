// The upgrade step that gives each filed lab value the range and flag that
// domain::ResultBounds gives it on the bounds of the run or entry that
// produced it, where an earlier release or upgrade left them otherwise, and
// keeps every flag a doctor was told.
//
// It looks only at the values whose stored form may have to change:
//  - a range stored the wrong way round (16 down to 12): put in order;
//  - a value with no range whose analyser run sent one the wrong way round
//    (110-70; the release before set such a range aside and filed the value
//    without one): the run's range, in order;
//  - a value with a critical call for its order and analyte and no low or
//    high flag (an earlier upgrade judged such values by another analyser's
//    limits, or by limits widened since, and cleared their flags).
// A value was called in when a call of its order and analyte holds its own
// number and unit as the call records them. Its flag, low or high, is what
// the doctor was told and is never changed; one that lost it is judged by
// the rule on its bounds with the panic limits of what produced it (its
// run's analyser code; for a typed lone value, its test's), and where that
// no longer finds it past a limit (limits widened since), it is flagged on
// the side it lies nearer, an open side counting as nearest: it was past a
// limit there when it was called in. Any other value is judged on its range
// alone: one not called in was inside the limits it was filed with. A low
// or high flag stays unless its range was stored the wrong way round (then
// it was read against a range that never was).
//
// A value produced by an analyser run is matched to it by its sample, the
// run's analyser code for its test and analyte, and its text as filed;
// the newest verified run of the sample wins.
#pragma once

#include "base/error.h"
#include "store/db.h"

namespace corv::store {

// Runs on both engines; on PostgreSQL over every clinic's rows.
Error KeepLabFlagsByTheirRun(Tx& tx);

}  // namespace corv::store
