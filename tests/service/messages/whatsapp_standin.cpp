/*
 * Runs a local HTTP server on its own thread and puts each request through a chain of checks,
 * stopping at the first that fails. A request ends up in one of two lists, refused or received,
 * and the test reads copies of them. A scripted answer is used up only by a request that passes
 * the checks, so a refusal leaves the script as it was. One mutex guards the script, both lists
 * and the id counter, since the server and the test work on different threads.
 */
#include "service/messages/whatsapp_standin.h"

#include <gtest/gtest.h>

namespace corv::whatsapptest {

namespace {

// A missing member and one of another type both read as empty text, so the checks in Handle need
// no null tests of their own.
std::string Text(const json::Value* v) { return v && v->is_string() ? v->text() : ""; }

std::string ErrorBody(const std::string& message) {
  json::Writer w;
  w.BeginObject()
      .Key("error")
      .BeginObject()
      .Field("message", message)
      .Field("code", 100)
      .EndObject()
      .EndObject();
  return w.Take();
}

}  // namespace

StandIn::StandIn() {
  http::ServerOptions opts;
  // Port 0 lets the system pick a free port; base() asks the server which one it got.
  opts.addr = "127.0.0.1:0";
  opts.handler = [this](http::Request& req, http::Response& res) { Handle(req, res); };
  opts.log = Logger::Discard();
  auto server = http::Server::Listen(std::move(opts));
  if (!server.ok()) {
    ADD_FAILURE() << server.error().message();
    return;
  }
  server_ = std::move(*server);
  thread_ = std::thread([this] { (void)server_->Serve(); });
}

StandIn::~StandIn() {
  // When listening failed, no thread was started, and joining one would throw.
  if (!server_) return;
  (void)server_->Shutdown(Ctx::Clock::now() + std::chrono::seconds(5));
  // Serve uses server_ on this thread, so the join must come before the members are destroyed.
  thread_.join();
}

std::string StandIn::base() const { return "http://127.0.0.1:" + std::to_string(server_->Port()) + "/v22.0"; }

void StandIn::Script(std::vector<Answer> answers) {
  std::lock_guard lock(mu_);
  // Replaces what is left of an earlier script instead of adding to it.
  script_.assign(answers.begin(), answers.end());
}

std::vector<Received> StandIn::received() const {
  std::lock_guard lock(mu_);
  return received_;
}

std::vector<std::string> StandIn::refused() const {
  std::lock_guard lock(mu_);
  return refused_;
}

void StandIn::Handle(http::Request& req, http::Response& res) {
  // Takes the lock itself, so it may be called only before Handle locks mu_ below; the mutex is
  // not recursive.
  auto refuse = [&](int status, const std::string& why) {
    std::lock_guard lock(mu_);
    refused_.push_back(why);
    res.status = status;
    res.headers.Set("Content-Type", "application/json");
    res.body = ErrorBody(why);
  };
  if (req.method != "POST" || req.path != std::string("/v22.0/") + kPhoneNumberID + "/messages") {
    return refuse(400, "unknown path " + req.method + " " + req.path);
  }
  if (req.headers.Get("Authorization") != std::string("Bearer ") + kToken) {
    return refuse(401, "bad bearer token");
  }
  if (req.headers.Get("Content-Type") != "application/json") return refuse(400, "not JSON");
  auto body = json::Value::Parse(req.body);
  if (!body.ok() || !body->is_object()) return refuse(400, "unreadable body");
  Received r;
  r.to = Text(body->Find("to"));
  const json::Value* t = body->Find("template");
  if (Text(body->Find("messaging_product")) != "whatsapp" || Text(body->Find("type")) != "template" || !t ||
      r.to.size() != 12 || r.to.rfind("91", 0) != 0) {
    return refuse(400, "not a template message to an Indian number");
  }
  r.name = Text(t->Find("name"));
  const json::Value* lang = t->Find("language");
  r.language = lang ? Text(lang->Find("code")) : "";
  const json::Value* comps = t->Find("components");
  if (r.name.empty() || r.language.empty() || !comps || !comps->is_array() || comps->items().size() != 1 ||
      Text(comps->items()[0].Find("type")) != "body") {
    return refuse(400, "bad template");
  }
  const json::Value* params = comps->items()[0].Find("parameters");
  if (!params || !params->is_array()) return refuse(400, "no parameters array");
  for (const json::Value& p : params->items()) {
    if (Text(p.Find("type")) != "text") return refuse(400, "a parameter that is not text");
    r.params.push_back(Text(p.Find("text")));
  }

  std::lock_guard lock(mu_);
  // Recorded before the answer is chosen, so a request answered with a scripted 503 still counts
  // as received.
  received_.push_back(r);
  res.headers.Set("Content-Type", "application/json");
  if (!script_.empty()) {
    Answer a = script_.front();
    script_.pop_front();
    res.status = a.status;
    res.body = a.body;
    return;
  }
  // Only these unscripted successes advance the id: the first gives wamid.1, whatever scripted
  // answers went before.
  res.status = 200;
  res.body = "{\"messaging_product\":\"whatsapp\",\"messages\":[{\"id\":\"wamid." +
             std::to_string(++next_id_) + "\"}]}";
}

}  // namespace corv::whatsapptest
