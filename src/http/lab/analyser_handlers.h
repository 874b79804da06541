// The analyser routes: the verification list, a run's corrections,
// verification, setting aside and matching by hand, the analyser list and
// a results file's import (lab staff and the owner), and saving an
// analyser (the owner).
#pragma once

#include <cstddef>

#include "http/deps.h"

namespace corv::http {

// The import's body limit: 2 MiB.
inline constexpr size_t kImportBodyLimit = 2 << 20;

Handler VerifyListHandler(DepsPtr d);
Handler EditRunValueHandler(DepsPtr d);
Handler VerifyRunHandler(DepsPtr d);
Handler RerunHandler(DepsPtr d);
Handler MatchRunHandler(DepsPtr d);
Handler AnalysersHandler(DepsPtr d);
Handler ImportResultsHandler(DepsPtr d);
Handler SaveAnalyserHandler(DepsPtr d);

}  // namespace corv::http
