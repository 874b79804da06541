// The assembled application served on a loopback port for the tests, with
// its log kept in memory, and helpers for staff and sessions.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "app/app.h"
#include "base/ctx.h"
#include "config/config.h"
#include "http/client.h"
#include "testkit/testkit.h"

namespace corv::apptest {

class Running {
 public:
  // A clinic-edition configuration on a fresh data folder, adjusted by tweak
  // before the application is built. A clinic-edition folder without a
  // database is given the tests' migrated one, as a first start leaves it
  // once its migrations have run.
  explicit Running(const std::function<void(config::Config&)>& tweak = {});
  ~Running();

  // Serves (App::Serve) on its own thread and waits until it listens.
  void Start();
  // Ends the root context and returns what Serve returned.
  Error Stop();

  int port() const { return port_; }
  app::App& app() { return *app_; }
  const config::Config& cfg() const { return cfg_; }
  std::string Log();
  testhttp::Reply Do(const std::string& method, const std::string& target, const testhttp::HeaderList& h = {},
                     const std::string& body = "");

  // A staff member with a PIN (clinic edition); returns the id.
  int64_t AddStaff(const std::string& name, const std::string& role, const std::string& pin = "2580");
  // A signed-in session of that person: the cookie header's value.
  std::string SessionCookie(int64_t staff_id, const std::string& pin = "2580");

  testkit::TempDir dir;

 private:
  config::Config cfg_;
  std::mutex mu_;
  std::string log_;
  std::unique_ptr<app::App> app_;
  std::thread thread_;
  Canceller stop_;
  Error result_;
  bool started_ = false;
  bool stopped_ = false;
  int port_ = 0;
};

// Writes a small web client into folder: an index page with two script
// tags and one hashed file.
void WriteWebClient(const std::string& folder);

}  // namespace corv::apptest
