// The Form F routes: one scan's form, filing it, adding a correction, the
// monthly register as JSON and as a CSV download, and the owner's setting
// of the centre's PCPNDT registration.
#pragma once

#include "http/deps.h"

namespace corv::http {

Handler FormFHandler(DepsPtr d);
Handler SaveFormFHandler(DepsPtr d);
Handler FormFNoteHandler(DepsPtr d);
// GET .../register?month=YYYY-MM (missing or unreadable: this month).
Handler FormFRegisterHandler(DepsPtr d);
// GET .../register.csv?month=YYYY-MM, named form-f-YYYY-MM.csv. A failure
// once the reply has begun is logged and leaves what was written.
Handler FormFRegisterCSVHandler(DepsPtr d);
Handler CentreRegistrationHandler(DepsPtr d);
Handler SetCentreRegistrationHandler(DepsPtr d);

}  // namespace corv::http
