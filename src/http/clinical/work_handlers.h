// The benches' routes: starting an order, entering its result, and the
// nurse's queue and finished work (the pharmacy's finished work is the
// counter's, http/pharmacy/counter_handlers.h).
//
//   POST /api/orders/{id}/start     lab, nurse, pharmacist  {"ok": true}
//   POST /api/orders/{id}/complete  lab, nurse, pharmacist  {"ok": true}
//   GET  /api/nurse/queue           nurse                   {"queue": [QueueItem]}
//   GET  /api/nurse/completed       nurse                   {"items": [QueueItem]}
//
// (The owner passes every role gate.) Handlers keep no state and run on any
// worker thread.
#pragma once

#include <string>

#include "http/deps.h"
#include "http/message.h"

namespace corv::http {

Handler StartOrderHandler(DepsPtr d);
Handler CompleteOrderHandler(DepsPtr d);
// The open work of one order kind ("procedure" for the nurse).
Handler QueueHandler(DepsPtr d, std::string kind);
// The 50 newest completed orders of one kind.
Handler CompletedHandler(DepsPtr d, std::string kind);

}  // namespace corv::http
