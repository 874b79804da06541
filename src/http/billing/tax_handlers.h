// The tax desk's routes, all the owner's:
//
//   GET  /api/tax                   the GST summary of the period in the
//                                   query (period, from, to; today when none)
//   POST /api/tax/registration      save the GST registration
//   GET  /api/tax/export/{kind}     a CSV file of the period: kind
//                                   sales-register, purchase-register or
//                                   gstr (the return summary)
//
// An export is produced whole before it is answered: 200 with the complete
// file, or an error reply and nothing of the file. Handlers keep no state
// and run on any worker thread.
#pragma once

#include "http/deps.h"
#include "http/message.h"

namespace corv::http {

Handler TaxSummaryHandler(DepsPtr d);
Handler SaveTaxRegistrationHandler(DepsPtr d);
Handler TaxExportHandler(DepsPtr d);

}  // namespace corv::http
