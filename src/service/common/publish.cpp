/*
 * Defers a live-update event until its transaction commits; the untargeted form passes staff id 0
 * to the targeted one.
 */
#include "service/common/publish.h"

#include "realtime/hub.h"

namespace corv::service {

void PublishAfterCommitTo(store::Tx& tx, const std::shared_ptr<realtime::Hub>& hub, int64_t staff_id,
                          std::string_view topic, std::string kind, std::string payload) {
  if (!hub) return;
  // The closure owns the event and shares the hub, so both outlive the caller's arguments until
  // the commit runs it.
  tx.AfterCommit([hub, ctx = tx.ctx(),
                  event = realtime::Event{std::string(topic), std::move(kind), staff_id, std::move(payload), {}}] {
    hub->Publish(ctx, event);
  });
}

void PublishAfterCommit(store::Tx& tx, const std::shared_ptr<realtime::Hub>& hub, std::string_view topic,
                        std::string kind, std::string payload) {
  PublishAfterCommitTo(tx, hub, 0, topic, std::move(kind), std::move(payload));
}

}  // namespace corv::service
