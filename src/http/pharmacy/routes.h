// The pharmacy's routes in their groups: the counter's queue, stock,
// dispensing, adjustments, supplier returns and goods receipts
// (counter_handlers.h), and the catalogue, suppliers and movement log
// (catalogue_handlers.h).
#pragma once

#include "http/deps.h"
#include "http/routes.h"

namespace corv::http {

void RegisterPharmacyRoutes(const Groups& g, const DepsPtr& d);

}  // namespace corv::http
