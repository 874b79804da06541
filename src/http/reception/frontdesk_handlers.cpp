/*
 * Serves the reception desk: finding and registering patients, quoting charges, tokens, queues and
 * payments, along with message settings, the referral report and a staff member's shift. Query
 * values are read leniently, falling back to a default, while an unreadable path id or body is
 * refused with 400. The work goes to the reception, messages or analytics service, and Respond
 * either reports its error or runs the callback that writes the reply. Who is asking is taken from
 * the session.
 */
#include "http/reception/frontdesk_handlers.h"

#include <charconv>
#include <string>

#include "base/json.h"
#include "http/period_query.h"
#include "http/reply.h"
#include "service/reports/analytics.h"
#include "service/common/errors.h"
#include "service/messages/messages.h"
#include "service/reception/reception.h"

namespace corv::http {

namespace {

// A decimal integer query value; 0 when missing or unreadable.
int64_t QueryInt(const Request& req, std::string_view key) {
  std::string v = req.Query(key);
  int64_t n = 0;
  // from_chars stops at the first character it cannot use, so the end is compared too: "12" gives
  // 12, but "12a", "+5" and a number too large for 64 bits give 0. "-3" is accepted as -3.
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec != std::errc() || end != v.data() + v.size()) return 0;
  return n;
}

// Works for any iterable whose items have WriteJSON(json::Writer&). An empty list is written as an
// empty array under the key.
template <class List>
void WriteList(Response& res, std::string_view key, const List& items) {
  WriteJSON(res, 200, [&](json::Writer& w) {
    w.BeginObject().Key(key).BeginArray();
    for (const auto& item : items) item.WriteJSON(w);
    w.EndArray().EndObject();
  });
}

}  // namespace

Handler PatientByPhoneHandler(DepsPtr d) {
  return [d](Request& req, Response& res) {
    auto patient = d->reception->FindByPhone(req.ctx, req.Query("phone"));
    // An unknown phone number is an ordinary answer at the desk, so not-found is turned into no
    // error and the reply is {"patient": null}. Other failures keep their error.
    Error err = patient.ok() || patient.error().Is(service::ErrNotFound) ? Error() : patient.error();
    d->Respond(res, err, [&] {
      WriteJSON(res, 200, [&](json::Writer& w) {
        w.BeginObject().Key("patient");
        // The callback also runs for the not-found case, so the result must be tested here before
        // it is dereferenced.
        if (patient.ok()) {
          patient->WriteJSON(w);
        } else {
          w.Null();
        }
        w.EndObject();
      });
    });
  };
}

Handler RegisterPatientHandler(DepsPtr d) {
  return [d](Request& req, Response& res) {
    service::RegisterRequest body;
    if (DecodeBody(req, [&](json::Fields& f) { body.Read(f); })) {
      return WriteError(res, 400, "That form could not be read.");
    }
    auto reg = d->reception->Register(req.ctx, MustSession(req)->staff.id, body);
    d->Respond(res, reg.error(), [&] { WriteRecord(res, 200, *reg); });
  };
}

Handler PatientChargesHandler(DepsPtr d) {
  return [d](Request& req, Response& res) {
    auto quote =
        d->reception->QuoteCharges(req.ctx, QueryInt(req, "patientId"), QueryInt(req, "doctorId"),
                                   req.Query("specialist") == "true", req.Query("newConsultation") == "true");
    d->Respond(res, quote.error(), [&] { WriteRecord(res, 200, *quote); });
  };
}

Handler ReferrersHandler(DepsPtr d) {
  return [d](Request& req, Response& res) {
    auto found = d->reception->Referrers(req.ctx, req.Query("kind"), req.Query("q"));
    d->Respond(res, found.error(), [&] { WriteList(res, "referrers", *found); });
  };
}

