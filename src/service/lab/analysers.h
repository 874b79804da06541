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
// it was taken and whether its results matched a sample, which is what
// earns its connection a place on a busy port. A message is taken only once
// all its runs are committed: it is filed whole, in one transaction, or not
// at all, and the analyser is told which (the listener answers it), so a
// message not taken stays with the analyser to be sent again. A message is
// read as HL7 when its analyser speaks HL7 or a segment of it begins "MSH"
// and a separator (analyser::ReadAs), never for "MSH|" inside a record, and
// with the separators each message in it declares (analyser::Read). A text
// is refused, for good, never taken, when a message in it declares
// separators that cannot be told apart, or holds result records none of
// which could be read (in ASTM, results without an order record of their
// own message among them). An ingest from a listener runs with a context
// that is never cancelled.
//
// A message is kept once (analyser_messages), with the address it came
// from over the network; each run filed from it refers to it. A run shows
// that address, and is marked as from a new address when its analyser is
// tied to another, or, open to any address, when the address is not one it
// knows while it knows another. An open analyser knows every address whose
// results were verified, and until there is one, the address of its first
// results matched to a sample; so a stranger's guessed sample numbers stay
// marked however often they come, and one that came first is marked once
// the analyser's own results are verified. List gives each analyser the
// addresses that sent it matched results in the last 7 days, for the owner
// to tie it to the right one. What a message may file is bounded
// (IngestLimits): runs per message, and for an analyser open to any
// address, runs and bytes per sending address an hour (past a bound on the
// addresses remembered, newcomers share one hour; an address whose results
// were verified always keeps its own, also after a restart), and nothing while
// the data disk is under its reserve (an analyser tied to its address goes
// on below it, as signed-in staff do). A message past a bound is refused
// whole; each kind of refusal is logged once an hour.
//
// Analysers holds the database handle, the hub, the Clinical service, the
// listener set and the logger; one instance is built at start and shared.
// Its one lock guards the hourly counts; runs and values are rows, each
// run filed with its values in one transaction.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "analyser/listeners.h"
#include "base/ctx.h"
#include "base/disk_space.h"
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
// A message holding more results than one message may file; refused whole
// (413).
extern const Error ErrMessageTooLarge;

// Bounds on what analyser messages file, each well above what a busy
// laboratory's analyser sends.
struct IngestLimits {
  // Runs one message may file; a message past it is refused whole.
  int runs_per_message = 1000;
  // What one sending address may file in an hour to an analyser open to
  // any address: runs, and bytes of message text. A message that would go
  // past either is refused whole.
  int open_runs_per_hour = 1000;
  int64_t open_bytes_per_hour = int64_t{64} << 20;
  // Sending addresses whose hour is remembered, over all analysers. Past
  // it, newcomers share one hour, so that no address is forgotten to start
  // afresh; an address whose results were verified keeps its own.
  size_t open_senders = 4096;
  // While the data disk is under its reserve, messages to an analyser open
  // to any address are refused; null: not checked. (An imported file is a
  // signed-in user's work, and a tied analyser's messages come from the
  // clinic's own device: the reserve is kept for both.)
  std::shared_ptr<const DiskReserve> disk;
};

class Analysers {
 public:
  Analysers(std::shared_ptr<store::DB> db, std::shared_ptr<realtime::Hub> hub,
            std::shared_ptr<Clinical> clinical, std::shared_ptr<analyser::Listeners> listeners,
            std::shared_ptr<Logger> log, const Clock& clock = Clock::System(), IngestLimits limits = {});
  ~Analysers();

  // Every analyser, in use first, then by name, with its code map and,
  // where a listener exists, its status.
  Result<std::vector<Analyser>> List(const Ctx& ctx);
  // Adds (id 0) or replaces an analyser and its whole code map, then starts
  // or stops its listener; answers it as List does.
  Result<Analyser> Save(const Ctx& ctx, const Analyser& in);
  // Starts the listeners at server start, having read which addresses'
  // results were verified; never fails (a failure is logged).
  void Listen(const Ctx& ctx);
  // Stops every listener.
  void Close();

