/*
 * Keeps routes in a tree of path segments and runs the handler that fits a request's method and
 * path. Handle grows the tree and wraps a handler in its chain once, at registration; Build wraps
 * Dispatch in the root middleware. Dispatch and Find share one Search, so the body limits and the
 * head check agree with dispatch on the route reached. Handlers given out share the tables and
 * read them without a lock, so registration must be finished before serving starts.
 */
#include "http/router.h"

#include <algorithm>
#include <map>
#include <stdexcept>

#include "base/text.h"
#include "http/server.h"

namespace corv::http {

namespace {

const char* const kKnownMethods[] = {"GET",    "HEAD",    "POST",    "PUT",  "PATCH",
                                     "DELETE", "CONNECT", "OPTIONS", "TRACE"};

bool KnownMethod(std::string_view m) {
  for (const char* k : kKnownMethods) {
    if (m == k) return true;
  }
  return false;
}

// One registered method and pattern. gates repeats middleware already wrapped into handler, kept
// apart so that AdmitHead can run it without the handler.
struct Route {
  std::string method;
  std::string pattern;
  Handler handler;  // chain applied
  size_t body_limit;
  std::vector<Middleware> gates;
};

// One position in the pattern tree. A node with no methods is only a step towards longer patterns
// and does not count as a match.
struct Node {
  std::map<std::string, std::unique_ptr<Node>, std::less<>> literal;
  struct ParamEdge {
    std::string name;
    std::string suffix;  // "" for a whole segment
    std::unique_ptr<Node> child;
  };
  std::vector<ParamEdge> params;                        // suffixed edges first, longest suffix first
  std::vector<std::pair<std::string, size_t>> methods;  // method -> route index

