/*
 * Lists, saves and retires rate card items and shows an item's price history. The work is done by
 * the shared rate card service; the code here reads the input and chooses the status and sentence
 * for a failure.
 */
#include "http/billing/rate_card_handlers.h"

#include "http/reply.h"
#include "service/billing/rate_card.h"

namespace corv::http {

namespace {

// Shared by save and history so that both describe a missing item in the same words.
constexpr const char* kItemGone = "That item no longer exists.";

}  // namespace

Handler RateCardHandler(DepsPtr d) {
  return [d](Request& req, Response& res) {
    auto items = d->rate_card->List(req.ctx);
    // Handled without Respond: whatever the cause, a failed list answers 500 with one fixed
    // sentence, and the error itself goes only to the log.
    if (!items.ok()) {
      d->logger->Error("reading the rate card", {{"error", items.error()}});
      return WriteError(res, 500, "Could not load the rate card.");
    }
    WriteJSON(res, 200, [&](json::Writer& w) {
      w.BeginObject().Key("items").BeginArray();
      for (const auto& it : *items) it.WriteJSON(w);
      w.EndArray().EndObject();
    });
  };
}

Handler SaveRateItemHandler(DepsPtr d) {
  return [d](Request& req, Response& res) {
    service::RateItemInput in;
    Error err = DecodeBody(req, [&](json::Fields& f) { in.Read(f); });
    if (err) return WriteError(res, 400, "That item could not be read.");
    err = d->rate_card->Save(req.ctx, MustSession(req)->staff.id, std::move(in));
    // Save returns only an Error, so success carries no item. The override replaces the text for
    // an item that is not there.
    d->Respond(res, err, [&] { WriteOK(res); }, {{ErrorKind::kNotFound, kItemGone}});
  };
}

Handler RetireRateItemHandler(DepsPtr d) {
  return [d](Request& req, Response& res) {
    auto id = PathID(req, "id");
    if (!id.ok()) return WriteError(res, 400, "That item could not be identified.");
    d->Respond(res, d->rate_card->Retire(req.ctx, *id), [&] { WriteOK(res); });
  };
}

Handler RateItemHistoryHandler(DepsPtr d) {
  return [d](Request& req, Response& res) {
    auto id = PathID(req, "id");
    if (!id.ok()) return WriteError(res, 400, "That item could not be identified.");
    auto history = d->rate_card->History(req.ctx, *id);
    // A missing item gets its own sentence; the last argument is the fallback, a 500 that speaks
    // of the history.
    d->Respond(res, history.error(), [&] { WriteRecord(res, 200, *history); },
               {{ErrorKind::kNotFound, kItemGone}},
               {500, "Could not load the price history.", "reading a rate item's history"});
  };
}

}  // namespace corv::http