  // Files one message of the analyser (an imported file); answers the
  // number of runs filed.
  Result<int> Ingest(const Ctx& ctx, int64_t analyser_id, std::string_view message);
  // What one message came to: the runs filed, and how many of them matched
  // a sample.
  struct Filing {
    int runs = 0;
    int matched = 0;
  };
  // Files one message that came over the network from the source address
  // from (as analyser::SourceAddress gives it), whole or not at all. Beyond
  // Ingest's refusals: a message from other than a tied analyser's own
  // address, and for an analyser open to any address a message while the
  // disk is under its reserve or one past the sender's hour, answer their
  // error. Each kind of refusal is logged once an hour.
  Result<Filing> IngestFrom(const Ctx& ctx, int64_t analyser_id, std::string_view message,
                            const std::string& from);
  // Whether a message from the address to the analyser, open to any
  // address, could be taken now: the disk is above its reserve and the
  // sender has something left of its hour. No database; safe from any
  // thread.
  bool OpenAdmits(int64_t analyser_id, const std::string& from);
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
  // Ingest and IngestFrom: from is null for an imported file.
  Result<Filing> File(const Ctx& ctx, int64_t analyser_id, std::string_view message, const std::string* from);
  // The sender's hour on an analyser open to any address: whether it has
  // room for bytes more (and a run); and taking, all or nothing, or giving
  // back runs and bytes of it. A refusal is logged once an hour per
  // analyser.
  bool HourHasRoom(int64_t analyser_id, const std::string& from, int64_t bytes);
  bool TakeHour(int64_t analyser_id, const std::string& from, int runs, int64_t bytes);
  void GiveBackHour(int64_t analyser_id, const std::string& from, int runs, int64_t bytes);
  // True once an hour per key: whether a refusal is to be logged now.
  bool LogNow(const std::string& key);
  // Matches a run still unmatched by its sample number (or leaves it
  // unmatched, *matched false); ErrRunMovedOn once it has moved on.
  Error MatchRun(store::Runner& on, int64_t run_id, int64_t analyser_id, std::string_view sample,
                 bool* matched = nullptr);
  // What an open analyser knows of the addresses it takes results from,
  // asked once per analyser and address while the runs are listed.
  struct Known {
    struct Anchor {
      bool verified = false;  // results from some address were verified
      std::string first;      // else: the address of its first matched results
    };
    std::map<int64_t, Anchor> anchor;                          // by analyser
    std::map<std::pair<int64_t, std::string>, bool> verified;  // results verified from the address
  };
  // known: kept across the runs of one list; null reads afresh.
  Result<Run> ReadRun(const Ctx& ctx, int64_t run_id, Known* known = nullptr);
  // Whether a run of the open analyser from the address is from a new one.
  Result<bool> NewAddress(const Ctx& ctx, int64_t analyser_id, const std::string& from, Known& known);
  // The addresses that sent the analyser matched results in the last 7 days.
  Result<std::vector<AnalyserSender>> Senders(const Ctx& ctx, int64_t analyser_id);
  // Verify's recording of a claimed run's results, one per test.
  Error RecordRun(const Ctx& ctx, int64_t run_id, const std::string& remarks, std::string_view told,
                  const domain::Staff& by);

  std::shared_ptr<store::DB> db_;
  std::shared_ptr<realtime::Hub> hub_;
  std::shared_ptr<Clinical> clinical_;
  std::shared_ptr<Logger> log_;
  const Clock& clock_;
  IngestLimits limits_;
  std::mutex limits_mu_;
  struct Hour {
    Time start{};
    int runs = 0;
    int64_t bytes = 0;
  };
  // The hour of (analyser, sending address), with limits_mu_ held: the
  // current one, begun afresh once an hour has passed. Past a bound on the
  // addresses remembered, the addresses not yet remembered share one hour,
  // except those whose results were verified (verified_).
  Hour& HourOf(int64_t analyser_id, const std::string& from);
  void LogHourFull(int64_t analyser_id, const std::string& from);
  std::map<std::pair<int64_t, std::string>, Hour> hours_;  // guarded by limits_mu_
  // (analyser, address) pairs whose results were verified: read from the
  // database by Listen, so a restart keeps them, and added to by Verify.
  // Such an address is never shut into the shared hour. Guarded by
  // limits_mu_.
  std::set<std::pair<int64_t, std::string>> verified_;
  std::map<std::string, Time> logged_until_;  // guarded by limits_mu_
  // Last, so it stops (and waits for its deliveries) before the rest goes.
  std::shared_ptr<analyser::Listeners> listeners_;
};

}  // namespace corv::service
