// The shared fixture of the route tests: the program's router over the
// Deps a test assembles, served by the real edge on 127.0.0.1 (a port of
// its own) from a thread of its own, and the helpers that speak to it and
// read its JSON replies.
//
// Threads: a test drives one ServedRouter from its own thread; the requests
// may come from any thread while it serves. Stop (RouteTest's TearDown)
// joins the serving thread, so the test's database outlives the server.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "http/client.h"
#include "http/deps.h"
#include "http/router.h"
#include "http/server.h"
#include "service/fixture.h"

namespace corv::routetest {

// The reply body as JSON; a failure of the test when it is not.
json::Value Parse(const std::string& body);
// A member as a whole number; -1 when it is absent or not one.
int64_t IntAt(const json::Value& v, std::string_view key);
// A member's text; absent when there is no such member.
std::string TextAt(const json::Value& v, std::string_view key, std::string_view absent = "");
// A member's items; empty when it is absent or not an array.
const std::vector<json::Value>& ItemsAt(const json::Value& v, std::string_view key);
// The reply's "error" text, or empty.
std::string ErrorOf(const testhttp::Reply& r);
// Today's local date moved by offset days, YYYY-MM-DD.
std::string Day(int offset);
// s as a JSON string, quotes included, for building request bodies.
std::string Q(const std::string& s);

// The Deps every clinic route test starts from, over a test database: the
// edition that matches its engine (hosted on PostgreSQL, so each request
// is bound to its session's clinic), the sign-in service, a hub that tells
// clinics apart, the billing service on that hub, the package catalogue,
// the rate card, and a silent logger.
http::Deps ClinicDeps(servicetest::TestDB& t);

// One part of a multipart/form-data body.
struct Part {
  std::string name;
  std::string value;
  std::string filename;  // a file when not empty
};
inline constexpr const char* kBoundary = "----corvantile-test-7d1f";
// The body of a form with these parts, separated by kBoundary.
std::string MultipartBody(const std::vector<Part>& parts);

// A session row for the staff member as sign-in leaves it (the table keeps
// the token's digest); answers the Cookie header value that carries it.
std::string SessionCookie(servicetest::TestDB& t, int64_t staff_id);

// The router built from some Deps, served on 127.0.0.1 until Stop.
class ServedRouter {
 public:
  ServedRouter() = default;
  ~ServedRouter() { Stop(); }
  ServedRouter(const ServedRouter&) = delete;
  ServedRouter& operator=(const ServedRouter&) = delete;

  // Builds the router from d and starts serving it, with the edge's
  // options as the application sets them and then changed by tune (test-
  // sized limits); an error when it cannot listen (then nothing is served).
  Error Start(http::Deps d, std::function<void(http::ServerOptions&)> tune = {});
  // Shuts the server down (5 s grace), joins its thread and lets go of
  // the router and with it the Deps; safe to repeat.
  void Stop();
  int port() const { return server_->Port(); }

 private:
  std::shared_ptr<http::Router> router_;
  std::unique_ptr<http::Server> server_;
  std::thread thread_;
};

// A test fixture (over ::testing::Test or TestWithParam<...>) that serves
// the router for the length of each test. A fixture that has a TearDown of
// its own calls this one's.
template <class Base = ::testing::Test>
class RouteTest : public Base {
 protected:
  // Serves the router built from d; a fatal failure when it cannot listen,
  // so call it as ASSERT_NO_FATAL_FAILURE(Serve(...)).
  void Serve(http::Deps d, std::function<void(http::ServerOptions&)> tune = {}) {
    Error e = served_.Start(std::move(d), std::move(tune));
    ASSERT_FALSE(e) << e.message();
  }
  void TearDown() override { served_.Stop(); }

  int port() const { return served_.port(); }
  testhttp::Reply Post(const std::string& cookie, const std::string& path, const std::string& body = "") {
    return testhttp::Fetch(port(), "POST", path, {{"Cookie", cookie}, {"Content-Type", "application/json"}},
                           body);
  }
  testhttp::Reply Get(const std::string& cookie, const std::string& path) {
    return testhttp::Fetch(port(), "GET", path, {{"Cookie", cookie}});
  }

 private:
  ServedRouter served_;
};

}  // namespace corv::routetest
