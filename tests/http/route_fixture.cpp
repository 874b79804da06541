/*
 * Builds a working web server for tests and reads what it answers. ClinicDeps puts real services
 * over a test database, ServedRouter::Start makes a router of them and serves it from a second
 * thread, and SessionCookie inserts the row that lets a request count as signed in. Replies then
 * go through Parse and the lookup helpers, which fall back to a default instead of failing when a
 * member is absent. Stop has to run before the database goes, because the services inside the
 * router use it.
 */
#include "http/route_fixture.h"

#include <chrono>

#include "auth/service.h"
#include "base/log.h"
#include "base/timeutil.h"
#include "http/routes.h"
#include "realtime/hub.h"
#include "service/billing/billing.h"
#include "service/billing/packages.h"
#include "service/billing/rate_card.h"
#include "store/db.h"

namespace corv::routetest {

json::Value Parse(const std::string& body) {
  auto v = json::Value::Parse(body);
  // The failure is not fatal, so the caller goes on with a default Value, in which lookups find
  // nothing.
  EXPECT_TRUE(v.ok()) << body;
  return v.ok() ? *v : json::Value();
}

int64_t IntAt(const json::Value& v, std::string_view key) {
  const json::Value* f = v.Find(key);
  return f ? f->AsInt().value_or(-1) : -1;
}

std::string TextAt(const json::Value& v, std::string_view key, std::string_view absent) {
  const json::Value* f = v.Find(key);
  return f ? f->text() : std::string(absent);
}

const std::vector<json::Value>& ItemsAt(const json::Value& v, std::string_view key) {
  // The function returns a reference, so the empty answer needs storage that outlives the call.
  // Otherwise the reference points into v, which the caller must keep alive while using it.
  static const std::vector<json::Value> none;
  const json::Value* f = v.Find(key);
  return f != nullptr && f->is_array() ? f->items() : none;
}

std::string ErrorOf(const testhttp::Reply& r) { return TextAt(Parse(r.body), "error"); }

std::string Day(int offset) { return timeutil::LocalDate(Clock::System().Now()).Add(0, 0, offset).String(); }

std::string Q(const std::string& s) {
  std::string out;
  json::AppendQuoted(out, s);
  return out;
}

http::Deps ClinicDeps(servicetest::TestDB& t) {
  auto hub = std::make_shared<realtime::Hub>(Logger::Discard(),
                                             [](const Ctx& c) { return store::ClinicFrom(c).value_or(0); });
  http::Deps d;
  d.config.edition =
      t.engine() == servicetest::Engine::kPostgres ? config::Edition::Saas : config::Edition::Offline;
  d.db = t.db;
  d.auth = std::make_shared<auth::Service>(t.db, Logger::Discard());
  d.hub = hub;
  d.billing = std::make_shared<service::Billing>(t.db, hub);
  d.packages = std::make_shared<service::Packages>(t.db);
  d.rate_card = std::make_shared<service::RateCard>(t.db, Logger::Discard());
  d.logger = Logger::Discard();
  return d;
}

std::string MultipartBody(const std::vector<Part>& parts) {
  std::string body;
  for (const Part& p : parts) {
    body += std::string("--") + kBoundary + "\r\nContent-Disposition: form-data; name=\"" + p.name + "\"";
    if (!p.filename.empty())
      body += "; filename=\"" + p.filename + "\"\r\nContent-Type: application/octet-stream";
    body += "\r\n\r\n" + p.value + "\r\n";
  }
  return body + "--" + kBoundary + "--\r\n";
}

std::string SessionCookie(servicetest::TestDB& t, int64_t staff_id) {
  // The token depends on staff_id alone: staff 7 gets "test-session-7" each time.
  const std::string token = "test-session-" + std::to_string(staff_id);
  t.Exec("INSERT INTO sessions (token, staff_id, expires_at) VALUES (?, ?, ?)",
         {auth::TokenDigest(token), staff_id, store::SQLTime(Clock::System().Now() + std::chrono::hours(1))});
  return "corvantile_session=" + token;
}

Error ServedRouter::Start(http::Deps d, std::function<void(http::ServerOptions&)> tune) {
  const std::string data_dir = d.config.data_dir;
  // This copy for the edge must be taken before d is moved into the router.
  auto deps = std::make_shared<const http::Deps>(d);
  router_ = http::NewRouter(std::move(d));
  http::ServerOptions opts;
  opts.addr = "127.0.0.1:0";
  router_->Configure(&opts);
  http::ConfigureEdge(deps, &opts);
  // Large uploads arrive into the data folder, as the application has it.
  if (!data_dir.empty()) opts.body_dir = data_dir + "/incoming";
  // Runs last, so a test's changes win over what the router and the edge have set.
  if (tune) tune(opts);
  auto s = http::Server::Listen(std::move(opts));
  if (!s.ok()) return s.error();
  server_ = std::move(*s);
  thread_ = std::thread([this] { (void)server_->Serve(); });
  return Error();
}

void ServedRouter::Stop() {
  // Shutdown makes Serve return, without which the join would not end. The router goes after the
  // server that calls it.
  if (server_) (void)server_->Shutdown(Ctx::Clock::now() + std::chrono::seconds(5));
  if (thread_.joinable()) thread_.join();
  server_.reset();
  router_.reset();
}

}  // namespace corv::routetest