Handler IssueTokenHandler(DepsPtr d) {
  return [d](Request& req, Response& res) {
    auto id = PathID(req, "id");
    if (!id.ok()) return WriteError(res, 400, "That visit could not be identified.");
    auto token = d->reception->IssueToken(req.ctx, *id);
    d->Respond(res, token.error(), [&] {
      WriteJSON(res, 200, [&](json::Writer& w) { w.BeginObject().Field("token", *token).EndObject(); });
    });
  };
}

Handler PendingPaymentsHandler(DepsPtr d) {
  return [d](Request& req, Response& res) {
    // Anything but "pharmacy" means the reception, so the service is given one of two known till
    // names and never the raw query text.
    const std::string till = req.Query("till") == "pharmacy" ? "pharmacy" : "reception";
    auto pending = d->reception->PendingPayments(req.ctx, till);
    d->Respond(res, pending.error(), [&] { WriteList(res, "pending", *pending); });
  };
}

Handler QueuedVisitsHandler(DepsPtr d) {
  return [d](Request& req, Response& res) {
    const domain::Staff& me = MustSession(req)->staff;
    // A doctor's own id is passed to narrow the queue; other roles pass 0 in its place. The role
    // comes from the session, so a doctor cannot ask for another's queue through the request.
    auto queue = d->reception->QueuedVisits(req.ctx, me.role == domain::role::kDoctor ? me.id : 0, false);
    d->Respond(res, queue.error(), [&] { WriteList(res, "queue", *queue); });
  };
}

Handler WhatsAppConsentHandler(DepsPtr d) {
  return [d](Request& req, Response& res) {
    auto id = PathID(req, "id");
    if (!id.ok()) return WriteError(res, 400, "That patient could not be identified.");
    // Starts false, so consent is passed on only when the answer says so.
    bool agree = false;
    if (DecodeBody(req, [&](json::Fields& f) { f.Bool("agree", &agree); })) {
      return WriteError(res, 400, "That answer could not be read.");
    }
    d->Respond(res, d->messages->SetConsent(req.ctx, *id, agree), [&] { WriteOK(res); });
  };
}

Handler MessageSettingsHandler(DepsPtr d) {
  return [d](Request& req, Response& res) {
    auto settings = d->messages->Settings(req.ctx);
    d->Respond(res, settings.error(), [&] {
      // The token never leaves the server; hasToken tells whether one is kept.
      settings->token.clear();
      WriteJSON(res, 200, [&](json::Writer& w) {
        w.BeginObject().Key("settings");
        settings->WriteJSON(w);
        w.Key("templates").BeginObject();
        // Sends the full text behind each kind's chosen wording beside the settings. Kind(kind) is
        // dereferenced without a test, so a kind added to kMessageKinds must also be known to the
        // settings.
        for (std::string_view kind : service::kMessageKinds) {
          w.Field(kind, service::TemplateText(settings->Kind(kind)->wording));
        }
        w.EndObject().EndObject();
      });
    });
  };
}

Handler SaveMessageSettingsHandler(DepsPtr d) {
  return [d](Request& req, Response& res) {
    service::MessageSettings body;
    if (DecodeBody(req, [&](json::Fields& f) { body.Read(f); })) {
      return WriteError(res, 400, "Those settings could not be read.");
    }
    Error err = d->messages->SaveSettings(req.ctx, body);
    d->Respond(res, err, [&] { WriteOK(res); });
  };
}

Handler ReferralReportHandler(DepsPtr d) {
  return [d](Request& req, Response& res) {
    // The current time comes from the shared clock and not the system, so the period follows
    // whatever clock the server was given.
    auto report = d->analytics->Referrals(req.ctx, PeriodFrom(req, d->clock->Now(), "30days"));
    d->Respond(res, report.error(), [&] { WriteRecord(res, 200, *report); });
  };
}

Handler ShiftHandler(DepsPtr d) {
  return [d](Request& req, Response& res) {
    // The id is the signed-in member's own and no request value can replace it, so this route
    // shows nobody else's shift.
    auto shift = d->reception->Shift(req.ctx, MustSession(req)->staff.id);
    d->Respond(res, shift.error(), [&] { WriteRecord(res, 200, *shift); });
  };
}

}  // namespace corv::http
