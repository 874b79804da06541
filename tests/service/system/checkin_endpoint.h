// A stand-in for the maker's check-in endpoint and latest-version notice,
// served by the real edge on 127.0.0.1: POST /api/send records the event
// and answers checkin_status; any other path answers 200 with notice.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "http/server.h"

namespace corv::updatetest {

class Endpoint {
 public:
  Endpoint();
  ~Endpoint();
  // "http://127.0.0.1:<port>" + path.
  std::string url(const std::string& path) const;
  size_t EventCount();

  std::mutex mu_;
  std::vector<std::string> events;
  std::string content_type, user_agent;
  int checkin_status = 204;
  std::string notice =
      R"({"version":"1.2.0","released":"2026-03-01","notes":["Faster bills"],"page":"https://x/1.2"})";
  int notices_served = 0;

 private:
  std::unique_ptr<http::Server> server_;
  std::thread thread_;
};

}  // namespace corv::updatetest
