// The program's one HTTP handler: the root middleware, the API's groups and
// their routes, and the web client for every other path.
//
// Root middleware, outermost first: request id, panic recovery, security
// headers with the request's nonce, clinic binding (hosted). Under /api:
//   public     time-out 30 s (Deps::group_timeout), public limiter
//              (attempt limiters on sign-in, sign-up, forgotten and reset
//              password)
//   restore upload  the public limiter with the restore upload's own
//              time-out (Deps::restore_timeout, 30 minutes) in place of
//              30 s: checking a large clinic's backup takes minutes, and the
//              route answers its real outcome
//   signed-in  sign-in gate, time-out 30 s; nested role groups add a role
//              gate admitting their roles and the owner
//   live       sign-in gate only
// A path that matches no route, under /api or not, is the web client's.
// The sign-in and role gates are gates (router.h): a large body meets them
// before any of it is read.
//
// Each area registers its routes in these groups with its own
// Register<Area>Routes (http/<area>/routes.h), called by NewRouter; a route
// joins when its handler is built and never stands in for a handler that
// does not exist.
#pragma once

#include <memory>

#include "http/deps.h"
#include "http/message.h"
#include "http/router.h"

namespace corv::http {

// The groups of the router, built once with their chains by NewRouter and
// handed to each area's Register<Area>Routes. Paths in the API groups are
// relative to /api.
struct Groups {
  Group root;  // the site root, outside /api: root middleware only
  Group pub;
  Group restore_upload;
  Group signed_in;
  Group live;

  // Role groups: each admits its roles and always the owner.
  Group date_of_birth;      // receptionist, nurse, doctor
  Group radiology;          // lab, doctor, receptionist
  Group refund;             // receptionist, pharmacist
  Group certificate_print;  // doctor, receptionist
  Group front_desk;         // receptionist
  Group doctors_desk;       // doctor
  Group owner;              // the owner only
  Group casualty;           // doctor, nurse
  Group pharmacy;           // pharmacist
  Group lab_work;           // lab
  Group sample;             // lab
  Group analyser_run;       // lab
  Group lab_sign_off;       // doctor
  Group own_report;         // doctor
  Group home_collection;    // lab, receptionist
  Group nurse;              // nurse
  Group vitals;             // nurse, doctor
  Group order_work;         // lab, nurse, pharmacist

  // One attempt limiter each, after the public limiter, on the routes where
  // a guess can be tried.
  RouteOptions sign_in_attempts;
  RouteOptions register_attempts;
  RouteOptions forgot_password_attempts;
  RouteOptions reset_password_attempts;
};

// Builds the router from a copy of d. Never fails.
std::shared_ptr<Router> NewRouter(Deps d);

// What the edge takes from the edition (after Router::Configure): how to
// tell a signed-in member of staff from the head (the signed-in group's
// session gate), for the bodies that go to files. Behind the hosted
// edition's reverse proxy every connection has the proxy's address: there
// the per-address connection cap is off, and large and spilled bodies
// count against the client the proxy names (Deps::ClientIP, the address
// the sign-in limiter counts). A refusal for the disk's sake is worded for
// the edition (DiskFullText).
void ConfigureEdge(DepsPtr d, ServerOptions* opts);

}  // namespace corv::http
