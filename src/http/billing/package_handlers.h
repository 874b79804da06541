// The health-package catalogue routes:
//
//   GET  /api/packages[?retired=1]     every signed-in member
//   POST /api/packages                 owner: save, answers the package
//   POST /api/packages/{id}/retire     owner
//
// Each factory builds its own service::Packages over the shared handle (it
// holds nothing else). Handlers keep no state.
#pragma once

#include "http/deps.h"
#include "http/message.h"

namespace corv::http {

Handler PackagesHandler(DepsPtr d);
Handler SavePackageHandler(DepsPtr d);
Handler RetirePackageHandler(DepsPtr d);

}  // namespace corv::http
