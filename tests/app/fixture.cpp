/*
 * Builds the application inside the test process and drives it over real HTTP. The constructor
 * prepares the configuration, the data folder and an in-memory log; Start runs Serve on a thread
 * and learns the chosen port by reading that log. Routes, staff and sessions can be set up between
 * the two steps, since the application and its database exist before it listens. The log is shared
 * between the server's threads and the test, so it is touched only under its mutex.
 */
#include "app/fixture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "auth/fixture_hash.h"
#include "auth/service.h"
#include "store/migrated_db.h"

namespace corv::apptest {

Running::Running(const std::function<void(config::Config&)>& tweak) {
  cfg_.edition = config::Edition::Offline;
  cfg_.addr = "127.0.0.1:0";
  cfg_.tls_addr = "off";
  cfg_.data_dir = dir.Join("data");
  // Runs before the folder and database are made, so a changed data folder or edition takes effect
  // in both.
  if (tweak) tweak(cfg_);
  std::filesystem::create_directories(cfg_.data_dir);
  // A clinic's first start on a folder without a database: the migrated
  // copy every test database starts from, rather than the migrations run
  // once more (the start finds nothing left to apply).
  if (!cfg_.saas() && !std::filesystem::exists(cfg_.DBPath())) store::testing::MigratedSQLite(cfg_.DBPath())->Close();
  auto logger = std::make_shared<Logger>([this](std::string_view line) {
    std::lock_guard<std::mutex> lock(mu_);
    log_ += line;
    log_ += "\n";
  });
  app_ = testkit::Must(app::App::New(Ctx(), logger, cfg_, nullptr), "building the application");
}

// The serving thread uses app_, so it is joined before the application is closed.
Running::~Running() {
  Stop();
  if (app_) app_->Close();
}

void Running::Start() {
  auto [ctx, cancel] = Ctx().WithCancel();
  stop_ = cancel;
  // Set before the wait, so that if Start throws, the destructor still cancels and joins the
  // thread.
  started_ = true;
  thread_ = std::thread([this, c = ctx] { result_ = app_->Serve(c); });
  const std::string marker = "reachable from the clinic network at http://";
  const std::string hosted_marker = "msg=\"Corvantile is running\"";
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < until) {
    std::string text = Log();
    size_t at = text.find(marker);
    if (at == std::string::npos && cfg_.saas() && text.find(hosted_marker) != std::string::npos) {
      size_t addr = text.find(" addr=", text.find(hosted_marker));
      size_t colon = text.find(':', addr);
      port_ = std::atoi(text.c_str() + colon + 1);
      return;
    }
    if (at != std::string::npos) {
      // The search starts after the marker because the marker itself holds the colon of "http:";
      // the next one stands before the port.
      size_t colon = text.find(':', at + marker.size());
      port_ = std::atoi(text.c_str() + colon + 1);
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  throw std::runtime_error("the server did not start:\n" + Log());
}

// Safe to call repeatedly: a later call returns the stored result, and a call before Start returns
// the default one. The serving thread writes result_, so it is read only after the join.
Error Running::Stop() {
  if (!started_ || stopped_) return result_;
  stopped_ = true;
  stop_();
  thread_.join();
  return result_;
}

std::string Running::Log() {
  std::lock_guard<std::mutex> lock(mu_);
  return log_;
}

testhttp::Reply Running::Do(const std::string& method, const std::string& target,
                            const testhttp::HeaderList& h, const std::string& body) {
  return testhttp::Fetch(port_, method, target, h, body);
}

int64_t Running::AddStaff(const std::string& name, const std::string& role, const std::string& pin) {
  const std::string& hash = authtest::FixturePINHash(pin);
  return testkit::Must(
      app_->db()->InsertID(Ctx(), "INSERT INTO staff (name, role, pin_hash, active) VALUES (?, ?, ?, 1)",
                           {name, role, hash}),
      "adding a staff member");
}

std::string Running::SessionCookie(int64_t staff_id, const std::string& pin) {
  // A real sign-in, so the PIN must be the one the person was added with.
  auto s = testkit::Must(app_->auth()->SignIn(Ctx(), staff_id, pin, "tests", "127.0.0.1"), "signing in");
  return "corvantile_session=" + s.token;
}

void WriteWebClient(const std::string& folder) {
  namespace fs = std::filesystem;
  fs::create_directories(folder + "/_app/immutable/chunks");
  std::ofstream(folder + "/index.html")
      << "<!doctype html><html><head><script>window.boot=1</script>"
         "<script type=\"module\" src=\"/_app/immutable/chunks/app.js\"></script></head></html>";
  std::ofstream(folder + "/_app/immutable/chunks/app.js") << "console.log(1)";
}

}  // namespace corv::apptest
