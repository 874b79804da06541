// The router: method + path pattern to handler, with middleware chains.
//
// Patterns are matched exactly against the decoded path, one "/"-separated
// segment at a time. A braced segment "{id}" stands for one non-empty
// segment; "{id}.pdf" for a segment ending in ".pdf" (the value is what
// precedes the suffix). At each segment a literal beats a braced one, with
// backtracking when the literal branch leads nowhere. There is no redirect
// for a trailing slash and HEAD is not served by GET routes.
//
// Dispatch, inside the root middleware (Use, outermost first):
//   - a method outside the standard nine: 405 without Allow;
//   - a route for the method: its chain and handler, with the path values
//     in Request::params;
//   - a path that matches a pattern of other methods only: 405 with one
//     Allow header per method of that pattern and an empty body;
//   - anything else: the not-found handler.
// The 405 replies pass the root middleware only.
//
// Gates are middleware that decide from the request's head alone (the
// sign-in and role gates, a route's own refusals that depend only on the
// server's state). Besides running in the chain, they run before a large
// body is read (Admit, through the server's ServerOptions::admit), so that
// such a body is refused without being received.
//
// A Router is filled at start from one thread and then only read:
// Build(), BodyLimit() and Admit() are safe from any number of threads.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "http/message.h"

namespace corv::http {

struct RouteOptions {
  // Route-only middleware, inside the group's chain (outermost first).
  std::vector<Middleware> use;
  // Route-only gates: in the chain before use, and run on the head alone
  // before a large body is read.
  std::vector<Middleware> gates;
  // The largest request body; 0 means the default (1 MiB).
  size_t body_limit = 0;
};

class Router;
struct ServerOptions;

// A set of routes sharing a path prefix and a middleware chain. Groups are
// cheap handles onto their router; nested groups extend the chain.
class Group {
 public:
  Group(Router* router, std::string prefix, std::vector<Middleware> chain, std::vector<Middleware> gates = {})
      : router_(router), prefix_(std::move(prefix)), chain_(std::move(chain)), gates_(std::move(gates)) {}

  // A nested group whose chain is this group's followed by more.
  Group With(std::vector<Middleware> more) const;
  // A nested group whose chain and gates both gain these gates.
  Group Gated(std::vector<Middleware> gates) const;

  void Handle(std::string_view method, std::string_view pattern, Handler h, RouteOptions opts = {}) const;
  void Get(std::string_view pattern, Handler h, RouteOptions opts = {}) const {
    Handle("GET", pattern, std::move(h), std::move(opts));
  }
  void Post(std::string_view pattern, Handler h, RouteOptions opts = {}) const {
    Handle("POST", pattern, std::move(h), std::move(opts));
  }

 private:
  Router* router_;
  std::string prefix_;
  std::vector<Middleware> chain_;
  std::vector<Middleware> gates_;
};

class Router {
 public:
  Router();
  ~Router();
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // Root middleware, in order, outermost first.
  void Use(Middleware m);
  void NotFound(http::Handler h);
  // A group at the root or under a prefix such as "/api".
  Group Root(std::vector<Middleware> chain = {}) { return Group(this, "", std::move(chain)); }
  Group Mount(std::string prefix, std::vector<Middleware> chain = {}) {
    return Group(this, std::move(prefix), std::move(chain));
  }

  // Registers one route; chain (outermost first) wraps h. Registering the
  // same method and pattern twice is a programming fault (throws).
  void Handle(std::string_view method, std::string_view pattern, http::Handler h,
              const std::vector<Middleware>& chain, size_t body_limit,
              const std::vector<Middleware>& gates = {});

  // The handler serving every request. Call after registration (it keeps
  // the router's tables alive by itself).
  http::Handler Build() const;

  // The body limit of the route a request would reach (1 MiB when none).
  size_t BodyLimit(std::string_view method, std::string_view path) const;

  // Puts a request's head (no body) through the root middleware and the
  // gates of its route: true when all let it pass, else false with their
  // refusal in res. head is the edge's copy, changed freely.
  bool Admit(Request& head, Response& res) const;

  // Fills what a server takes from the routes: the handler, the body
  // limits and the head check before a large body.
  void Configure(ServerOptions* opts) const;

  // Number of registered routes (method + pattern pairs).
  size_t Size() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace corv::http