  const size_t* Method(std::string_view m) const {
    for (const auto& [name, idx] : methods) {
      if (name == m) return &idx;
    }
    return nullptr;
  }
};

// Splits a path into views of the caller's text, which must outlive them. Empty segments are kept:
// "/a/" gives "a" and "", so it differs from "/a", and "/" gives one empty segment. A path without
// a leading slash gives none and matches no route.
std::vector<std::string_view> Segments(std::string_view path) {
  std::vector<std::string_view> out;
  if (path.empty() || path.front() != '/') return out;
  path.remove_prefix(1);
  while (true) {
    size_t slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

struct Found {
  const Node* node = nullptr;
  std::vector<std::pair<std::string, std::string>> params;
};

// Depth-first search in priority order. want: the method sought; records the
// first node that matched the whole path in any method into any_path.
bool Search(const Node* n, const std::vector<std::string_view>& segs, size_t i, std::string_view want,
            std::vector<std::pair<std::string, std::string>>& params, Found* out, Found* any_path) {
  if (i == segs.size()) {
    if (n->methods.empty()) return false;
    // A match in another method does not end the search. With GET /visits/today and POST
    // /visits/{id}, a POST to /visits/today is noted here at the literal node, then backtracks and
    // is served by the braced one with id "today".
    if (!any_path->node) {
      any_path->node = n;
      any_path->params = params;
    }
    if (n->Method(want)) {
      out->node = n;
      out->params = params;
      return true;
    }
    return false;
  }
  std::string_view seg = segs[i];
  auto lit = n->literal.find(seg);
  if (lit != n->literal.end() && Search(lit->second.get(), segs, i + 1, want, params, out, any_path)) {
    return true;
  }
  for (const auto& e : n->params) {
    // A segment no longer than the suffix would leave an empty value, so ".pdf" does not match
    // "{id}.pdf".
    if (seg.size() <= e.suffix.size() || !text::HasSuffix(seg, e.suffix)) continue;
    params.emplace_back(e.name, std::string(seg.substr(0, seg.size() - e.suffix.size())));
    bool ok = Search(e.child.get(), segs, i + 1, want, params, out, any_path);
    // Undone on success as well as failure; a match has already copied params into out by then.
    params.pop_back();
    if (ok) return true;
  }
  return false;
}

}  // namespace

// The tables behind a Router. They live apart from it so that the handlers it gives out can keep
// them alive after the Router is gone.
struct Router::State {
  std::vector<Middleware> root;
  http::Handler not_found;
  Node tree;
  std::vector<Route> routes;

  void Dispatch(Request& req, Response& res) const {
    // The comparison is case-sensitive, so "get" ends here with 405 and no path is searched.
    if (!KnownMethod(req.method)) {
      res.status = 405;
      return;
    }
    Found found, any_path;
    std::vector<std::pair<std::string, std::string>> params;
    Search(&tree, Segments(req.path), 0, req.method, params, &found, &any_path);
    if (found.node) {
      req.params = std::move(found.params);
      routes[*found.node->Method(req.method)].handler(req, res);
      return;
    }
    if (any_path.node) {
      // Only the first pattern that matched is listed, even when a later one also fits the path
      // with further methods.
      for (const auto& [m, idx] : any_path.node->methods) res.headers.Add("Allow", m);
      res.status = 405;
      return;
    }
    if (not_found) {
      not_found(req, res);
    } else {
      res.status = 404;
    }
  }

  // Finds the route Dispatch would run, or null when it would answer 404 or 405. The pointer goes
  // into the routes vector, so a later registration may invalidate it.
  const Route* Find(std::string_view method, std::string_view path) const {
    Found found, any_path;
    std::vector<std::pair<std::string, std::string>> params;
    Search(&tree, Segments(path), 0, method, params, &found, &any_path);
    return found.node ? &routes[*found.node->Method(method)] : nullptr;
  }
};

Router::Router() : state_(std::make_shared<State>()) {}
Router::~Router() = default;

void Router::Use(Middleware m) { state_->root.push_back(std::move(m)); }

void Router::NotFound(http::Handler h) { state_->not_found = std::move(h); }

void Router::Handle(std::string_view method, std::string_view pattern, http::Handler h,
                    const std::vector<Middleware>& chain, size_t body_limit,
                    const std::vector<Middleware>& gates) {
  Node* n = &state_->tree;
  auto segs = Segments(pattern);
  if (segs.empty()) throw std::logic_error("route pattern must start with /: " + std::string(pattern));
  for (std::string_view seg : segs) {
    // Only a brace at the start of a segment makes it a parameter; "a{id}" is taken as literal
    // text.
    if (!seg.empty() && seg.front() == '{') {
      size_t close = seg.find('}');
      if (close == std::string_view::npos) {
        throw std::logic_error("unclosed brace in route pattern: " + std::string(pattern));
      }
      std::string name(seg.substr(1, close - 1));
      std::string suffix(seg.substr(close + 1));
      // Edges are told apart by suffix alone, so patterns sharing a position and suffix share one
      // edge and its name. After "/visits/{id}", the pattern "/visits/{visit}/token" throws.
      auto it = std::find_if(n->params.begin(), n->params.end(),
                             [&](const Node::ParamEdge& e) { return e.suffix == suffix; });
      if (it != n->params.end()) {
        if (it->name != name) {
          throw std::logic_error("conflicting path value names in route pattern: " + std::string(pattern));
        }
        n = it->child.get();
        continue;
      }
      Node::ParamEdge e{name, suffix, std::make_unique<Node>()};
      // The child is taken before the edge moves into the vector. The node itself stays put on the
      // heap through the push and the sort, whereas an iterator to the edge would not hold.
      Node* child = e.child.get();
      n->params.push_back(std::move(e));
      // The longest suffix is tried first, so "7.pdf" reaches "{id}.pdf" with the value "7" before
      // a plain "{id}" can take the whole segment.
      std::stable_sort(n->params.begin(), n->params.end(),
                       [](const Node::ParamEdge& a, const Node::ParamEdge& b) {
                         return a.suffix.size() > b.suffix.size();
                       });
      n = child;
      continue;
    }
    auto it = n->literal.find(seg);
    if (it == n->literal.end()) {
      it = n->literal.emplace(std::string(seg), std::make_unique<Node>()).first;
    }
    n = it->second.get();
  }
  if (n->Method(method)) {
    throw std::logic_error("route registered twice: " + std::string(method) + " " + std::string(pattern));
  }
  http::Handler wrapped = std::move(h);
  // Wrapped from the last to the first, so a chain of A then B runs as A(B(h)) with A outermost.
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) wrapped = (*it)(std::move(wrapped));
  // The index is the vector's size before the push below, so these two lines must keep their
  // order.
  n->methods.emplace_back(std::string(method), state_->routes.size());
  state_->routes.push_back(Route{std::string(method), std::string(pattern), std::move(wrapped),
                                 body_limit ? body_limit : kDefaultBodyLimit, gates});
}

http::Handler Router::Build() const {
  std::shared_ptr<const State> st = state_;
  http::Handler h = [st](Request& req, Response& res) { st->Dispatch(req, res); };
  // The root middleware is fixed at this point: a later Use would reach the head check, which
  // reads the list per call, but not this handler.
  for (auto it = st->root.rbegin(); it != st->root.rend(); ++it) h = (*it)(std::move(h));
  return h;
}

size_t Router::BodyLimit(std::string_view method, std::string_view path) const {
  const Route* r = state_->Find(method, path);
  return r ? r->body_limit : kDefaultBodyLimit;
}

namespace {

bool AdmitHead(const Router::State& st, Request& head, Response& res) {
  const Route* r = st.Find(head.method, head.path);
  bool passed = false;
  Handler h = [&passed](Request&, Response&) { passed = true; };
  if (r) {
    for (auto it = r->gates.rbegin(); it != r->gates.rend(); ++it) h = (*it)(std::move(h));
  }
  for (auto it = st.root.rbegin(); it != st.root.rend(); ++it) h = (*it)(std::move(h));
  h(head, res);
  return passed;
}

}  // namespace

bool Router::Admit(Request& head, Response& res) const { return AdmitHead(*state_, head, res); }

void Router::Configure(ServerOptions* opts) const {
  opts->handler = Build();
  // The lambdas hold the shared state and not this, so the options stay usable after the Router is
  // destroyed.
  std::shared_ptr<const State> st = state_;
  opts->body_limit = [st](std::string_view method, std::string_view path) {
    const Route* r = st->Find(method, path);
    return r ? r->body_limit : kDefaultBodyLimit;
  };
  opts->admit = [st](Request& head, Response& res) { return AdmitHead(*st, head, res); };
}

size_t Router::Size() const { return state_->routes.size(); }

// Adds to the chain but not to the gates, so middleware added here is skipped when only the head
// is checked.
Group Group::With(std::vector<Middleware> more) const {
  std::vector<Middleware> chain = chain_;
  for (auto& m : more) chain.push_back(std::move(m));
  return Group(router_, prefix_, std::move(chain), gates_);
}

Group Group::Gated(std::vector<Middleware> gates) const {
  std::vector<Middleware> chain = chain_;
  std::vector<Middleware> all = gates_;
  for (auto& m : gates) {
    // Copied into the chain first and moved into the gates second; the other order would put an
    // emptied middleware in the chain.
    chain.push_back(m);
    all.push_back(std::move(m));
  }
  return Group(router_, prefix_, std::move(chain), std::move(all));
}

void Group::Handle(std::string_view method, std::string_view pattern, Handler h, RouteOptions opts) const {
  std::vector<Middleware> chain = chain_;
  std::vector<Middleware> gates = gates_;
  // Gates join the chain ahead of opts.use, so a request they refuse never reaches the route's
  // other middleware, such as its rate limit.
  for (auto& m : opts.gates) {
    chain.push_back(m);
    gates.push_back(std::move(m));
  }
  for (auto& m : opts.use) chain.push_back(std::move(m));
  router_->Handle(method, prefix_ + std::string(pattern), std::move(h), chain, opts.body_limit, gates);
}

}  // namespace corv::http
