// The rate card routes:
//
//   GET  /api/rate-card                 every signed-in member: active items
//   POST /api/rate-card                 owner: add or edit an item
//   POST /api/rate-card/{id}/retire     owner
//   GET  /api/rate-card/{id}/history    owner: the item's price changes
//
// The handlers share the assembly's service::RateCard (Deps::rate_card).
// Refusals of a save answer 400 with their sentence, an item that
// is not there 404 "That item no longer exists.", a code in use 409.
// Handlers keep no state.
#pragma once

#include "http/deps.h"
#include "http/message.h"

namespace corv::http {

Handler RateCardHandler(DepsPtr d);
Handler SaveRateItemHandler(DepsPtr d);
Handler RetireRateItemHandler(DepsPtr d);
Handler RateItemHistoryHandler(DepsPtr d);

}  // namespace corv::http
