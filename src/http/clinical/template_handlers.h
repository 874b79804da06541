// The prescription template routes (doctor, owner).
//
//   GET  /api/rx-templates               {"templates": [RxTemplate]}
//   POST /api/rx-templates               RxTemplate -> {"id": n}
//   POST /api/rx-templates/{id}/delete   {"ok": true}
//   POST /api/rx-templates/{id}/copy     {"id": n}
//   POST /api/rx-templates/{id}/used     {"ok": true}
//   POST /api/rx-templates/{id}/star     {"ok": true}
//   POST /api/rx-templates/{id}/unstar   {"ok": true}
//
// Someone else's template and a name the doctor already uses answer 409.
// Handlers keep no state and run on any worker thread.
#pragma once

#include "http/deps.h"
#include "http/message.h"

namespace corv::http {

Handler TemplatesHandler(DepsPtr d);
Handler SaveTemplateHandler(DepsPtr d);
// The actions on one template by path id.
enum class TemplateAction { kDelete, kCopy, kUsed, kStar, kUnstar };
Handler TemplateActionHandler(DepsPtr d, TemplateAction action);

}  // namespace corv::http
