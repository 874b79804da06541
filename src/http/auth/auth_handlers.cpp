/*
 * Serves sign-in and sign-out, the signed-in person's own page data, PIN changes, first set-up and
 * the opening of live connections. Much of it branches on hosted(): the hosted edition signs in by
 * email and password within a clinic's binding and counts as already set up, while the other signs
 * in by staff id and PIN. Sign-in puts the session token in a cookie, and the handlers that need a
 * session read it back through MustSession and answer 401 when there is none.
 */
#include "http/auth/auth_handlers.h"

#include "auth/navigation.h"
#include "auth/setup.h"
#include "base/json.h"
#include "http/live_socket.h"
#include "http/reply.h"
#include "http/security.h"
#include "http/system/checkin_handlers.h"
#include "service/system/restore.h"

namespace corv::http {

namespace {

// Shared by sign-in and PIN change, so a lockout reads the same in both.
constexpr const char* kLockedOutReply = "Too many wrong attempts. Wait a few minutes.";

// Cut to whole seconds before formatting, so the text carries no fraction.
std::string ExpiryText(Time t) { return timeutil::RFC3339UTC(timeutil::TruncateSeconds(t)); }

// Adds its keys to an object the caller has already opened, which keeps these fields alike in the
// sign-in reply and in MeHandler's.
void WriteSession(json::Writer& w, const auth::Session& s) {
  w.Key("staff");
  s.staff.WriteJSON(w);
  w.Field("expiresAt", ExpiryText(s.expires_at));
}

}  // namespace

Handler SignInOptionsHandler(DepsPtr d) {
  return [d](Request& req, Response& res) {
    // The hosted edition signs in by email, so there are no names to choose from. It answers with
    // an empty list in the usual shape, and the staff are not read.
    if (d->hosted()) {
      WriteJSON(res, 200, R"({"staff":[]})");
      return;
    }
    auto options = d->auth->SignInOptions(req.ctx);
    if (!options.ok()) {
      d->logger->Error("listing sign-in options", {{"error", options.error()}});
      WriteError(res, 500, "Could not load the staff list.");
      return;
    }
    WriteJSON(res, 200, [&](json::Writer& w) {
      w.BeginObject().Key("staff").BeginArray();
      for (const auto& o : *options) o.WriteJSON(w);
      w.EndArray().EndObject();
    });
  };
}

Handler SignInHandler(DepsPtr d) {
  return [d](Request& req, Response& res) {
    int64_t staff_id = 0;
    std::string pin, email, password;
    // One body form serves both editions: all four fields are decoded, and the branch below uses
    // either the email and password or the staff id and PIN.
    Error err = DecodeBody(req, [&](json::Fields& f) {
      f.Int("staffId", &staff_id).Str("pin", &pin).Str("email", &email).Str("password", &password);
    });
    if (err) {
      WriteError(res, 400, "That request could not be read.");
      return;
    }
    // Chosen by edition so that the refusal names what the person actually typed.
    const char* wrong =
        d->hosted() ? "That email address or password is not correct." : "That PIN is not correct.";
    std::string user_agent = req.headers.Get("User-Agent");
    std::string ip = d->ClientIP(req);

    // Starts as a refusal, so it can hold a session only if one of the sign-in calls below
    // returned it.
    Result<auth::Session> session = auth::ErrWrongPIN;
    if (d->hosted()) {
      // An address no active clinic knows takes the same steps bound to no
      // clinic (0, which sees no rows), so that it is refused, counted and
      // locked out as a wrong password is, in the same time.
      auto clinic = ClinicForEmail(*d, req, email);
      const int64_t clinic_id = clinic.ok() ? *clinic : 0;
      auto release = BindTo(*d, req, clinic_id);
      // Without a binding the password is not tried at all, so this failure is answered with 503
      // and not as a wrong password.
      if (!release.ok()) {
        d->logger->Error("could not bind a sign-in to its clinic",
                         {{"error", release.error()}, {"clinic", clinic_id}});
        WriteError(res, 503, "The clinic could not be reached. Try again.");
        return;
      }
      // The sign-in has to run while the binding holds. The release follows at once, whether or
      // not the password was right, because nothing returns in between.
      session = d->auth->SignInWithPassword(req.ctx, email, password, user_agent, ip);
      (*release)();
    } else {
      session = d->auth->SignIn(req.ctx, staff_id, pin, user_agent, ip);
    }

    // The session is dereferenced only in the success callback. The replies listed after it are
    // picked by kind of error, and the closing 503 covers the kinds not listed.
    d->Respond(res, session.error(),
               [&] {
                 // The cookie is given the session's own expiry, the same time the reply body
                 // reports as expiresAt.
                 res.headers.Add("Set-Cookie", d->NewSessionCookie(req, session->token, session->expires_at));
                 WriteJSON(res, 200, [&](json::Writer& w) {
                   w.BeginObject();
                   WriteSession(w, *session);
                   w.EndObject();
                 });
               },
               {{ErrorKind::kForbidden, "That account is no longer active. Ask the owner."},
                {ErrorKind::kTooMany, kLockedOutReply},
                {ErrorKind::kUnauthorized, wrong}},
               {503, "Signing in is not working right now. Try again.", "sign-in could not be completed"});
  };
}

Handler SignOutHandler(DepsPtr d) {
  return [d](Request& req, Response& res) {
    std::string token = req.Cookie(kSessionCookie);
    // With no cookie there is no session to end, but the cookie is still cleared and the answer is
    // still ok, so signing out twice does no harm.
    if (!token.empty()) (void)d->auth->SignOut(req.ctx, token);
    d->ClearSessionCookie(res, req);
    WriteOK(res);
  };
}

Handler MeHandler(DepsPtr d) {
  return [d](Request& req, Response& res) {
    auto s = MustSession(req);
    if (!s) {
      WriteError(res, 401, "Please sign in again.");
      return;
    }
    bool must_change = false;
    // A flag that cannot be read is logged and reported as false, so this one read does not stop
    // the rest of the page data from loading.
    auto flag = d->auth->MustChangePIN(req.ctx, s->staff.id);
    if (flag.ok()) {
      must_change = *flag;
    } else {
      d->logger->Warn("could not read the PIN flag", {{"error", flag.error()}, {"staff", s->staff.id}});
    }
    auto menu = auth::NavigationFor(s->staff);
    auto notice = UpdateNotice(*d, req, s->staff.role);
    // The owner is told of a restore that failed at the last start (the
    // clinic edition's; the hosted edition restores nothing).
    std::optional<domain::RestoreFailure> restore_failed;
    // Both tests come before the read, so the data folder is looked at only for an owner outside
    // the hosted edition.
    if (!d->hosted() && s->staff.role == domain::role::kOwner) {
      restore_failed = service::ReadRestoreFailure(d->config.data_dir);
    }
    WriteJSON(res, 200, [&](json::Writer& w) {
      w.BeginObject();
      WriteSession(w, *s);
      w.Key("navigation");
      // No menu is written as null, which a client can tell apart from a menu with no items.
      if (menu) {
        w.BeginArray();
        for (const auto& item : *menu) item.WriteJSON(w);
        w.EndArray();
      } else {
        w.Null();
      }
      w.Field("mustChangePin", must_change);
      // This key and restoreFailed below are always present, with null when there is nothing to
      // tell.
      w.Key("update");
      if (notice) {
        notice->WriteJSON(w);
      } else {
        w.Null();
      }
      w.Key("restoreFailed");
      if (restore_failed) {
        restore_failed->WriteJSON(w);
      } else {
        w.Null();
      }
      w.EndObject();
    });
  };
}

Handler ChangePinHandler(DepsPtr d) {
  return [d](Request& req, Response& res) {
    auto s = MustSession(req);
    if (!s) {
      WriteError(res, 401, "Please sign in again.");
      return;
    }
    std::string current, next;
    if (DecodeBody(req, [&](json::Fields& f) { f.Str("currentPin", &current).Str("newPin", &next); })) {
      WriteError(res, 400, "That could not be read.");
      return;
    }
    Error err = d->auth->ChangeOwnPIN(req.ctx, s->staff.id, current, next, s->token,
                                      req.headers.Get("User-Agent"), d->ClientIP(req));
    // Here kUnauthorized means that the current PIN was wrong; a missing session has already been
    // answered above.
    d->Respond(res, err, [&] { WriteOK(res); },
               {{ErrorKind::kUnauthorized, "That is not your current PIN."},
                {ErrorKind::kTooMany, kLockedOutReply},
                {ErrorKind::kInvalid, "Choose a different PIN of 4 to 8 digits."},
                {ErrorKind::kForbidden, "That account is no longer active."}},
               {500, "That PIN could not be changed."});
  };
}

Handler RecentSignInsHandler(DepsPtr d) {
  return [d](Request& req, Response& res) {
    // Asks for 50 attempts; the request cannot choose another number.
    auto attempts = d->auth->RecentAttempts(req.ctx, 50);
    if (!attempts.ok()) {
      // Reached with an error only, so the success callback has nothing to do.
      d->Respond(res, attempts.error(), [] {});
      return;
    }
    WriteJSON(res, 200, [&](json::Writer& w) {
      w.BeginObject().Key("attempts").BeginArray();
      for (const auto& a : *attempts) a.WriteJSON(w);
      w.EndArray().EndObject();
    });
  };
}

Handler SetupStateHandler(DepsPtr d) {
  return [d](Request& req, Response& res) {
    if (d->hosted()) {
      // The hosted edition has no first set-up to run, so it reports a completed state without
      // asking the setup service. The other fields keep their defaults.
      auth::SetupState done;
      done.completed = true;
      WriteRecord(res, 200, done);
      return;
    }
    auto st = d->setup->State(req.ctx);
    if (!st.ok()) {
      d->Respond(res, st.error(), [] {});
      return;
    }
    // Before set-up, anyone at the computer is its owner; after it, the
    // owner hears of a failed restore once signed in (MeHandler).
    if (!st->completed) st->restore_failed = service::ReadRestoreFailure(d->config.data_dir);
    WriteRecord(res, 200, *st);
  };
}

Handler InstallHandler(DepsPtr d) {
  return [d](Request& req, Response& res) {
    // Used both for the hosted refusal and for a conflict from Install, so the two cases read the
    // same.
    constexpr const char* kAlready = "This clinic is already set up. Sign in instead.";
    if (d->hosted()) {
      WriteError(res, 409, kAlready);
      return;
    }
    auth::InstallRequest in;
    // The consent flags and the name of who accepted are passed on as sent; it is Install's error,
    // matched below, that brings the reply about the agreements.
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
    // The conflict is matched by kind, but the agreement and folder errors are matched as
    // particular errors, because each needs its own wording.
    d->Respond(res, d->setup->Install(req.ctx, in), [&] { WriteOK(res); },
               {{ErrorKind::kConflict, kAlready},
                {auth::ErrAgreementsNeeded, "The terms and the privacy policy must both be accepted."},
                {auth::ErrFolderNotWritable, "That backup folder cannot be written to. Choose another."}});
  };
}

Handler LiveSocketHandler(DepsPtr d) {
  return [d](Request& req, Response& res) {
    auto s = MustSession(req);
    if (!s) {
      WriteError(res, 401, "Please sign in again.");
      return;
    }
    // A socket may stay open for hours: it must not hold a pooled connection.
    int64_t clinic = store::ClinicFrom(req.ctx).value_or(0);
    // The clinic's id is copied out before this call, and the place and the socket below are both
    // given that copy.
    store::DB::Unbind(req.ctx);
    std::string why;
    // The origin is checked before a place is taken, so a refused connection uses none up. The
    // reason is filled in for the log and the reply, which is plain text here and not JSON.
    if (!LiveOriginAllowed(req, d->hosted(), d->config.dev_mode, &why)) {
      d->logger->Warn("could not open a live connection", {{"error", why}});
      res.status = 403;
      res.headers.Set("Content-Type", "text/plain; charset=utf-8");
      res.body = why + "\n";
      return;
    }
    realtime::SocketPlaces::Full full = realtime::SocketPlaces::Full::kNone;
    // A null place means that a limit was reached, and full then tells whether it was the
    // clinic's, the staff member's or the session's, which picks the advice below.
    std::shared_ptr<void> place = d->live_places->Take(clinic, s->staff.id, s->token, &full);
    if (!place) {
      res.headers.Set("Retry-After", "30");
      WriteError(
          res, 429,
          full == realtime::SocketPlaces::Full::kClinic
              ? "Too many live connections are open for this clinic. Try again in a minute."
          : full == realtime::SocketPlaces::Full::kStaff
              ? "Too many live connections are open for this account. Close a few tabs or sign out on "
                "another device, and try again."
              : "Too many live connections are open for this session. Close a few tabs and try again.");
      return;
    }
    LiveSocketOptions o;
    // The place moves into the socket's options, so its lifetime follows whoever holds them and
    // not this handler.
    o.place = std::move(place);
    o.hub = d->hub;
    o.clinic_id = clinic;
    o.staff_id = s->staff.id;
    o.role = s->staff.role;
    o.log = d->logger;
    o.ctx = req.ctx;
    // Success writes no status or body; the response carries the accepted socket as its upgrade
    // instead.
    res.upgrade = AcceptLiveSocket(std::move(o));
  };
}

}  // namespace corv::http
