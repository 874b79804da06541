/*
 * Answers the sign-in, set-up and live-update requests by calling the services held in AuthRoutes
 * and mapping their errors to a status and a sentence. The hosted flag picks the path: hosted
 * sign-in finds and binds a clinic from the email address, while the clinic edition uses a staff
 * id and PIN on the request's own context. Hosted set-up counts as already done and does not reach
 * the set-up service. Methods for a signed-in user take their identity from session_of, not from
 * the body.
 */
#include "http/auth_routes.h"

#include "auth/navigation.h"
#include "base/json.h"
#include "http/live_socket.h"
#include "http/reply.h"
#include "http/security.h"

namespace corv::http {

namespace {

constexpr const char* kLockedOutReply = "Too many wrong attempts. Wait a few minutes.";

// Drops the fraction of a second, so 10:15:30.900 is written as 10:15:30 and the client is not
// told a later expiry than the real one.
std::string ExpiryText(Time t) { return timeutil::RFC3339UTC(timeutil::TruncateSeconds(t)); }

// Writes two fields into an object the caller has already opened and must close, so that sign-in
// and Me can give the session the same shape.
void WriteSession(json::Writer& w, const auth::Session& s) {
  w.Key("staff");
  s.staff.WriteJSON(w);
  w.Field("expiresAt", ExpiryText(s.expires_at));
}

}  // namespace

void AuthRoutes::SignInOptions(Request& req, Response& res) const {
  // The hosted edition has no picker, but the reply keeps the same shape with an empty list, and
  // the service is not asked.
  if (hosted) {
    WriteJSON(res, 200, R"({"staff":[]})");
    return;
  }
  auto options = auth->SignInOptions(req.ctx);
  if (!options.ok()) {
    log->Error("listing sign-in options", {{"error", options.error()}});
    WriteError(res, 500, "Could not load the staff list.");
    return;
  }
  WriteJSON(res, 200, [&](json::Writer& w) {
    w.BeginObject().Key("staff").BeginArray();
    for (const auto& o : *options) o.WriteJSON(w);
    w.EndArray().EndObject();
  });
}

// Decodes the fields of both editions, then uses only the pair that fits: email and password when
// hosted, staffId and pin otherwise. Every failure returns before the cookie is added.
void AuthRoutes::SignIn(Request& req, Response& res) const {
  int64_t staff_id = 0;
  std::string pin, email, password;
  Error err = DecodeBody(req, [&](json::Fields& f) {
    f.Int("staffId", &staff_id).Str("pin", &pin).Str("email", &email).Str("password", &password);
  });
  if (err) {
    WriteError(res, 400, "That request could not be read.");
    return;
  }
  // One sentence per edition, shared by the unknown-address and wrong-credential replies below, so
  // their wording does not tell the two cases apart.
  const char* wrong = hosted ? "That email address or password is not correct." : "That PIN is not correct.";
  std::string user_agent = req.headers.Get("User-Agent");
  std::string ip = client_ip(req);

  // Starts as a failure, so there is no session unless one of the service calls below puts it
  // there.
  Result<auth::Session> session = auth::ErrWrongPIN;
  if (hosted) {
    auto clinic = clinic_for_email(req, email);
    // A failed lookup and clinic 0 both end as 401, the same status as a wrong password.
    if (!clinic.ok() || *clinic == 0) {
      WriteError(res, 401, wrong);
      return;
    }
    auto bound = bind_to(req, *clinic);
    if (!bound.ok()) {
      log->Error("could not bind a sign-in to its clinic", {{"error", bound.error()}, {"clinic", *clinic}});
      WriteError(res, 503, "The clinic could not be reached. Try again.");
      return;
    }
    // Uses the context from the binding, not req.ctx, which is not the bound one here.
    session = auth->SignInWithPassword(bound->ctx, email, password, user_agent, ip);
    // Released before the result is looked at, so the error branches below can return without
    // having to free anything.
    bound->release();
  } else {
    session = auth->SignIn(req.ctx, staff_id, pin, user_agent, ip);
  }

  if (!session.ok()) {
    const Error& e = session.error();
    if (e.Is(auth::ErrInactive)) {
      WriteError(res, 403, "That account is no longer active. Ask the owner.");
    } else if (e.Is(auth::ErrLockedOut)) {
      WriteError(res, 429, kLockedOutReply);
    } else if (e.Is(auth::ErrWrongPIN)) {
      WriteError(res, 401, wrong);
    } else {
      // Only unexpected errors are logged and answered 503; the three named ones are ordinary
      // outcomes of a sign-in attempt.
      log->Error("sign-in could not be completed", {{"error", e}});
      WriteError(res, 503, "Signing in is not working right now. Try again.");
    }
    return;
  }
  res.headers.Add("Set-Cookie",
                  SessionCookie(session->token, session->expires_at, SecureRequest(req, hosted)));
  WriteJSON(res, 200, [&](json::Writer& w) {
    w.BeginObject();
    WriteSession(w, *session);
    w.EndObject();
  });
}

void AuthRoutes::SignOut(Request& req, Response& res) const {
  std::string token = req.Cookie(kSessionCookie);
  // The service's result is dropped on purpose: the cookie is cleared and OK sent in any case, so
  // signing out twice, or without a cookie, gives the same reply.
  if (!token.empty()) (void)auth->SignOut(req.ctx, token);
  ClearSessionCookie(res, false);
  WriteOK(res);
}

void AuthRoutes::Me(Request& req, Response& res) const {
  const auth::Session* s = session_of(req);
  if (!s) {
    WriteError(res, 401, "Please sign in again.");
    return;
  }
  bool must_change = false;
  auto flag = auth->MustChangePIN(req.ctx, s->staff.id);
  // A failed read is only logged and leaves the flag false, so the rest of the record still
  // reaches the page.
  if (flag.ok()) {
    must_change = *flag;
  } else {
    log->Warn("could not read the PIN flag", {{"error", flag.error()}, {"staff", s->staff.id}});
  }
  auto menu = auth::NavigationFor(s->staff);
  WriteJSON(res, 200, [&](json::Writer& w) {
    w.BeginObject();
    WriteSession(w, *s);
    w.Key("navigation");
    // No menu is written as null, which differs from a menu without items, written as an empty
    // array.
    if (menu) {
      w.BeginArray();
      for (const auto& item : *menu) item.WriteJSON(w);
      w.EndArray();
    } else {
      w.Null();
    }
    w.Field("mustChangePin", must_change);
    w.Key("update");
    // The key is already written, so the callback must write exactly one value, null included;
    // writing nothing would leave the JSON broken.
    if (update_notice) {
      update_notice(w, req);
    } else {
      w.Null();
    }
    w.EndObject();
  });
}

void AuthRoutes::ChangePIN(Request& req, Response& res) const {
  const auth::Session* s = session_of(req);
  if (!s) {
    WriteError(res, 401, "Please sign in again.");
    return;
  }
  std::string current, next;
  if (DecodeBody(req, [&](json::Fields& f) { f.Str("currentPin", &current).Str("newPin", &next); })) {
    WriteError(res, 400, "That could not be read.");
    return;
  }
  // The staff id comes from the session, so the body cannot name someone else's account. The
  // session token, user agent and address go along with the two PINs.
  Error err = auth->ChangeOwnPIN(req.ctx, s->staff.id, current, next, s->token, req.headers.Get("User-Agent"),
                                 client_ip(req));
  if (!err) {
    WriteOK(res);
  } else if (err.Is(auth::ErrWrongPIN)) {
    WriteError(res, 401, "That is not your current PIN.");
  } else if (err.Is(auth::ErrLockedOut)) {
    WriteError(res, 429, kLockedOutReply);
  } else if (err.Is(auth::ErrPINFormat)) {
    WriteError(res, 400, "Choose a different PIN of 4 to 8 digits.");
  } else if (err.Is(auth::ErrInactive)) {
    WriteError(res, 403, "That account is no longer active.");
  } else {
    log->Error("request failed", {{"error", err}});
    WriteError(res, 500, "That PIN could not be changed.");
  }
}

void AuthRoutes::RecentSignIns(Request& req, Response& res) const {
  // The 50 is the most attempts asked for; the reply lists them in the order the service returns.
  auto attempts = auth->RecentAttempts(req.ctx, 50);
  if (!attempts.ok()) {
    respond_error(res, attempts.error());
    return;
  }
  WriteJSON(res, 200, [&](json::Writer& w) {
    w.BeginObject().Key("attempts").BeginArray();
    for (const auto& a : *attempts) a.WriteJSON(w);
    w.EndArray().EndObject();
  });
}

void AuthRoutes::SetupState(Request& req, Response& res) const {
  if (hosted) {
    // Builds a finished state in place, in line with Install refusing hosted requests as already
    // set up.
    auth::SetupState done;
    done.completed = true;
    WriteRecord(res, 200, done);
    return;
  }
  auto st = setup->State(req.ctx);
  if (!st.ok()) {
    respond_error(res, st.error());
    return;
  }
  WriteRecord(res, 200, *st);
}

void AuthRoutes::Install(Request& req, Response& res) const {
  constexpr const char* kAlready = "This clinic is already set up. Sign in instead.";
  if (hosted) {
    WriteError(res, 409, kAlready);
    return;
  }
  // Fields are only collected here; whether the agreements were accepted or the backup folder can
  // be written to is decided by Install, whose errors are mapped below.
  auth::InstallRequest in;
  Error err = DecodeBody(req, [&](json::Fields& f) {
    f.Str("clinicName", &in.clinic_name)
        .Str("address", &in.address)
        .Str("phone", &in.phone)
        .OptInt("logoAssetId", &in.logo_asset_id)
        .Str("ownerName", &in.owner_name)
        .Str("ownerPin", &in.owner_pin)
        .Str("backupDir", &in.backup_dir)
        .Bool("checkIn", &in.check_in)
        .Bool("acceptTerms", &in.accept_terms)
        .Bool("acceptPrivacy", &in.accept_privacy)
        .Str("acceptedBy", &in.accepted_by);
  });
  if (err) {
    WriteError(res, 400, "That form could not be read.");
    return;
  }
  err = setup->Install(req.ctx, in);
  if (!err) {
    WriteOK(res);
  } else if (err.Is(auth::ErrAlreadySetUp)) {
    WriteError(res, 409, kAlready);
  } else if (err.Is(auth::ErrAgreementsNeeded)) {
    WriteError(res, 400, "The terms and the privacy policy must both be accepted.");
  } else if (err.Is(auth::ErrFolderNotWritable)) {
    WriteError(res, 400, "That backup folder cannot be written to. Choose another.");
  } else {
    // Errors without a sentence here go to the shared responder, unlike in SignIn and ChangePIN,
    // which log and answer for themselves.
    respond_error(res, err);
  }
}

void AuthRoutes::LiveSocket(Request& req, Response& res) const {
  const auth::Session* s = session_of(req);
  if (!s) {
    WriteError(res, 401, "Please sign in again.");
    return;
  }
  // A socket may stay open for hours: it must not hold a pooled connection.
  int64_t clinic = store::ClinicFrom(req.ctx).value_or(0);
  // The clinic id is read before unbinding, because the socket options below still need it; it is
  // 0 when the context carries no clinic.
  store::DB::Unbind(req.ctx);
  std::string why;
  // The check fills in why on refusal, and that text is both logged and sent as the plain-text
  // body.
  if (!LiveOriginAllowed(req, dev_mode, &why)) {
    log->Warn("could not open a live connection", {{"error", why}});
    res.status = 403;
    res.headers.Set("Content-Type", "text/plain; charset=utf-8");
    res.body = why + "\n";
    return;
  }
  // The staff id and role are copied out of the session, so the options keep no pointer to it; the
  // role is the one held when the socket opened.
  LiveSocketOptions o;
  o.hub = hub;
  o.clinic_id = clinic;
  o.staff_id = s->staff.id;
  o.role = s->staff.role;
  o.log = log;
  o.ctx = req.ctx;
  // The connection is handed over through upgrade, so no status or body is set on this path.
  res.upgrade = AcceptLiveSocket(std::move(o));
}

}  // namespace corv::http
