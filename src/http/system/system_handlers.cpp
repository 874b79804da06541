#include "http/system/system_handlers.h"

#include "base/json.h"
#include "http/reply.h"
#include "service/system/access.h"

namespace corv::http {

Handler HealthHandler(DepsPtr d) {
  return [d](Request& req, Response& res) {
    const std::string database(d->db->dialect().Name());
    const int64_t clients = d->hub ? static_cast<int64_t>(d->hub->Count()) : 0;
    const Time now = timeutil::TruncateSeconds(d->clock->Now());
    auto ping = d->db->QueryRow(req.ctx, "SELECT 1");
    int status = 200;
    if (!ping.ok()) {
      d->logger->Error("health check could not reach the database", {{"error", ping.error()}});
      status = 503;
    }
    // Under its reserve the disk takes only staff's work, and soon none:
    // the server still answers (200), but not as it should.
    const bool disk_low = d->disk && d->disk->Below();
    WriteJSON(res, status, [&](json::Writer& w) {
      w.BeginObject()
          .Field("status", status == 200 && !disk_low ? "ok" : "degraded")
          .Field("version", d->version)
          .Field("edition", config::EditionName(d->config.edition))
          .Field("database", database)
          .Field("clients", clients)
          .Field("time", timeutil::RFC3339Local(now))
          // The client shows every time on the clinic's clock, in this zone.
          .Field("zone", timeutil::LocalZoneName())
          .Field("disk", disk_low ? "nearly full" : "ok")
          .EndObject();
    });
  };
}

Handler RecordAccessHandler(DepsPtr d) {
  return [d](Request& req, Response& res) {
    const int64_t patient = ParseInt64(req.Query("patient")).value_or(0);
    auto entries = d->access->Recent(req.ctx, patient, service::kAccessDefaultLimit);
    d->Respond(res, entries.error(), [&] {
      WriteJSON(res, 200, [&](json::Writer& w) {
        w.BeginObject().Key("entries").BeginArray();
        for (const auto& e : *entries) e.WriteJSON(w);
        w.EndArray().EndObject();
      });
    });
  };
}

}  // namespace corv::http
