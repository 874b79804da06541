// Analysers: the clinic's laboratory analysers, their listeners, and the
// result runs their messages are filed as.
//
// The owner sets each analyser up (name, discipline, protocol, the port the
// server listens on for it, 0 for one whose results are imported as files,
// whether it is in use) with a code map naming the rate-card test, analyte,
// unit, reference range and panic limits of each of its codes. Every
// message (from a listener, or an imported file) is read by
// analyser::Parse and filed as runs, one per sample, with its values as
// received and the whole message kept as the run's raw text. A run is
// matched to a received sample by its exact number only; an unmatched run
// waits to be matched by hand or set aside. Verifying a matched run records
// each of its tests' results through Clinical::RecordResult.
//
// Listeners (clinic edition only; null in the hosted edition) follow the
// analyser rows: Listen starts one for every analyser in use with a port,
// each Save starts or stops the saved one's, Close stops them all. An
// analyser given its own address (source_address) has its port take
// connections from that address only, and a message from any other is
// never filed for it. A message from a listener tells the listener whether
// its results matched a sample, which is what earns its connection a place
// on a busy port. An ingest from a listener runs with a context that is
// never cancelled; a message that cannot be filed is logged at error level
// with its raw text, so no result is lost without trace.
//
// Analysers holds the database handle, the hub, the Clinical service, the
// listener set and the logger; one instance is built at start and shared.
// It holds no lock of its own: runs and values are rows, each run filed
// with its values in one transaction.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "analyser/listeners.h"
#include "base/ctx.h"
#include "base/error.h"
#include "base/log.h"
#include "base/timeutil.h"
#include "domain/records/staff.h"
#include "service/lab/analyser_records.h"
#include "store/db.h"

namespace corv::realtime {
class Hub;
}

namespace corv::service {

class Clinical;

// "that run has moved on — refresh the list" (400)
extern const Error ErrRunMovedOn;
// "no results could be read from that — check it is the analyser's export" (400)
extern const Error ErrNothingReadable;

class Analysers {
 public:
  Analysers(std::shared_ptr<store::DB> db, std::shared_ptr<realtime::Hub> hub,
            std::shared_ptr<Clinical> clinical, std::shared_ptr<analyser::Listeners> listeners,
            std::shared_ptr<Logger> log, const Clock& clock = Clock::System());
  ~Analysers();

  // Every analyser, in use first, then by name, with its code map and,
  // where a listener exists, its status.
  Result<std::vector<Analyser>> List(const Ctx& ctx);
  // Adds (id 0) or replaces an analyser and its whole code map, then starts
  // or stops its listener; answers it as List does.
  Result<Analyser> Save(const Ctx& ctx, const Analyser& in);
  // Starts the listeners at server start; never fails (a failure is logged).
  void Listen(const Ctx& ctx);
  // Stops every listener.
  void Close();

  // Files one message of the analyser; answers the number of runs filed.
  Result<int> Ingest(const Ctx& ctx, int64_t analyser_id, std::string_view message);
  // Matches an unmatched run to a sample by hand.
  Result<Run> Match(const Ctx& ctx, int64_t run_id, std::string_view sample);
  // The runs to verify and the unmatched ones, each oldest first.
  Result<std::pair<std::vector<Run>, std::vector<Run>>> Runs(const Ctx& ctx);
  // The technician's correction of one value; the analyser's reading is
  // kept beside it until the value is set back.
  Result<Run> EditValue(const Ctx& ctx, int64_t run_id, int64_t value_id, std::string_view text);
  // Sets a run aside.
  Error Rerun(const Ctx& ctx, int64_t run_id);
  // Records the run's results, one per test, and marks it verified. The
  // run is claimed (marked verified) first, so a second verification or a
  // correction arriving meanwhile is refused as moved on; when recording
  // fails the run goes back to be verified again, results recorded for
  // earlier tests staying.
  Error Verify(const Ctx& ctx, int64_t run_id, std::string_view remarks, std::string_view told,
               const domain::Staff& by);

 private:
  Result<std::vector<AnalyserCode>> Codes(const Ctx& ctx, int64_t analyser_id);
  void ListenOne(const Ctx& ctx, const Analyser& a);
  // What one message came to: the runs filed, and how many of them matched
  // a sample.
  struct Filing {
    int runs = 0;
    int matched = 0;
  };
  // Ingest, for a message from the source address from (empty for an
  // imported file).
  Result<Filing> File(const Ctx& ctx, int64_t analyser_id, std::string_view message, const std::string& from);
  // Matches a run still unmatched by its sample number (or leaves it
  // unmatched, *matched false); ErrRunMovedOn once it has moved on.
  Error MatchRun(store::Runner& on, int64_t run_id, int64_t analyser_id, std::string_view sample,
                 bool* matched = nullptr);
  Result<Run> ReadRun(const Ctx& ctx, int64_t run_id);
  // Verify's recording of a claimed run's results, one per test.
  Error RecordRun(const Ctx& ctx, int64_t run_id, const std::string& remarks, std::string_view told,
                  const domain::Staff& by);

  std::shared_ptr<store::DB> db_;
  std::shared_ptr<realtime::Hub> hub_;
  std::shared_ptr<Clinical> clinical_;
  std::shared_ptr<Logger> log_;
  const Clock& clock_;
  // Last, so it stops (and waits for its deliveries) before the rest goes.
  std::shared_ptr<analyser::Listeners> listeners_;
};

}  // namespace corv::service
