// Live-update events that follow a stored change.
//
// A service announces a change only once it is stored: the event is handed
// to the transaction that makes the change and published after its commit
// (store::Tx::AfterCommit), never when it rolls back. The topic is one of
// realtime::topic's.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "store/db.h"

namespace corv::realtime {
class Hub;
}

namespace corv::service {

// Publishes {topic, kind, payload} on hub under tx's ctx once tx has
// committed; nothing when hub is null.
void PublishAfterCommit(store::Tx& tx, const std::shared_ptr<realtime::Hub>& hub, std::string_view topic,
                        std::string kind, std::string payload = "");
// The same for one staff member only (the event's target).
void PublishAfterCommitTo(store::Tx& tx, const std::shared_ptr<realtime::Hub>& hub, int64_t staff_id,
                          std::string_view topic, std::string kind, std::string payload = "");

}  // namespace corv::service
