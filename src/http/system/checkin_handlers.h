// The owner's check-in setting, and the latest-version notice the session
// reply shows an owner.
#pragma once

#include <optional>

#include "http/deps.h"
#include "http/message.h"
#include "service/system/checkins.h"

namespace corv::http {

// GET /api/settings/checkin: the CheckinSettings.
Handler CheckinSettingsHandler(DepsPtr d);
// POST /api/settings/checkin {"enabled"}: {"ok": true}.
Handler SetCheckinHandler(DepsPtr d);

// For an owner, a stored notice of a newer version; none for other roles,
// without a check-in service, or when it cannot be read (logged as "could
// not read whether an update is out").
std::optional<service::LatestUpdate> UpdateNotice(const Deps& d, const Request& req,
                                                  const domain::Role& role);

}  // namespace corv::http
