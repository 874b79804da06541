/*
 * Handles the requests about analysers and their runs: ids and fields are read from the request,
 * the analysers service does the work, and its outcome becomes the reply. Input that cannot be
 * read is answered 400 before the service is called. After the call, Respond gets the outcome's
 * error together with a callback that writes the success reply. Callbacks that dereference the
 * result rely on being run only when there is no error.
 */
#include "http/lab/analyser_handlers.h"

#include <string>

#include "base/text.h"
#include "http/multipart.h"
#include "http/reply.h"
#include "service/clinical/clinical.h"
#include "service/lab/analysers.h"

namespace corv::http {

namespace {

constexpr std::string_view kUnreadable = "That could not be read.";

// An empty list still writes its key with an empty array.
void WriteRuns(json::Writer& w, std::string_view key, const std::vector<service::Run>& runs) {
  w.Key(key).BeginArray();
  for (const auto& r : runs) r.WriteJSON(w);
  w.EndArray();
}

}  // namespace

// Runs gives a pair: the first list is the runs to verify, the second the unmatched ones. The
// sign-off setting is read before the writer starts, so the database is not asked halfway through
// the JSON.
Handler VerifyListHandler(DepsPtr d) {
  return [d](Request& req, Response& res) {
    auto runs = d->analysers->Runs(req.ctx);
    d->Respond(res, runs.error(), [&] {
      auto on = d->db->On(req.ctx);
      const bool sign_off = service::PathologistSignOff(on);
      WriteJSON(res, 200, [&](json::Writer& w) {
        w.BeginObject();
        WriteRuns(w, "toVerify", runs->first);
        WriteRuns(w, "unmatched", runs->second);
        w.Field("signOff", sign_off).EndObject();
      });
    });
  };
}

Handler EditRunValueHandler(DepsPtr d) {
  return [d](Request& req, Response& res) {
    auto id = PathID(req, "id");
    auto vid = PathID(req, "vid");
    std::string value;
    // DecodeBody gives a true value on failure, hence no negation. The ids are tested first, so a
    // bad id leaves the body undecoded, and past this test both ids can be dereferenced.
    if (!id.ok() || !vid.ok() || DecodeBody(req, [&](json::Fields& f) { f.Str("value", &value); })) {
      return WriteError(res, 400, kUnreadable);
    }
    auto run = d->analysers->EditValue(req.ctx, *id, *vid, value);
    d->Respond(res, run.error(), [&] { WriteRecord(res, 200, *run); });
  };
}

Handler VerifyRunHandler(DepsPtr d) {
  return [d](Request& req, Response& res) {
    auto id = PathID(req, "id");
    std::string remarks, told;
    if (!id.ok() ||
        DecodeBody(req, [&](json::Fields& f) { f.Str("remarks", &remarks).Str("told", &told); })) {
      return WriteError(res, 400, kUnreadable);
    }
    // The verifier comes from the session, not the body, so a client cannot name someone else.
    Error err = d->analysers->Verify(req.ctx, *id, remarks, told, MustSession(req)->staff);
    d->Respond(res, err, [&] { WriteOK(res); });
  };
}

Handler RerunHandler(DepsPtr d) {
  return [d](Request& req, Response& res) {
    auto id = PathID(req, "id");
    if (!id.ok()) return WriteError(res, 400, "That run could not be identified.");
    d->Respond(res, d->analysers->Rerun(req.ctx, *id), [&] { WriteOK(res); });
  };
}

Handler MatchRunHandler(DepsPtr d) {
  return [d](Request& req, Response& res) {
    auto id = PathID(req, "id");
    std::string sample;
    if (!id.ok() || DecodeBody(req, [&](json::Fields& f) { f.Str("sample", &sample); })) {
      return WriteError(res, 400, kUnreadable);
    }
    // The sample is handed on as sent; an empty one is not refused here but left to Match.
    auto run = d->analysers->Match(req.ctx, *id, sample);
    d->Respond(res, run.error(), [&] { WriteRecord(res, 200, *run); });
  };
}

Handler AnalysersHandler(DepsPtr d) {
  return [d](Request& req, Response& res) {
    auto list = d->analysers->List(req.ctx);
    d->Respond(res, list.error(), [&] {
      WriteJSON(res, 200, [&](json::Writer& w) {
        w.BeginObject().Key("analysers").BeginArray();
        for (const auto& a : *list) a.WriteJSON(w);
        w.EndArray().EndObject();
      });
    });
  };
}

// Takes the results either as a multipart upload with a "file" part or as the bare body. Both
// branches end with text viewing the content, and Ingest is called once for either.
Handler ImportResultsHandler(DepsPtr d) {
  return [d](Request& req, Response& res) {
    auto id = PathID(req, "id");
    if (!id.ok()) return WriteError(res, 400, "That analyser could not be identified.");
    std::string_view text;
    // Declared outside the branch because text is only a view: the parsed form has to live until
    // Ingest returns.
    MultipartForm form;
    // Lower-cased first, since media types are compared without regard to case:
    // "Multipart/Form-Data" must match too.
    if (text::HasPrefix(text::ToLower(req.headers.Get("Content-Type")), "multipart/")) {
      // A body over the limit is turned into a failed parse, so it shares one answer with a
      // malformed form and a missing file.
      auto parsed =
          req.body_too_large ? Result<MultipartForm>(Error::New("too large")) : ParseMultipartForm(req);
      const FormFile* file = parsed.ok() ? parsed->File("file") : nullptr;
      if (!file) return WriteError(res, 400, "Choose the analyser's results file.");
      form = std::move(*parsed);
      // Looked up again because file pointed into parsed, which has just been moved from.
      text = form.File("file")->content;
    } else {
      // Refused before Ingest, so nothing from an oversized body is filed.
      if (req.body_too_large) return WriteError(res, 400, kUnreadable);
      text = req.Body();
    }
    auto filed = d->analysers->Ingest(req.ctx, *id, text);
    d->Respond(
        res, filed.error(),
        [&] { WriteJSON(res, 200, [&](json::Writer& w) { w.BeginObject().Field("runs", *filed).EndObject(); }); },
        {{service::ErrMessageTooLarge,
          "That file holds more results than one import may file. Split it and import each part."}});
  };
}

Handler SaveAnalyserHandler(DepsPtr d) {
  return [d](Request& req, Response& res) {
    service::Analyser in;
    if (DecodeBody(req, [&](json::Fields& f) { in.Read(f); })) {
      return WriteError(res, 400, "That analyser could not be read.");
    }
    auto saved = d->analysers->Save(req.ctx, in);
    // The reply is the record Save returned, not the one the client sent.
    d->Respond(res, saved.error(), [&] { WriteRecord(res, 200, *saved); });
  };
}

}  // namespace corv::http
