/*
 * Covers a visit's certificates from preview and issue to cancel and print, and the wordings they
 * are made from. Handlers parse the path id, then the body, and only then call d->certificates, so
 * a malformed request answers 400 without reaching the service. The visit routes take a visit's id
 * while cancel and print take a certificate's, which is why there are two messages for a bad id.
 * Service errors go through Respond, and its callback writes the success reply.
 */
#include "http/clinical/certificate_handlers.h"

#include "base/json.h"
#include "http/reply.h"
#include "service/clinical/certificates.h"

namespace corv::http {

namespace {

constexpr std::string_view kBadVisit = "That visit could not be identified.";
constexpr std::string_view kBadCertificate = "That certificate could not be identified.";
constexpr std::string_view kUnreadable = "That certificate could not be read.";

// Writes one object under key with a field for each kind; with no wordings it is an empty object,
// not a missing key.
void WriteWordings(json::Writer& w, std::string_view key, const service::Wordings& wordings) {
  w.Key(key).BeginObject();
  for (const auto& [kind, text] : wordings) w.Field(kind, text);
  w.EndObject();
}

}  // namespace

// Not file-local, because the prescription route reads the same query. ?letterhead=12 gives 12,
// while ?letterhead=abc gives 0 and prints on the default letterhead instead of answering 400.
int64_t LetterheadQuery(const Request& req) { return ParseInt64(req.Query("letterhead")).value_or(0); }

Handler VisitCertificatesHandler(DepsPtr d) {
  return [d](Request& req, Response& res) {
    auto id = PathID(req, "id");
    if (!id.ok()) return WriteError(res, 400, kBadVisit);
    auto list = d->certificates->ForVisit(req.ctx, *id);
    d->Respond(res, list.error(), [&] { WriteRecordList(res, "certificates", *list); });
  };
}

Handler IssueCertificateHandler(DepsPtr d) {
  return [d](Request& req, Response& res) {
    auto id = PathID(req, "id");
    if (!id.ok()) return WriteError(res, 400, kBadVisit);
    service::IssueRequest body;
    if (DecodeBody(req, [&](json::Fields& f) { body.Read(f); })) return WriteError(res, 400, kUnreadable);
    // The issuer is the signed-in member, so a body cannot name someone else.
    auto cert = d->certificates->Issue(req.ctx, *id, MustSession(req)->staff.id, body);
    d->Respond(res, cert.error(), [&] {
      WriteJSON(res, 200, [&](json::Writer& w) {
        w.BeginObject().Key("certificate");
        cert->WriteJSON(w);
        w.EndObject();
      });
    });
  };
}

// Reads the same body as issuing, so a client can send one form to both routes, but passes no
// issuer and returns only text.
Handler PreviewCertificateHandler(DepsPtr d) {
  return [d](Request& req, Response& res) {
    auto id = PathID(req, "id");
    if (!id.ok()) return WriteError(res, 400, kBadVisit);
    service::IssueRequest body;
    if (DecodeBody(req, [&](json::Fields& f) { body.Read(f); })) return WriteError(res, 400, kUnreadable);
    auto text = d->certificates->Preview(req.ctx, *id, body);
    d->Respond(res, text.error(), [&] {
      WriteJSON(res, 200, [&](json::Writer& w) {
        w.BeginObject().Field("body", text->body).OptString("needs", text->needs).EndObject();
      });
    });
  };
}

Handler CancelCertificateHandler(DepsPtr d) {
  return [d](Request& req, Response& res) {
    auto id = PathID(req, "id");
    if (!id.ok()) return WriteError(res, 400, kBadCertificate);
    std::string reason;
    if (DecodeBody(req, [&](json::Fields& f) { f.Str("reason", &reason); })) {
      return WriteError(res, 400, "That could not be read.");
    }
    // Passes the whole staff record and not just the id, since the right to cancel rests on being
    // the issuer or the owner.
    d->Respond(res, d->certificates->Cancel(req.ctx, *id, reason, MustSession(req)->staff),
               [&] { WriteOK(res); });
  };
}

Handler CertificateDocHandler(DepsPtr d) {
  return [d](Request& req, Response& res) {
    auto id = PathID(req, "id");
    if (!id.ok()) return WriteError(res, 400, kBadCertificate);
    auto doc = d->certificates->Doc(req.ctx, *id, LetterheadQuery(req));
    d->Respond(res, doc.error(), [&] { WriteRecord(res, 200, *doc); });
  };
}

Handler CertificateWordingHandler(DepsPtr d) {
  return [d](Request& req, Response& res) {
    auto wording = d->certificates->Wording(req.ctx);
    d->Respond(res, wording.error(), [&] {
      WriteJSON(res, 200, [&](json::Writer& w) {
        w.BeginObject();
        WriteWordings(w, "wording", *wording);
        // The defaults come from a static call and not from the clinic's data, so they are sent
        // whatever wording is in use.
        WriteWordings(w, "defaults", service::Certificates::DefaultWordings());
        w.EndObject();
      });
    });
  };
}

Handler SetCertificateWordingHandler(DepsPtr d) {
  return [d](Request& req, Response& res) {
    std::string kind, wording;
    if (DecodeBody(req, [&](json::Fields& f) { f.Str("kind", &kind).Str("wording", &wording); })) {
      return WriteError(res, 400, "That wording could not be read.");
    }
    // A field missing from a readable body arrives as an empty string; SetWording's own error
    // decides the reply.
    d->Respond(res, d->certificates->SetWording(req.ctx, kind, wording), [&] { WriteOK(res); });
  };
}

}  // namespace corv::http
