// Samples: the laboratory's tubes and the collections drawn at home.
//
// Every tube drawn from a patient is one sample with its own number
// ("S-" + the local date as YYMMDD + "-" + a sequence of at least four
// digits, counted per local day) and label; each lab order records the
// sample it was drawn into. At the counter a visit's paid, undrawn tests
// are drawn and received in one step (one sample per tube). At home, the
// booked visit's tests are drawn paid or not, and the sample is received at
// the bench only once none of its tests awaits payment. A rejected sample
// unlinks its tests, which wait to be drawn again without a new bill.
//
// Home collections: booking opens a visit and raises its bill through
// Billing (the lab orders wait for payment), then records the collection;
// a booked collection keeps its visit off the counter's waiting list.
// Cancelling withdraws the unpaid orders, bill, visit and collection
// together; a paid collection is refunded first.
//
// Samples holds the shared database handle, the live-update hub and the
// Billing service; one instance is built at start and shared by every
// request. No state is kept in memory. Writes are transactions whose
// lab/samples_changed event is published after the commit.
//
// Errors carry their kind: an unknown sample or collection is the
// not-found error; refusals are invalid (400) with their sentence;
// database failures are wrapped with what was being read.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/ctx.h"
#include "base/error.h"
#include "base/timeutil.h"
#include "domain/records/staff.h"
#include "pdf/records/doc.h"
#include "service/lab/records.h"
#include "store/db.h"

namespace corv::realtime {
class Hub;
}

namespace corv::service {

class Billing;

// "that sample has moved on — refresh the list" (400)
extern const Error ErrSampleMovedOn;

class Samples {
 public:
  Samples(std::shared_ptr<store::DB> db, std::shared_ptr<realtime::Hub> hub, std::shared_ptr<Billing> billing,
          const Clock& clock = Clock::System());

  // Visits whose paid, unfinished lab orders are not drawn yet (visits
  // with a booked home collection left out), by release time, each with
  // its tests grouped by tube.
  Result<std::vector<CollectVisit>> ToCollect(const Ctx& ctx);
  // Samples awaiting receipt, and received samples with unfinished tests.
  Result<std::vector<Sample>> InLab(const Ctx& ctx);
  // The sample of that number (trimmed, upper-cased), or not found.
  Result<Sample> ByNumber(const Ctx& ctx, std::string_view number);
  // Draws the visit's paid, undrawn tests at the counter: one received
  // sample per tube. "there is nothing left to draw for this patient" when
  // none is left.
  Result<std::vector<Sample>> Collect(const Ctx& ctx, int64_t visit_id, const domain::Staff& by);
  // Receives a sample drawn at home once its tests are paid for.
  Result<Sample> Receive(const Ctx& ctx, int64_t sample_id, const domain::Staff& by);
  // Rejects a collected or received sample none of whose tests is
  // completed; its tests wait to be drawn again.
  Error Reject(const Ctx& ctx, int64_t sample_id, std::string_view reason, const domain::Staff& by);
  // One 50 x 25 mm label per sample (samples in list order); not found
  // when none of the ids is a sample.
  Result<pdf::Doc> Labels(const Ctx& ctx, const std::vector<int64_t>& ids);

  // Books a collection at home; answers it as HomeDay lists it.
  Result<HomeCollection> BookHome(const Ctx& ctx, const BookHomeRequest& req, const domain::Staff& by);
  // The day's collections that are not cancelled, by slot.
  Result<std::vector<HomeCollection>> HomeDay(const Ctx& ctx, std::string_view day);
  // Draws a booked collection's tests (paid or not) into collected samples
  // and marks it collected.
  Result<std::vector<Sample>> CollectHome(const Ctx& ctx, int64_t id, const domain::Staff& by);
  // Cancels a booked, unpaid collection with its pending orders, bill and
  // visit.
  Error CancelHome(const Ctx& ctx, int64_t id);

 private:
  Result<std::vector<Sample>> collect(const Ctx& ctx, int64_t visit_id, int64_t home_id,
                                      const domain::Staff& by);
  Result<int64_t> NewSample(store::Tx& tx, int64_t visit_id, int64_t patient_id, std::string_view tube,
                            int64_t by, std::string_view status, int64_t home_id);
  Result<std::vector<Sample>> ByIDs(const Ctx& ctx, const std::vector<int64_t>& ids);
  Result<std::vector<Sample>> samples(const Ctx& ctx, std::string_view filter, const store::Args& args);
  Result<HomeCollection> home(const Ctx& ctx, int64_t id);
  Result<std::vector<HomeCollection>> homes(const Ctx& ctx, std::string_view filter, const store::Args& args);

  std::shared_ptr<store::DB> db_;
  std::shared_ptr<realtime::Hub> hub_;
  std::shared_ptr<Billing> billing_;
  const Clock& clock_;
};

}  // namespace corv::service
