// The lab bench's sample routes: who waits to be drawn and the lab's list,
// finding a sample by number, drawing at the counter, receipt, rejection
// and the label sheet.
#pragma once

#include <vector>

#include "http/deps.h"
#include "service/lab/records.h"

namespace corv::http {

// 200 {"samples": [...]}: the answer of every route that draws samples.
void WriteSamples(Response& res, const std::vector<service::Sample>& samples);

Handler SamplesHandler(DepsPtr d);
Handler FindSampleHandler(DepsPtr d);
Handler CollectSamplesHandler(DepsPtr d);
Handler ReceiveSampleHandler(DepsPtr d);
Handler RejectSampleHandler(DepsPtr d);
Handler SampleLabelsHandler(DepsPtr d);

}  // namespace corv::http
