// The home-collection routes: the day's list, booking, cancelling and
// collecting at the address.
#pragma once

#include "http/deps.h"

namespace corv::http {

Handler HomeDayHandler(DepsPtr d);
Handler BookHomeHandler(DepsPtr d);
Handler CancelHomeHandler(DepsPtr d);
Handler CollectHomeHandler(DepsPtr d);

}  // namespace corv::http
