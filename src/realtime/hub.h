// The live-update hub: open pages of the web client learn that something
// changed (a token issued, a bill paid, a result in, a medicine dispensed).
//
// Services Publish a small Event on a topic after each change; the hub hands
// it to every registered client (one per open WebSocket) of the publishing
// clinic whose role the topic is for, or only to the named staff member when
// the event names one. Events are not stored: a page that is not connected
// when an event is published never sees it.
//
// Topics and who receives them (the owner receives all seven; any other
// topic reaches nobody, the owner included):
//   tokens        every role
//   appointments  receptionist, doctor
//   billing       receptionist
//   results       doctor
//   lab           lab
//   nurse         nurse
//   pharmacy      pharmacist
//
// Threads: one Hub is made at start and shared by every service and socket.
// A read-write lock guards the client set: Register, unregister and Run
// write; Publish, Count and CountIn read, so publishers run side by side. A
// client's queue is closed only under the write lock and filled only under
// the read lock, so nothing is ever put into a closed queue. Publish never
// waits for a socket and never fails: a full queue (32 events) loses the
// event for that one client, with a warning.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "base/ctx.h"
#include "base/log.h"
#include "base/timeutil.h"
#include "domain/values.h"
#include "realtime/queue.h"

namespace corv::realtime {

using Topic = std::string;
namespace topic {
inline constexpr std::string_view kTokens = "tokens";
inline constexpr std::string_view kAppointments = "appointments";
inline constexpr std::string_view kBilling = "billing";
inline constexpr std::string_view kResults = "results";
inline constexpr std::string_view kLab = "lab";
inline constexpr std::string_view kNurse = "nurse";
inline constexpr std::string_view kPharmacy = "pharmacy";
}  // namespace topic

// True when a client of this role receives events on this topic.
bool RolePasses(std::string_view role, std::string_view topic);

// Events waiting per client; beyond this an event is dropped for that
// client.
inline constexpr size_t kClientQueue = 32;

struct Event {
  Topic topic;
  // What happened, in lower snake case ("visit_registered"); the hub does
  // not look at it.
  std::string kind;
  // Not 0: only this staff member receives the event. Never sent.
  int64_t staff_id = 0;
  // A small JSON value written by the publisher (json::Writer), typically
  // ids; empty for none. Text that is not JSON makes the event unsendable:
  // it is logged and dropped for everyone.
  std::string payload;
  // When it happened; the zero time means "now" at Publish.
  Time at{};
};

// One registered socket.
class Client {
 public:
  Client(int64_t clinic_id, int64_t staff_id, domain::Role role)
      : clinic_id_(clinic_id), staff_id_(staff_id), role_(std::move(role)), queue_(kClientQueue) {}

  int64_t clinic_id() const { return clinic_id_; }
  int64_t staff_id() const { return staff_id_; }
  const domain::Role& role() const { return role_; }
  // The receiving end of the client's queue; closed once the client is
  // unregistered (or the hub shuts down).
  Queue& Messages() { return queue_; }

 private:
  const int64_t clinic_id_;
  const int64_t staff_id_;
  const domain::Role role_;
  Queue queue_;
};

class Hub {
 public:
  // The clinic of a publisher's context (0 when unbound). Assembly passes
  // the store's binding reader; without one every event is of clinic 0.
  using ClinicOf = std::function<int64_t(const Ctx&)>;

  explicit Hub(std::shared_ptr<Logger> log, ClinicOf clinic_of = nullptr,
               const Clock& clock = Clock::System());
  Hub(const Hub&) = delete;
  Hub& operator=(const Hub&) = delete;

  // Adds a client (in the set when this returns) and gives back its
  // unregister function, which removes it and closes its queue; calling
  // that again, or after Run has closed everything, does nothing. The
  // function may outlive the hub's clients but not the hub.
  std::pair<std::shared_ptr<Client>, std::function<void()>> Register(int64_t clinic_id, int64_t staff_id,
                                                                     domain::Role role);

  // Stamps the event with the context's clinic and, when unset, the current
  // time, encodes it once and offers it to every client that should receive
  // it. Never waits, never fails.
  void Publish(const Ctx& ctx, Event event) noexcept;

  // Registered clients of all clinics, and of one clinic.
  size_t Count() const;
  size_t CountIn(int64_t clinic_id) const;

  // Blocks until ctx ends, then unregisters every client (closing its queue,
  // which ends its socket's loop).
  void Run(const Ctx& ctx);

  // The delivery rule for an event of this clinic.
  static bool ShouldReceive(const Client& client, const Event& event, int64_t event_clinic);

  // The wire form: {"topic","kind","payload"(when present),"at"}. The time is
  // RFC 3339 in local time with as many fractional digits as needed. Fails
  // when the payload is not JSON.
  static Result<std::string> Encode(const Event& event);

 private:
  void Unregister(const std::shared_ptr<Client>& client);

  std::shared_ptr<Logger> log_;
  ClinicOf clinic_of_;
  const Clock& clock_;
  mutable std::shared_mutex mu_;
  std::unordered_set<std::shared_ptr<Client>> clients_;
};

}  // namespace corv::realtime
