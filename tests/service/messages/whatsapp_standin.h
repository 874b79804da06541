// A stand-in for the WhatsApp Cloud API on 127.0.0.1, for the delivery
// tests. It checks each request as the real service would (POST to
// /v22.0/<phone number id>/messages, the bearer token, a JSON template
// message to an Indian number) and answers a request that fails a check
// with 401 or 400 and an error object; a good request takes the next
// scripted answer, or success with a fresh message id when none is left.
//
// Threads: the server runs on its own thread; the test reads what it
// received through the locked accessors.
#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "http/server.h"

namespace corv::whatsapptest {

inline constexpr char kPhoneNumberID[] = "1055501234";
inline constexpr char kToken[] = "EAAG-test-token";

struct Answer {
  int status = 200;
  std::string body;
};

// One request that passed the checks.
struct Received {
  std::string to;
  std::string name;
  std::string language;
  std::vector<std::string> params;
};

class StandIn {
 public:
  StandIn();
  ~StandIn();

  // The API base to configure: http://127.0.0.1:<port>/v22.0
  std::string base() const;
  void Script(std::vector<Answer> answers);
  std::vector<Received> received() const;
  // Requests refused by the checks, with the reason.
  std::vector<std::string> refused() const;

 private:
  void Handle(http::Request& req, http::Response& res);

  mutable std::mutex mu_;
  std::deque<Answer> script_;
  std::vector<Received> received_;
  std::vector<std::string> refused_;
  int next_id_ = 0;
  std::unique_ptr<http::Server> server_;
  std::thread thread_;
};

}  // namespace corv::whatsapptest
