#include "http/billing/rate_card_handlers.h"

#include <memory>

#include "http/reply.h"
#include "service/billing/rate_card.h"

namespace corv::http {

namespace {

std::shared_ptr<service::RateCard> CardOf(const DepsPtr& d) {
  return std::make_shared<service::RateCard>(d->db, d->logger ? d->logger : Logger::Discard());
}

}  // namespace

Handler RateCardHandler(DepsPtr d) {
  auto card = CardOf(d);
  return [d, card](Request& req, Response& res) {
    auto items = card->List(req.ctx);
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
  auto card = CardOf(d);
  return [d, card](Request& req, Response& res) {
    service::RateItemInput in;
    Error err = DecodeBody(req, [&](json::Fields& f) { in.Read(f); });
    if (err) return WriteError(res, 400, "That item could not be read.");
    err = card->Save(req.ctx, MustSession(req)->staff.id, std::move(in));
    if (err.Is(service::ErrRateItemInvalid)) return WriteError(res, 400, err.message());
    if (err.Is(service::ErrRateItemGone)) return WriteError(res, 404, "That item no longer exists.");
    if (err.Is(service::ErrRateItemCodeTaken)) return WriteError(res, 409, err.message());
    d->Respond(res, err, [&] { WriteOK(res); });
  };
}

Handler RetireRateItemHandler(DepsPtr d) {
  auto card = CardOf(d);
  return [d, card](Request& req, Response& res) {
    auto id = PathID(req, "id");
    if (!id.ok()) return WriteError(res, 400, "That item could not be identified.");
    d->Respond(res, card->Retire(req.ctx, *id), [&] { WriteOK(res); });
  };
}

Handler RateItemHistoryHandler(DepsPtr d) {
  auto card = CardOf(d);
  return [d, card](Request& req, Response& res) {
    auto id = PathID(req, "id");
    if (!id.ok()) return WriteError(res, 400, "That item could not be identified.");
    auto history = card->History(req.ctx, *id);
    if (!history.ok()) {
      if (history.error().Is(service::ErrRateItemGone))
        return WriteError(res, 404, "That item no longer exists.");
      if (!history.error().Is(service::ErrUnreadableRateChange)) {
        d->logger->Error("reading a rate item's history", {{"error", history.error()}});
      }
      return WriteError(res, 500, "Could not load the price history.");
    }
    WriteRecord(res, 200, *history);
  };
}

}  // namespace corv::http
