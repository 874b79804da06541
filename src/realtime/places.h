// Places for live-update sockets: how many may be open at once for one
// session, one staff member (across all their sessions) and one clinic.
//
// A socket takes its place before the WebSocket upgrade (Take) and holds it
// for as long as it keeps the returned handle; the place is given back when
// the last copy of the handle goes. A socket whose session has since ended
// keeps its place until it closes, so the per-person bound holds whatever
// happens to sessions in between.
//
// The bounds keep one account (or one clinic) from holding the server's
// descriptors: in the hosted edition every connection arrives from the
// proxy, so the edge's per-address cap cannot tell accounts apart.
//
// Threads: one SocketPlaces is shared by every request; Take and the
// handles' release take one mutex. A handle may outlive its SocketPlaces.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace corv::realtime {

struct SocketLimits {
  // A few tabs and windows of the web client.
  int per_session = 8;
  // Two sessions' worth: a phone and a desk, say.
  int per_staff = 16;
  // Every open page of a large clinic.
  int per_clinic = 256;
};

class SocketPlaces {
 public:
  // Which bound refused a place.
  enum class Full { kNone, kSession, kStaff, kClinic };

  explicit SocketPlaces(SocketLimits limits = {});
  ~SocketPlaces();
  SocketPlaces(const SocketPlaces&) = delete;
  SocketPlaces& operator=(const SocketPlaces&) = delete;

  // A place for one more socket of this session (its token), staff member
  // and clinic (0 in the clinic edition), taken under all three bounds at
  // once; null when any is reached, with *full (when given) naming the
  // first one reached, in the order session, staff member, clinic.
  std::shared_ptr<void> Take(int64_t clinic_id, int64_t staff_id, const std::string& session_token,
                             Full* full = nullptr);

  // Places held now: of a session, a staff member of a clinic, a clinic.
  int OfSession(const std::string& session_token) const;
  int OfStaff(int64_t clinic_id, int64_t staff_id) const;
  int OfClinic(int64_t clinic_id) const;

  const SocketLimits& limits() const { return limits_; }

 private:
  struct Counts;
  const SocketLimits limits_;
  std::shared_ptr<Counts> counts_;
};

}  // namespace corv::realtime
