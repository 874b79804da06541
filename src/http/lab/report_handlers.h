// The routes of lab report files: attaching a file to an order (lab staff
// and the owner), and listing and serving an order's files (any signed-in
// staff member). Every attachment and view lands in the record-access log.
#pragma once

#include <cstddef>

#include "http/deps.h"
#include "service/system/uploads.h"

namespace corv::http {

// The attach route's body limit: the largest report with room for the
// form's own lines; a larger file inside it meets the writer's refusal.
inline constexpr size_t kReportBodyLimit = service::kMaxUploadBytes + (1 << 20);

Handler AttachReportHandler(DepsPtr d);
Handler OrderReportsHandler(DepsPtr d);
// GET .../report (the newest) and .../report/{number}.
Handler ServeReportHandler(DepsPtr d);

}  // namespace corv::http
