// The health-package catalogue routes:
//
//   GET  /api/packages[?retired=1]     every signed-in member
//   POST /api/packages                 owner: save, answers the package
//   POST /api/packages/{id}/retire     owner
//
// The handlers share the assembly's service::Packages (Deps::packages) and
// keep no state.
#pragma once

#include "http/deps.h"
#include "http/message.h"

namespace corv::http {

Handler PackagesHandler(DepsPtr d);
Handler SavePackageHandler(DepsPtr d);
Handler RetirePackageHandler(DepsPtr d);

}  // namespace corv::http
