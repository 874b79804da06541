/*
 * Serves the pharmacy's lists and movement log, and saves or retires medicines and suppliers.
 * Reads call the service and stream its records as JSON; saves decode the body into a service
 * record, move it in and answer through WriteSaved. Respond joins the two halves: it takes the
 * service's error and a callback that dereferences the result, so the callback may run only when
 * there is no error.
 */
#include "http/pharmacy/catalogue_handlers.h"

#include "http/reply.h"
#include "service/pharmacy/pharmacy.h"

namespace corv::http {

namespace {

// {"id": new id} for a new record, {"ok": true} for an edit.
void WriteSaved(Response& res, int64_t made) {
  // The service's save gives 0 when it changed an existing record, so 0 never goes out as an id.
  if (made == 0) return WriteOK(res);
  WriteJSON(res, 200, [&](json::Writer& w) { w.BeginObject().Field("id", made).EndObject(); });
}

}  // namespace

Handler CatalogueHandler(DepsPtr d) {
  return [d](Request& req, Response& res) {
    // Read once and used both to build the catalogue and in the reply, so the flag sent always
    // matches the one the list was made with.
    const bool gst = d->pharmacy->GSTRegistered(req.ctx);
    auto medicines = d->pharmacy->Catalogue(req.ctx, gst);
    // After the callback come the errors that have a sentence of their own, none here, and then
    // the status and sentence for a failed read.
    d->Respond(res, medicines.error(),
               [&] {
                 WriteJSON(res, 200, [&](json::Writer& w) {
                   w.BeginObject().Key("medicines").BeginArray();
                   for (const auto& m : *medicines) m.WriteJSON(w);
                   w.EndArray().Field("gstRegistered", gst).EndObject();
                 });
               },
               {}, {500, "Could not load the medicines.", "reading the medicine catalogue"});
  };
}

Handler SuppliersHandler(DepsPtr d) {
  return [d](Request& req, Response& res) {
    auto suppliers = d->pharmacy->Suppliers(req.ctx);
    d->Respond(res, suppliers.error(),
               [&] {
                 WriteJSON(res, 200, [&](json::Writer& w) {
                   w.BeginObject().Key("suppliers").BeginArray();
                   for (const auto& s : *suppliers) s.WriteJSON(w);
                   w.EndArray().EndObject();
                 });
               },
               {}, {500, "Could not load suppliers.", "reading the suppliers"});
  };
}

Handler StockMovementsHandler(DepsPtr d) {
  return [d](Request& req, Response& res) {
    // An absent limit or one that is not a number, such as "abc", becomes 0, and Movements decides
    // what 0 means.
    const int64_t limit = ParseInt64(req.Query("limit")).value_or(0);
    auto log = d->pharmacy->Movements(req.ctx, limit, req.Query("reason"));
    // An unknown reason gets its own sentence; the 500 is for failures to read the log.
    d->Respond(res, log.error(), [&] { WriteRecord(res, 200, *log); },
               {{service::ErrNotAMovementKind, "That is not a kind of stock movement."}},
               {500, "Could not load the stock movements.", "reading stock movements"});
  };
}

Handler SaveMedicineHandler(DepsPtr d) {
  return [d](Request& req, Response& res) {
    service::Medicine in;
    if (DecodeBody(req, [&](json::Fields& f) { in.Read(f); })) {
      return WriteError(res, 400, "That medicine could not be read.");
    }
    // in is moved from here and must not be read afterwards; the same holds in
    // SaveSupplierHandler.
    auto made = d->pharmacy->SaveMedicine(req.ctx, std::move(in));
    d->Respond(res, made.error(), [&] { WriteSaved(res, *made); });
  };
}

Handler RetireMedicineHandler(DepsPtr d) {
  return [d](Request& req, Response& res) {
    auto id = PathID(req, "id");
    if (!id.ok()) return WriteError(res, 400, "That medicine could not be identified.");
    // Retiring yields only an error or nothing, so its result goes straight to Respond.
    d->Respond(res, d->pharmacy->RetireMedicine(req.ctx, *id), [&] { WriteOK(res); });
  };
}

Handler SaveSupplierHandler(DepsPtr d) {
  return [d](Request& req, Response& res) {
    service::Supplier in;
    if (DecodeBody(req, [&](json::Fields& f) { in.Read(f); })) {
      return WriteError(res, 400, "That supplier could not be read.");
    }
    auto made = d->pharmacy->SaveSupplier(req.ctx, std::move(in));
    // As with medicines, a new supplier answers with its id and an edit with ok.
    d->Respond(res, made.error(), [&] { WriteSaved(res, *made); });
  };
}

Handler RetireSupplierHandler(DepsPtr d) {
  return [d](Request& req, Response& res) {
    auto id = PathID(req, "id");
    if (!id.ok()) return WriteError(res, 400, "That supplier could not be identified.");
    d->Respond(res, d->pharmacy->RetireSupplier(req.ctx, *id), [&] { WriteOK(res); });
  };
}

}  // namespace corv::http
