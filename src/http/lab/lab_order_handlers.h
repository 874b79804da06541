// The lab bench's view of one order (lab staff and the owner): the order
// as Reads gives it, with the order's report files filled in.
#pragma once

#include "http/deps.h"

namespace corv::http {

// GET /lab/orders/{id}.
Handler LabOrderHandler(DepsPtr d);

}  // namespace corv::http
