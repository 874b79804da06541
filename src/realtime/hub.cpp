/*
 * Fans each published event out to the queues of registered clients. Publish finds the clinic,
 * encodes the event once and pushes the same shared string to every client ShouldReceive lets
 * through, which asks RolePasses about the topic. Encoding comes before the shared lock and the
 * warnings about dropped events after it, so the lock covers just the walk over the set. Clients
 * leave through their unregister function or through Run, and both close the queue under the
 * exclusive lock.
 */
#include "realtime/hub.h"

#include <chrono>
#include <cstdio>
#include <exception>
#include <mutex>
#include <vector>

#include "base/json.h"

namespace corv::realtime {

namespace {

// RFC 3339 in local time with the fraction of the second written only as far
// as it has digits (no fraction for a whole second).
std::string LocalTimeWithFraction(Time t) {
  std::string whole = timeutil::RFC3339Local(t);  // ...T15:04:05+05:30 or Z
  auto since = t.time_since_epoch();
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count() % 1000000000;
  // The remainder keeps the dividend's sign, so a time before the epoch is brought back into
  // range: -250000000 becomes 750000000.
  if (nanos < 0) nanos += 1000000000;
  // 19 characters reach up to the seconds; substr(19) would throw on a shorter text.
  if (nanos == 0 || whole.size() < 19) return whole;
  char digits[16];
  std::snprintf(digits, sizeof digits, "%09lld", static_cast<long long>(nanos));
  std::string frac(digits);
  while (!frac.empty() && frac.back() == '0') frac.pop_back();
  // With 120000000 nanoseconds the digits trim to 12, so 15:04:05+05:30 becomes 15:04:05.12+05:30.
  return whole.substr(0, 19) + "." + frac + whole.substr(19);
}

}  // namespace

bool RolePasses(std::string_view role, std::string_view t) {
  // Tested before any topic, so an unknown role gets nothing, not even tokens.
  if (!domain::RoleValid(role)) return false;
  bool owner = role == domain::role::kOwner;
  if (t == topic::kTokens) return true;
  if (t == topic::kAppointments) {
    return owner || role == domain::role::kReceptionist || role == domain::role::kDoctor;
  }
  if (t == topic::kBilling) return owner || role == domain::role::kReceptionist;
  if (t == topic::kResults) return owner || role == domain::role::kDoctor;
  if (t == topic::kLab) return owner || role == domain::role::kLab;
  if (t == topic::kNurse) return owner || role == domain::role::kNurse;
  if (t == topic::kPharmacy) return owner || role == domain::role::kPharmacist;
  return false;
}

Hub::Hub(std::shared_ptr<Logger> log, ClinicOf clinic_of, const Clock& clock)
    : log_(log ? std::move(log) : Logger::Discard()), clinic_of_(std::move(clinic_of)), clock_(clock) {}

std::pair<std::shared_ptr<Client>, std::function<void()>> Hub::Register(int64_t clinic_id, int64_t staff_id,
                                                                        domain::Role role) {
  auto client = std::make_shared<Client>(clinic_id, staff_id, std::move(role));
  {
    std::unique_lock<std::shared_mutex> lock(mu_);
    clients_.insert(client);
  }
  // The function keeps no share of the client. The set does, so an expired pointer means the
  // client has already been removed.
  std::weak_ptr<Client> weak = client;
  auto unregister = [this, weak] {
    if (auto c = weak.lock()) Unregister(c);
  };
  return {client, unregister};
}

void Hub::Unregister(const std::shared_ptr<Client>& client) {
  std::unique_lock<std::shared_mutex> lock(mu_);
  // The erase count makes a second call harmless. Close runs the queue's ready callback while mu_
  // is held, so that callback must not call back into the hub.
  if (clients_.erase(client) > 0) client->Messages().Close();
}

bool Hub::ShouldReceive(const Client& client, const Event& event, int64_t event_clinic) {
  if (client.clinic_id() != event_clinic) return false;
  // Naming a staff member narrows the audience without replacing the role check: a billing event
  // naming a doctor reaches nobody.
  if (event.staff_id != 0 && event.staff_id != client.staff_id()) return false;
  return RolePasses(client.role(), event.topic);
}

Result<std::string> Hub::Encode(const Event& event) {
  json::Writer w;
  w.BeginObject();
  w.Field("topic", event.topic);
  w.Field("kind", event.kind);
  if (!event.payload.empty()) {
    // The payload is parsed and written again rather than pasted in, so malformed text cannot
    // break the surrounding object.
    auto value = json::Value::Parse(event.payload);
    if (!value.ok()) return Error::Wrap(value.error(), "the payload is not JSON");
    w.Key("payload");
    value->WriteTo(w);
  }
  w.Field("at", LocalTimeWithFraction(event.at));
  w.EndObject();
  return w.Take();
}

void Hub::Publish(const Ctx& ctx, Event event) noexcept {
  try {
    int64_t clinic = clinic_of_ ? clinic_of_(ctx) : 0;
    if (event.at == Time{}) event.at = clock_.Now();
    auto encoded = Encode(event);
    if (!encoded.ok()) {
      log_->Error("could not encode a realtime event", {{"topic", event.topic}, {"error", encoded.error()}});
      return;
    }
    auto bytes = std::make_shared<const std::string>(std::move(encoded).value());
    std::vector<int64_t> dropped;  // staff ids, logged once the lock is let go
    {
      std::shared_lock<std::shared_mutex> lock(mu_);
      for (const auto& client : clients_) {
        if (!ShouldReceive(*client, event, clinic)) continue;
        if (!client->Messages().TryPush(bytes)) dropped.push_back(client->staff_id());
      }
    }
    for (int64_t staff : dropped) {
      log_->Warn("dropped a realtime event for a slow client", {{"staff", staff}, {"topic", event.topic}});
    }
  } catch (const std::exception& e) {
    // Publishing must never fail its caller; out of memory is the only way
    // to get here.
    try {
      // Logging can itself throw, and an exception leaving a noexcept function would end the
      // program.
      log_->Error("could not publish a realtime event", {{"topic", event.topic}, {"error", e.what()}});
    } catch (...) {
    }
  } catch (...) {
  }
}

size_t Hub::Count() const {
  std::shared_lock<std::shared_mutex> lock(mu_);
  return clients_.size();
}

size_t Hub::CountIn(int64_t clinic_id) const {
  std::shared_lock<std::shared_mutex> lock(mu_);
  size_t n = 0;
  for (const auto& c : clients_) n += c->clinic_id() == clinic_id ? 1 : 0;
  return n;
}

void Hub::Run(const Ctx& ctx) {
  ctx.Wait();
  std::unique_lock<std::shared_mutex> lock(mu_);
  for (const auto& c : clients_) c->Messages().Close();
  clients_.clear();
}

}  // namespace corv::realtime
