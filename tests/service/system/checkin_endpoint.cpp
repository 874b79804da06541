/*
 * Runs a real HTTP server on its own thread for as long as the object lives. The handler records
 * requests and picks answers under one mutex, so tests can change the answers and read back what
 * arrived.
 */
#include "service/system/checkin_endpoint.h"

namespace corv::updatetest {

Endpoint::Endpoint() {
  http::ServerOptions o;
  o.addr = "127.0.0.1:0";
  o.log = Logger::Discard();
  o.handler = [this](http::Request& req, http::Response& res) {
    std::lock_guard<std::mutex> lock(mu_);
    if (req.path == "/api/send") {
      events.push_back(req.body);
      content_type = req.headers.Get("Content-Type");
      user_agent = req.headers.Get("User-Agent");
      res.status = checkin_status;
    } else {
      ++notices_served;
      res.status = 200;
      res.body = notice;
    }
  };
  server_ = http::Server::Listen(std::move(o)).value();
  thread_ = std::thread([this] { (void)server_->Serve(); });
}

Endpoint::~Endpoint() {
  (void)server_->Shutdown(Ctx::Clock::now() + std::chrono::seconds(2));
  // The join can finish only after Serve returns, which the shutdown above brings about.
  thread_.join();
}

std::string Endpoint::url(const std::string& path) const { return "http://" + server_->Addr() + path; }

size_t Endpoint::EventCount() {
  std::lock_guard<std::mutex> lock(mu_);
  return events.size();
}

}  // namespace corv::updatetest
