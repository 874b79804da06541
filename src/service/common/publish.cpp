#include "service/common/publish.h"

#include "realtime/hub.h"

namespace corv::service {

void PublishAfterCommit(store::Tx& tx, const std::shared_ptr<realtime::Hub>& hub, std::string_view topic,
                        std::string kind, std::string payload) {
  if (!hub) return;
  tx.AfterCommit([hub, ctx = tx.ctx(),
                  event = realtime::Event{std::string(topic), std::move(kind), 0, std::move(payload), {}}] {
    hub->Publish(ctx, event);
  });
}

}  // namespace corv::service
