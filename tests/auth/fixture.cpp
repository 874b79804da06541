/*
 * Sets up what the sign-in tests run against: clinics and staff rows in a database, a router
 * served on a local port, and a browser that talks to it. Staff rows take their hashes from the
 * per-process store in fixture_hash.h, so a sign-in goes through a real comparison. TestServer
 * wires the services over the database handle it is given, and a Browser aimed at its port carries
 * the session cookie from one reply to the next request. AtOnce is for lockout tests, where
 * attempts must overlap.
 */
#include "auth/fixture.h"

#include <gtest/gtest.h>

#include <latch>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "auth/fixture_hash.h"
#include "auth/service.h"
#include "base/json.h"
#include "http/deps.h"

namespace corv::authtest {

using testkit::Must;

// dir is declared before db, so the folder exists by the time path() is used here.
SQLiteDB::SQLiteDB() : db(store::testing::MigratedSQLite(path())) {}

int64_t PostgresDB::AddClinic(const std::string& clinic_name) {
  Ctx ctx;
  int64_t id = Must(admin->InsertID(ctx, "INSERT INTO clinics (name) VALUES (?)", {clinic_name}), "clinic");
  auto bound = Must(db->Bind(ctx, id), "binding the new clinic");
  // Goes through a connection bound to the new id, because row-level security applies to the
  // application handle; the registry row above must therefore come first.
  Must(db->Exec(bound.ctx, "INSERT INTO clinic (id, name) VALUES (1, ?)", {clinic_name}).error(),
       "clinic row");
  bound.release();
  return id;
}

// An empty password stores an empty hash, which stands for someone who has not chosen one yet. The
// staff row and the login row normalise the address alike, so both hold the same text.
int64_t PostgresDB::AddStaff(int64_t clinic, const std::string& staff_name, const std::string& role,
                             const std::string& email, const std::string& password) {
  Ctx ctx;
  std::string hash = password.empty() ? "" : FixturePasswordHash(password);
  auto bound = Must(db->Bind(ctx, clinic), "binding the clinic");
  int64_t id = Must(db->InsertID(bound.ctx,
                                 "INSERT INTO staff (name, role, pin_hash, email, password_hash, active) "
                                 "VALUES (?, ?, '', ?, ?, 1)",
                                 {staff_name, role, auth::NormaliseEmail(email), hash}),
                    "staff row");
  bound.release();
  Must(admin
           ->Exec(ctx, "INSERT INTO logins (email, clinic_id, staff_id) VALUES (?, ?, ?)",
                  {auth::NormaliseEmail(email), clinic, id})
           .error(),
       "login row");
  return id;
}

// Each thread waits at the latch until all n have arrived, and the lock is taken only after
// attempt returns, so attempts can overlap. A success is filed in other as "succeeded", so wrong,
// locked and the size of other add up to n.
Burst AtOnce(int n, const std::function<Error()>& attempt) {
  Burst out;
  std::mutex mu;
  std::latch go(n);
  std::vector<std::thread> threads;
  for (int i = 0; i < n; i++) {
    threads.emplace_back([&] {
      go.arrive_and_wait();
      Error err = attempt();
      std::lock_guard<std::mutex> lock(mu);
      if (err.Is(auth::ErrWrongPIN)) {
        out.wrong++;
      } else if (err.Is(auth::ErrLockedOut)) {
        out.locked++;
      } else {
        out.other.push_back(err ? err.message() : "succeeded");
      }
    });
  }
  for (auto& t : threads) t.join();
  return out;
}

int64_t AddStaff(store::DB& db, const std::string& staff_name, const std::string& role,
                 const std::string& pin, bool practises) {
  Ctx ctx;
  // The reference stays good: the hash lives in a static std::map, whose entries do not move.
  const std::string& hash = FixturePINHash(pin);
  return Must(
      db.InsertID(ctx, "INSERT INTO staff (name, role, pin_hash, practises, active) VALUES (?, ?, ?, ?, 1)",
                  {staff_name, role, hash, practises}),
      "staff row");
}

testhttp::Reply Browser::Do(const std::string& method, const std::string& path, const std::string& body,
                            testhttp::HeaderList extra) {
  testhttp::HeaderList h = {{"User-Agent", "test-browser"}};
  bool typed = false;
  // A Content-Type in extra replaces the JSON default; the name is compared case-sensitively.
  for (const auto& [k, v] : extra) typed = typed || k == "Content-Type";
  if (!body.empty() && !typed) h.push_back({"Content-Type", "application/json"});
  if (!token.empty()) h.push_back({"Cookie", "corvantile_session=" + token});
  h.insert(h.end(), extra.begin(), extra.end());
  testhttp::Reply r = testhttp::Fetch(port, method, path, h, body);
  for (const auto& c : r.Headers("Set-Cookie")) {
    if (c.rfind("corvantile_session=", 0) != 0) continue;
    // The prefix is 19 characters long: "corvantile_session=abc; Path=/" has its semicolon at 22,
    // giving "abc". An empty value clears token, so the next request sends no cookie.
    token = c.substr(19, c.find(';') - 19);
  }
  return r;
}

testhttp::Reply Browser::SignIn(int64_t staff, const std::string& pin) {
  // The PIN is pasted in unescaped, so it must hold no quote or backslash.
  return Do("POST", "/api/auth/signin",
            "{\"staffId\":" + std::to_string(staff) + ",\"pin\":\"" + pin + "\"}");
}

testhttp::Reply Browser::SignIn(const std::string& email, const std::string& password) {
  json::Writer w;
  w.BeginObject().Field("email", email).Field("password", password).EndObject();
  return Do("POST", "/api/auth/signin", w.str());
}

// The callback keeps a plain pointer to this object, which must outlive the logger.
std::shared_ptr<Logger> LogLines::logger() {
  return std::make_shared<Logger>([this](std::string_view line) {
    std::lock_guard<std::mutex> lock(mu_);
    text_.append(line);
    if (line.empty() || line.back() != '\n') text_ += '\n';
  });
}

std::string LogLines::Text() const {
  std::lock_guard<std::mutex> lock(mu_);
  return text_;
}

TestServer::TestServer(std::shared_ptr<store::DB> handle, bool hosted, const std::string& data_dir,
                       bool dev_mode, const std::function<void(http::Deps&)>& adjust,
                       std::function<void(http::ServerOptions&)> tune)
    : db(std::move(handle)) {
  cfg.edition = hosted ? config::Edition::Saas : config::Edition::Offline;
  cfg.data_dir = data_dir;
  // Port 0 lets the system choose a free port; port() tells which.
  cfg.addr = "127.0.0.1:0";
  cfg.rate_limit_off = true;
  cfg.dev_mode = dev_mode;
  cfg.tls_addr = "off";
  auto logger = Logger::Discard();
  auth = std::make_shared<auth::Service>(db, logger, clock);
  hub =
      std::make_shared<realtime::Hub>(logger, [](const Ctx& c) { return store::ClinicFrom(c).value_or(0); });
  setup = std::make_shared<auth::Setup>(db, auth, data_dir);

  http::Deps deps;
  deps.config = cfg;
  deps.db = db;
  deps.auth = auth;
  deps.hub = hub;
  deps.setup = setup;
  deps.logger = log.logger();
  deps.clock = &clock;
  deps.version = "test";
  // Runs after the fields are filled, so adjust can also replace one.
  if (adjust) adjust(deps);
  Must(served.Start(std::move(deps), std::move(tune)), "listening");
  auto [root, cancel] = Ctx().WithCancel();
  stop = cancel;
  closer = std::thread([h = hub, root = root] { h->Run(root); });
}

TestServer::~TestServer() {
  // Cancels the hub's context before joining its thread; the join is needed because destroying a
  // joinable std::thread ends the process.
  stop();
  closer.join();
  served.Stop();
}

}  // namespace corv::authtest
