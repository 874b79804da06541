/*
 * Turns the bench's HTTP requests into calls on the sample service, and its results into JSON or a
 * PDF. Each factory captures the shared dependencies and returns a handler that reads what input
 * it needs, calls d->samples with the request's ctx and passes the outcome to d->Respond. Service
 * results are dereferenced only inside the callback given to Respond. Drawing, receipt and
 * rejection also pass on the session's staff member, so they must run where a session exists.
 */
#include "http/lab/samples_handlers.h"

#include <string>
#include <vector>

#include "base/text.h"
#include "http/reply.h"
#include "service/lab/samples.h"

namespace corv::http {

void WriteSamples(Response& res, const std::vector<service::Sample>& samples) {
  WriteJSON(res, 200, [&](json::Writer& w) {
    w.BeginObject().Key("samples").BeginArray();
    for (const auto& s : samples) s.WriteJSON(w);
    w.EndArray().EndObject();
  });
}

Handler SamplesHandler(DepsPtr d) {
  return [d](Request& req, Response& res) {
    // Two queries feed one reply. An error from the first is answered at once with an empty
    // callback, and the second query is not run.
    auto waiting = d->samples->ToCollect(req.ctx);
    if (!waiting.ok()) return d->Respond(res, waiting.error(), [] {});
    auto in_lab = d->samples->InLab(req.ctx);
    d->Respond(res, in_lab.error(), [&] {
      WriteJSON(res, 200, [&](json::Writer& w) {
        w.BeginObject().Key("toCollect").BeginArray();
        for (const auto& v : *waiting) v.WriteJSON(w);
        w.EndArray().Key("inLab").BeginArray();
        for (const auto& s : *in_lab) s.WriteJSON(w);
        w.EndArray().EndObject();
      });
    });
  };
}

Handler FindSampleHandler(DepsPtr d) {
  return [d](Request& req, Response& res) {
    auto sample = d->samples->ByNumber(req.ctx, req.Query("number"));
    d->Respond(res, sample.error(), [&] { WriteRecord(res, 200, *sample); });
  };
}

Handler CollectSamplesHandler(DepsPtr d) {
  return [d](Request& req, Response& res) {
    int64_t visit = 0;
    // DecodeBody is true when the body could not be read, so this branch is the refusal.
    if (DecodeBody(req, [&](json::Fields& f) { f.Int("visitId", &visit); })) {
      return WriteError(res, 400, "That could not be read.");
    }
    auto drawn = d->samples->Collect(req.ctx, visit, MustSession(req)->staff);
    d->Respond(res, drawn.error(), [&] { WriteSamples(res, *drawn); });
  };
}

Handler ReceiveSampleHandler(DepsPtr d) {
  return [d](Request& req, Response& res) {
    auto id = PathID(req, "id");
    if (!id.ok()) return WriteError(res, 400, "That sample could not be identified.");
    auto sample = d->samples->Receive(req.ctx, *id, MustSession(req)->staff);
    d->Respond(res, sample.error(), [&] { WriteRecord(res, 200, *sample); });
  };
}

Handler RejectSampleHandler(DepsPtr d) {
  return [d](Request& req, Response& res) {
    auto id = PathID(req, "id");
    std::string reason;
    // The id is tested first: a bad one is refused without decoding the body, and *id below is
    // reached only when it holds a value.
    if (!id.ok() || DecodeBody(req, [&](json::Fields& f) { f.Str("reason", &reason); })) {
      return WriteError(res, 400, "That could not be read.");
    }
    Error err = d->samples->Reject(req.ctx, *id, reason, MustSession(req)->staff);
    d->Respond(res, err, [&] { WriteOK(res); });
  };
}

Handler SampleLabelsHandler(DepsPtr d) {
  return [d](Request& req, Response& res) {
    // Pieces that are not ids above 0 are dropped without a word.
    std::vector<int64_t> ids;
    // "12, 7,0" gives 12 and 7. Order and repeats are kept, and an empty list still goes to
    // Labels.
    for (const std::string& piece : text::Split(req.Query("ids"), ",")) {
      auto id = ParseInt64(text::TrimSpace(piece));
      if (id && *id > 0) ids.push_back(*id);
    }
    auto doc = d->samples->Labels(req.ctx, ids);
    d->Respond(res, doc.error(), [&] { WritePDF(res, doc->filename, std::move(doc->body)); });
  };
}

}  // namespace corv::http
