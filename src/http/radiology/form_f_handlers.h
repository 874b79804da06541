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
// GET .../register.csv?month=YYYY-MM, named form-f-YYYY-MM.csv. The file
// is made whole in memory and sent only once complete: a failure is
// logged ("exporting the Form F register") and answered as an error, never
// as a short file.
Handler FormFRegisterCSVHandler(DepsPtr d);
Handler CentreRegistrationHandler(DepsPtr d);
Handler SetCentreRegistrationHandler(DepsPtr d);

}  // namespace corv::http
