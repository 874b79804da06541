// The radiology room's study routes: the worklist, one study, the take-in
// and taken steps, the report and its printable document, and the study's
// images (attached by the room, served to anyone signed in). Reading a
// study or its report document lands in the record-access log.
#pragma once

#include <cstddef>

#include "http/deps.h"
#include "service/system/uploads.h"

namespace corv::http {

// The image route's body limit: the largest image with room for the form's
// own lines; a larger file inside it meets the upload writer's refusal.
inline constexpr size_t kImageBodyLimit = service::kMaxUploadBytes + (1 << 20);

Handler WorklistHandler(DepsPtr d);
Handler StudyHandler(DepsPtr d);
Handler TakeInHandler(DepsPtr d);
Handler TakenHandler(DepsPtr d);
Handler SaveReportHandler(DepsPtr d);
Handler ReportDocHandler(DepsPtr d);
Handler AttachImageHandler(DepsPtr d);
Handler ServeImageHandler(DepsPtr d);

}  // namespace corv::http
