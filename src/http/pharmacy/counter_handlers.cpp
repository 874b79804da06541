/*
 * Turns requests from the pharmacy counter into calls on the pharmacy service and writes the
 * outcome as JSON. Each factory copies d into the handler it returns, because the handler runs
 * long after the factory call has ended. A handler first decodes its path or body and answers 400
 * itself when that fails, so the service sees only input that could be read. The service's result
 * then goes to Respond with a callback that writes the success reply. Those callbacks capture
 * locals by reference and several dereference the result, so they rely on running before the
 * handler returns and only when there is no error.
 */
#include "http/pharmacy/counter_handlers.h"

#include <string>

#include "http/reply.h"
#include "service/pharmacy/pharmacy.h"

namespace corv::http {

Handler PrescriptionQueueHandler(DepsPtr d) {
  return [d](Request& req, Response& res) {
    auto queue = d->pharmacy->PrescriptionQueue(req.ctx);
    d->Respond(res, queue.error(), [&] {
      WriteJSON(res, 200, [&](json::Writer& w) {
        w.BeginObject().Key("queue").BeginArray();
        // The rows write themselves into the open array, so an empty queue still gives {"queue":
        // []} and not a missing key or null.
        for (const auto& row : *queue) row.WriteJSON(w);
        w.EndArray().EndObject();
      });
    });
  };
}

Handler StockHandler(DepsPtr d) {
  return [d](Request& req, Response& res) {
    // Read once and used twice: the flag shapes the stock query and is also sent as gstRegistered.
    // A second read for the reply could disagree with the rows if the setting changed in between.
    const bool gst = d->pharmacy->GSTRegistered(req.ctx);
    auto stock = d->pharmacy->Stock(req.ctx, gst);
    d->Respond(res, stock.error(), [&] {
      WriteJSON(res, 200, [&](json::Writer& w) {
        w.BeginObject().Key("stock").BeginArray();
        for (const auto& row : *stock) row.WriteJSON(w);
        w.EndArray().Field("gstRegistered", gst).EndObject();
      });
    });
  };
}

Handler DispenseHandler(DepsPtr d) {
  return [d](Request& req, Response& res) {
    service::DispenseRequest in;
    // DecodeBody gives a true value on failure, so this branch is the error path and in is used
    // only after a clean decode.
    if (DecodeBody(req, [&](json::Fields& f) { in.Read(f); })) {
      return WriteError(res, 400, "That dispense could not be read.");
    }
    // The staff member comes from the session and not from the body, so a request cannot name
    // someone else as the dispenser.
    auto bill = d->pharmacy->Dispense(req.ctx, in, MustSession(req)->staff);
    d->Respond(res, bill.error(), [&] { WriteRecord(res, 200, *bill); });
  };
}

Handler FinishedWorkHandler(DepsPtr d) {
  return [d](Request& req, Response& res) {
    auto items = d->pharmacy->Completed(req.ctx);
    d->Respond(res, items.error(), [&] { WriteRecordList(res, "items", *items); });
  };
}

Handler ToHandOverHandler(DepsPtr d) {
  return [d](Request& req, Response& res) {
    auto bills = d->pharmacy->ToHandOver(req.ctx);
    d->Respond(res, bills.error(), [&] {
      WriteJSON(res, 200, [&](json::Writer& w) {
        w.BeginObject().Key("bills").BeginArray();
        for (const auto& b : *bills) b.WriteJSON(w);
        w.EndArray().EndObject();
      });
    });
  };
}

Handler HandOverHandler(DepsPtr d) {
  return [d](Request& req, Response& res) {
    auto id = PathID(req, "id");
    if (!id.ok()) return WriteError(res, 400, "That bill could not be identified.");
    // HandOver yields only an error or nothing, so its result goes straight to Respond and success
    // is the plain ok reply.
    d->Respond(res, d->pharmacy->HandOver(req.ctx, *id, MustSession(req)->staff), [&] { WriteOK(res); });
  };
}

Handler PharmacyOrdersHandler(DepsPtr d) {
  return [d](Request& req, Response& res) {
    auto orders = d->pharmacy->OrdersToHandOver(req.ctx);
    d->Respond(res, orders.error(), [&] { WriteRecordList(res, "orders", *orders); });
  };
}

Handler HandOverOrderHandler(DepsPtr d) {
  return [d](Request& req, Response& res) {
    auto id = PathID(req, "id");
    if (!id.ok()) return WriteError(res, 400, "That work could not be identified.");
    // Starts at 0, which the route takes to mean the medicine of the order's own name; another
    // medicine has to come with a reason. That rule is left to the service, as nothing here checks
    // the pair.
    int64_t medicine = 0;
    std::string reason;
    if (DecodeBody(req, [&](json::Fields& f) { f.Int("medicineId", &medicine).Str("reason", &reason); })) {
      return WriteError(res, 400, "That hand-over could not be read.");
    }
    d->Respond(res, d->pharmacy->HandOverOrder(req.ctx, *id, medicine, reason, MustSession(req)->staff),
               [&] { WriteOK(res); });
  };
}

Handler AdjustStockHandler(DepsPtr d) {
  return [d](Request& req, Response& res) {
    int64_t medicine = 0, batch = 0;
    // A signed change and not a new total: -3 asks for three fewer, 3 for three more. No range is
    // checked here.
    int delta = 0;
    std::string reason;
    if (DecodeBody(req, [&](json::Fields& f) {
          f.Int("medicineId", &medicine).Int("batchId", &batch).Int("delta", &delta).Str("reason", &reason);
        })) {
      return WriteError(res, 400, "That adjustment could not be read.");
    }
    Error err = d->pharmacy->AdjustStock(req.ctx, medicine, batch, delta, reason, MustSession(req)->staff.id);
    d->Respond(res, err, [&] { WriteOK(res); });
  };
}

Handler ReturnStockHandler(DepsPtr d) {
  return [d](Request& req, Response& res) {
    int64_t medicine = 0, batch = 0;
    // A quantity to send back, where the adjustment route takes a signed delta. It is passed on as
    // read, so limits on it are the service's to apply.
    int qty = 0;
    std::string reference;
    if (DecodeBody(req, [&](json::Fields& f) {
          f.Int("medicineId", &medicine).Int("batchId", &batch).Int("qty", &qty).Str("reference", &reference);
        })) {
      return WriteError(res, 400, "That return could not be read.");
    }
    Error err =
        d->pharmacy->ReturnToSupplier(req.ctx, medicine, batch, qty, reference, MustSession(req)->staff.id);
    d->Respond(res, err, [&] { WriteOK(res); });
  };
}

Handler ReceiveStockHandler(DepsPtr d) {
  return [d](Request& req, Response& res) {
    service::PurchaseRequest in;
    if (DecodeBody(req, [&](json::Fields& f) { in.Read(f); })) {
      return WriteError(res, 400, "That goods receipt could not be read.");
    }
    // The result holds the new purchase's id, which the reply returns as purchaseId so the caller
    // can refer to the receipt.
    auto id = d->pharmacy->ReceiveStock(req.ctx, MustSession(req)->staff.id, in);
    d->Respond(res, id.error(), [&] {
      WriteJSON(res, 200, [&](json::Writer& w) { w.BeginObject().Field("purchaseId", *id).EndObject(); });
    });
  };
}

}  // namespace corv::http
