/*
 * Binds the pharmacy's paths to their handlers, split between two access groups. The group a route
 * is added to decides who may call it, since the handlers here make no role check of their own.
 * Paths leave out the /api prefix that callers use.
 */
#include "http/pharmacy/routes.h"

#include "http/pharmacy/catalogue_handlers.h"
#include "http/pharmacy/counter_handlers.h"

namespace corv::http {

void RegisterPharmacyRoutes(const Groups& g, const DepsPtr& d) {
  // The counter and the shelf: pharmacists and the owner.
  g.pharmacy.Get("/pharmacy/queue", PrescriptionQueueHandler(d));
  g.pharmacy.Get("/pharmacy/stock", StockHandler(d));
  g.pharmacy.Post("/pharmacy/dispense", DispenseHandler(d));
  g.pharmacy.Get("/pharmacy/hand-over", ToHandOverHandler(d));
  // The placeholder must stay spelled {id}: the handler looks the value up by that name and
  // answers 400 when it cannot be read.
  g.pharmacy.Post("/pharmacy/hand-over/{id}", HandOverHandler(d));
  g.pharmacy.Get("/pharmacy/orders", PharmacyOrdersHandler(d));
  g.pharmacy.Post("/pharmacy/orders/{id}/hand-over", HandOverOrderHandler(d));
  g.pharmacy.Get("/pharmacy/completed", FinishedWorkHandler(d));
  g.pharmacy.Post("/pharmacy/stock/adjust", AdjustStockHandler(d));
  g.pharmacy.Post("/pharmacy/stock/return", ReturnStockHandler(d));
  g.pharmacy.Post("/pharmacy/purchases", ReceiveStockHandler(d));
  g.pharmacy.Get("/pharmacy/suppliers", SuppliersHandler(d));
  g.pharmacy.Get("/pharmacy/catalogue", CatalogueHandler(d));

  // Keeping the catalogue and the suppliers, and the movement log: the owner.
  g.owner.Get("/pharmacy/movements", StockMovementsHandler(d));
  // These paths sit outside /pharmacy, yet only the group matters for access.
  g.owner.Post("/medicines", SaveMedicineHandler(d));
  g.owner.Post("/medicines/{id}/retire", RetireMedicineHandler(d));
  g.owner.Post("/suppliers", SaveSupplierHandler(d));
  g.owner.Post("/suppliers/{id}/retire", RetireSupplierHandler(d));
}

}  // namespace corv::http
