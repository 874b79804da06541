// The sign-in, first-run setup and live-update routes.
//
//   GET  /api/auth/staff          public: the clinic edition's sign-in picker
//   POST /api/auth/signin         public, body at most 4096 bytes
//   POST /api/auth/signout        public
//   GET  /api/auth/me             signed in: own record, menu, PIN flag
//   POST /api/auth/change-pin     signed in
//   GET  /api/system/sign-ins     owner: the latest 50 attempts
//   GET  /api/setup               public: the first-run setup state
//   POST /api/setup/install       public: first-run setup
//   GET  /api/ws                  signed in: the live-update socket
//
// The handlers need a few things of the frame (the client's address, the
// request's session, the hosted clinic binding); AuthRoutes holds them, so
// the route table fills it once from its dependencies. Handlers keep no
// state and run on any worker thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "auth/service.h"
#include "auth/setup.h"
#include "base/log.h"
#include "http/message.h"
#include "realtime/hub.h"
#include "store/db.h"

namespace corv::json {
class Writer;
}

namespace corv::http {

inline constexpr size_t kSignInBodyLimit = 4096;

struct AuthRoutes {
  bool hosted = false;
  bool dev_mode = false;
  std::shared_ptr<store::DB> db;
  std::shared_ptr<auth::Service> auth;
  std::shared_ptr<auth::Setup> setup;
  std::shared_ptr<realtime::Hub> hub;
  std::shared_ptr<Logger> log;

  // From the frame.
  std::function<std::string(const Request&)> client_ip;
  // The session the sign-in gate put on the request (null when none).
  std::function<const auth::Session*(const Request&)> session_of;
  // Hosted edition: the active clinic of a sign-in address (an error or 0
  // means no account), and binding a request to a clinic (the bound ctx and
  // its release).
  std::function<Result<int64_t>(const Request&, const std::string& email)> clinic_for_email;
  std::function<Result<store::Bound>(const Request&, int64_t clinic)> bind_to;
  // The shared responder for service errors without a sentence of their own.
  std::function<void(Response&, const Error&)> respond_error;
  // Writes the update notice for /api/auth/me, or null when there is none.
  std::function<void(json::Writer&, const Request&)> update_notice;

  void SignInOptions(Request& req, Response& res) const;
  void SignIn(Request& req, Response& res) const;
  void SignOut(Request& req, Response& res) const;
  void Me(Request& req, Response& res) const;
  void ChangePIN(Request& req, Response& res) const;
  void RecentSignIns(Request& req, Response& res) const;
  void SetupState(Request& req, Response& res) const;
  void Install(Request& req, Response& res) const;
  void LiveSocket(Request& req, Response& res) const;

  // Each route as a Handler over a shared copy.
  static Handler Bind(std::shared_ptr<const AuthRoutes> routes,
                      void (AuthRoutes::*fn)(Request&, Response&) const) {
    return [routes = std::move(routes), fn](Request& req, Response& res) { ((*routes).*fn)(req, res); };
  }
};

}  // namespace corv::http
