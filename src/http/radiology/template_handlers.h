// The radiology report templates' routes: a modality's templates, saving
// one (new or whole), and deleting one. Shared by the whole room.
#pragma once

#include "http/deps.h"

namespace corv::http {

// GET .../templates?modality=xray|usg
Handler RadiologyTemplatesHandler(DepsPtr d);
Handler SaveRadiologyTemplateHandler(DepsPtr d);
Handler DeleteRadiologyTemplateHandler(DepsPtr d);

}  // namespace corv::http
