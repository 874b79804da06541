/*
 * Counts open sockets in three tables, by session, staff member and clinic, behind one mutex. Take
 * checks all three bounds and raises all three counts in a single locked step, then returns a
 * handle whose destructor lowers the same counts. The tables are shared between the SocketPlaces
 * and its handles, so a handle can still give its place back after the SocketPlaces is gone.
 */
#include "realtime/places.h"

#include <map>
#include <mutex>
#include <unordered_map>
#include <utility>

namespace corv::realtime {

struct SocketPlaces::Counts {
  std::mutex mu;
  std::unordered_map<std::string, int> sessions;
  std::map<std::pair<int64_t, int64_t>, int> staff;  // (clinic, staff)
  std::unordered_map<int64_t, int> clinics;
};

namespace {

template <class Map, class Key>
int CountOf(const Map& m, const Key& k) {
  // Uses find rather than operator[], which would leave a zero entry behind for every key merely
  // asked about.
  auto it = m.find(k);
  return it == m.end() ? 0 : it->second;
}

// One down; the entry goes when it reaches 0, so the tables hold only what
// is open.
template <class Map, class Key>
void Release(Map& m, const Key& k) {
  auto it = m.find(k);
  if (it != m.end() && --it->second <= 0) m.erase(it);
}

}  // namespace

SocketPlaces::SocketPlaces(SocketLimits limits) : limits_(limits), counts_(std::make_shared<Counts>()) {}

SocketPlaces::~SocketPlaces() = default;

std::shared_ptr<void> SocketPlaces::Take(int64_t clinic_id, int64_t staff_id,
                                         const std::string& session_token, Full* full) {
  struct Place {
    std::shared_ptr<Counts> counts;
    int64_t clinic_id = 0;
    int64_t staff_id = 0;
    std::string token;
    ~Place() {
      if (!counts) return;
      // The lock is a local, so it is released before the member counts lets go of the mutex it
      // lives beside.
      std::lock_guard<std::mutex> lock(counts->mu);
      Release(counts->sessions, token);
      Release(counts->staff, std::pair{clinic_id, staff_id});
      Release(counts->clinics, clinic_id);
    }
  };
  Full refused = Full::kNone;
  {
    std::lock_guard<std::mutex> lock(counts_->mu);
    // Keyed with the clinic, so the same staff number in two clinics is counted apart.
    const std::pair person{clinic_id, staff_id};
    // The count is read before this socket is added: with a limit of 8, the eighth sees 7 and
    // passes, the ninth sees 8 and is refused.
    if (CountOf(counts_->sessions, session_token) >= limits_.per_session) {
      refused = Full::kSession;
    } else if (CountOf(counts_->staff, person) >= limits_.per_staff) {
      refused = Full::kStaff;
    } else if (CountOf(counts_->clinics, clinic_id) >= limits_.per_clinic) {
      refused = Full::kClinic;
    } else {
      ++counts_->sessions[session_token];
      ++counts_->staff[person];
      ++counts_->clinics[clinic_id];
    }
  }
  // Written on success too, as kNone.
  if (full) *full = refused;
  if (refused != Full::kNone) return nullptr;
  auto place = std::make_shared<Place>();
  place->clinic_id = clinic_id;
  place->staff_id = staff_id;
  place->token = session_token;
  place->counts = counts_;
  return place;
}

int SocketPlaces::OfSession(const std::string& session_token) const {
  std::lock_guard<std::mutex> lock(counts_->mu);
  return CountOf(counts_->sessions, session_token);
}

int SocketPlaces::OfStaff(int64_t clinic_id, int64_t staff_id) const {
  std::lock_guard<std::mutex> lock(counts_->mu);
  return CountOf(counts_->staff, std::pair{clinic_id, staff_id});
}

int SocketPlaces::OfClinic(int64_t clinic_id) const {
  std::lock_guard<std::mutex> lock(counts_->mu);
  return CountOf(counts_->clinics, clinic_id);
}

}  // namespace corv::realtime
