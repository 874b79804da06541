// The pharmacy's catalogue, suppliers and movement log:
//
//   GET  /api/pharmacy/catalogue        {medicines, gstRegistered}  pharmacist, owner
//   GET  /api/pharmacy/suppliers        {suppliers}                 pharmacist, owner
//   GET  /api/pharmacy/movements        ?limit=&reason=             owner
//        {movements, adjustments, writtenOffPaise}
//   POST /api/medicines                 save: {id} new, {ok} edit   owner
//   POST /api/medicines/{id}/retire     {ok}                        owner
//   POST /api/suppliers                 save: {id} new, {ok} edit   owner
//   POST /api/suppliers/{id}/retire     {ok}                        owner
//
// The lists answer 500 with their own sentence when they cannot be read.
// Handlers keep no state and run on any worker thread.
#pragma once

#include "http/deps.h"
#include "http/message.h"

namespace corv::http {

Handler CatalogueHandler(DepsPtr d);
Handler SuppliersHandler(DepsPtr d);
Handler StockMovementsHandler(DepsPtr d);
Handler SaveMedicineHandler(DepsPtr d);
Handler RetireMedicineHandler(DepsPtr d);
Handler SaveSupplierHandler(DepsPtr d);
Handler RetireSupplierHandler(DepsPtr d);

}  // namespace corv::http
