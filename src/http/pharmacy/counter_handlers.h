// The pharmacy counter's routes (pharmacists and the owner):
//
//   GET  /api/pharmacy/queue         the day's prescribed lines {queue}
//   GET  /api/pharmacy/stock         every batch {stock, gstRegistered}
//   POST /api/pharmacy/dispense      bill (and settle) a dispense: the bill
//   GET  /api/pharmacy/hand-over     bills paid at the reception to hand over {bills}
//   POST /api/pharmacy/hand-over/{id} the medicine of that bill handed over {ok}
//   GET  /api/pharmacy/orders        work orders released to the pharmacy {orders}
//   POST /api/pharmacy/orders/{id}/hand-over {medicineId, reason} the
//                                    order's goods handed over from that
//                                    medicine (0: the one of the order's
//                                    name; another needs the reason) {ok}
//   GET  /api/pharmacy/completed     today's bills handed over and orders done {items}
//   POST /api/pharmacy/stock/adjust  {medicineId, batchId, delta, reason}
//   POST /api/pharmacy/stock/return  {medicineId, batchId, qty, reference}
//   POST /api/pharmacy/purchases     a goods receipt {purchaseId}
//
// Each calls one operation of service::Pharmacy with the session's staff
// member and answers through Deps::Respond. Handlers keep no state and run
// on any worker thread.
#pragma once

#include "http/deps.h"
#include "http/message.h"

namespace corv::http {

Handler PrescriptionQueueHandler(DepsPtr d);
Handler StockHandler(DepsPtr d);
Handler DispenseHandler(DepsPtr d);
Handler ToHandOverHandler(DepsPtr d);
Handler HandOverHandler(DepsPtr d);
Handler FinishedWorkHandler(DepsPtr d);
Handler PharmacyOrdersHandler(DepsPtr d);
Handler HandOverOrderHandler(DepsPtr d);
Handler AdjustStockHandler(DepsPtr d);
Handler ReturnStockHandler(DepsPtr d);
Handler ReceiveStockHandler(DepsPtr d);

}  // namespace corv::http
