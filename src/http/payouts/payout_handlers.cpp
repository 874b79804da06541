/*
 * Turns payout requests into calls on the payouts service, and its results into JSON or a PDF.
 * Each factory captures the shared Deps pointer by value in the lambda it returns. A request goes
 * through in a fixed order: an id or body that cannot be read is answered 400 at once, then the
 * service is called, then Respond gets its error and a callback that writes the success reply.
 * These callbacks capture locals by reference and dereference the result, so they may run only on
 * success and before the handler returns.
 */
#include "http/payouts/payout_handlers.h"

#include "http/reply.h"
#include "service/billing/printing.h"
#include "service/payouts/payouts.h"

namespace corv::http {

namespace {

constexpr std::string_view kBadDoctor = "That doctor could not be identified.";

// The day of the query's `day`, else today (local).
Date DayParam(const Request& req, const Deps& d) {
  auto day = ParseDate(req.Query("day"));
  return day.ok() ? *day : timeutil::LocalDate(d.clock->Now());
}

// The first of the query's `month` (YYYY-MM), else of this month (local).
Date MonthParam(const Request& req, const Deps& d) {
  const std::string month = req.Query("month");
  // "2024-05" is completed to "2024-05-01" and parsed as a day. Any other length, or a day that
  // does not parse, falls through to the current month rather than to an error.
  if (month.size() == 7) {
    if (auto first = ParseDate(month + "-01"); first.ok()) return *first;
  }
  const Date today = timeutil::LocalDate(d.clock->Now());
  return Date{today.year, today.month, 1};
}

}  // namespace

Handler PayoutTermsHandler(DepsPtr d) {
  return [d](Request& req, Response& res) {
    auto id = PathID(req, "id");
    if (!id.ok()) return WriteError(res, 400, kBadDoctor);
    auto rule = d->payouts->Rule(req.ctx, *id);
    d->Respond(res, rule.error(), [&] {
      WriteJSON(res, 200, [&](json::Writer& w) {
        w.BeginObject().Key("rule");
        rule->WriteJSON(w);
        // The kinds of work come from the service's own table, in its order, and not from the
        // doctor's saved rule.
        w.Key("categories").BeginArray();
        for (const service::PayoutCategory& c : service::kPayoutCategories) {
          w.BeginObject().Field("key", c.key).Field("label", c.label).EndObject();
        }
        w.EndArray().EndObject();
      });
    });
  };
}

Handler SavePayoutTermsHandler(DepsPtr d) {
  return [d](Request& req, Response& res) {
    auto id = PathID(req, "id");
    if (!id.ok()) return WriteError(res, 400, kBadDoctor);
    service::PayoutRule rule;
    // DecodeBody's result is true when the body could not be read, so this branch is the failure.
    if (DecodeBody(req, [&](json::Fields& f) { rule.ReadJSON(f); })) {
      return WriteError(res, 400, "Those terms could not be read.");
    }
    // Two staff ids go in: the doctor from the path, then the person saving, taken from the
    // session so that the body cannot name someone else.
    Error err = d->payouts->SaveRule(req.ctx, *id, MustSession(req)->staff.id, rule);
    d->Respond(res, err, [&] { WriteOK(res); });
  };
}

Handler PayoutMonthHandler(DepsPtr d) {
  return [d](Request& req, Response& res) {
    const Date first = MonthParam(req, *d);
    auto rows = d->payouts->Month(req.ctx, first);
    d->Respond(res, rows.error(), [&] {
      const Time at = timeutil::LocalMidnight(first);
      WriteJSON(res, 200, [&](json::Writer& w) {
        // The reply names the month actually used, which tells a caller whose month was unreadable
        // what it got. The layouts are sample dates: May 2024 gives "2024-05" and "May 2024".
        w.BeginObject()
            .Field("month", timeutil::Format(at, "2006-01"))
            .Field("label", timeutil::Format(at, "January 2006"));
        WriteRecords(w, "doctors", *rows);
        w.EndObject();
      });
    });
  };
}

Handler PayStatementHandler(DepsPtr d) {
  return [d](Request& req, Response& res) {
    auto id = PathID(req, "id");
    if (!id.ok()) return WriteError(res, 400, kBadDoctor);
    std::string from, mode, reference, paid_on;
    if (DecodeBody(req, [&](json::Fields& f) {
          f.Str("from", &from).Str("mode", &mode).Str("reference", &reference).Str("paidOn", &paid_on);
        })) {
      return WriteError(res, 400, "That payment could not be read.");
    }
    // As in saving terms, the payer is the signed-in person. The body's four values are handed on
    // as text.
    auto paid =
        d->payouts->MarkPaid(req.ctx, *id, MustSession(req)->staff.id, from, mode, reference, paid_on);
    d->Respond(res, paid.error(), [&] { WriteRecord(res, 200, *paid); });
  };
}

Handler StatementBillsHandler(DepsPtr d) {
  return [d](Request& req, Response& res) {
    auto id = PathID(req, "id");
    if (!id.ok()) return WriteError(res, 400, kBadDoctor);
    auto bills = d->payouts->Bills(req.ctx, *id, DayParam(req, *d), req.Query("key"));
    d->Respond(res, bills.error(), [&] { WriteRecordList(res, "bills", *bills); });
  };
}

Handler PrintStatementHandler(DepsPtr d) {
  return [d](Request& req, Response& res) {
    auto id = PathID(req, "id");
    if (!id.ok()) return WriteError(res, 400, kBadDoctor);
    auto statement = d->payouts->StatementFor(req.ctx, *id, DayParam(req, *d));
    // The sheet needs *statement, so a failure has to leave here; the empty callback is there only
    // because Respond takes one.
    if (!statement.ok()) return d->Respond(res, statement.error(), [] {});
    auto doc = d->printing->PayoutSheet(req.ctx, *statement, MustSession(req)->staff.name);
    // The PDF's bytes are moved out of doc, so nothing may read the body after this.
    d->Respond(res, doc.error(), [&] { WritePDF(res, doc->filename, std::move(doc->body)); });
  };
}

Handler MyStatementHandler(DepsPtr d) {
  return [d](Request& req, Response& res) {
    // No id is read from the request: the session's own id is the only one used, which keeps a
    // doctor to their own statement.
    auto statement = d->payouts->StatementFor(req.ctx, MustSession(req)->staff.id, DayParam(req, *d));
    // Having no terms is an ordinary answer here, 200 with a null statement, so it must be caught
    // before Respond sees it as an error. Other errors go on to Respond.
    if (!statement.ok() && statement.error().Is(service::ErrNoPayoutTerms)) {
      return WriteJSON(res, 200,
                       [](json::Writer& w) { w.BeginObject().Key("statement").Null().EndObject(); });
    }
    d->Respond(res, statement.error(), [&] {
      WriteJSON(res, 200, [&](json::Writer& w) {
        w.BeginObject().Key("statement");
        statement->WriteJSON(w);
        w.EndObject();
      });
    });
  };
}

}  // namespace corv::http
