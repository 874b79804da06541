/*
 * Takes laboratory analysers' messages from arrival to results recorded on patients' orders. A
 * message comes in through a listener's handler or through Ingest, and File reads it, stores it
 * with one run per result in a single transaction, and has MatchRun tie each run to a received
 * sample. ReadRun rebuilds a run with its orders, ranges, flags and sender; the lists, the
 * corrections and Verify all work from that. Verify claims a run before RecordRun passes its
 * values to Clinical, and changes of status are guarded by the status expected, so two callers
 * cannot both win. What an address unknown to an open analyser may send is counted in memory under
 * limits_mu_, and Listen loads the addresses already verified before it starts the listeners.
 */
#include "service/lab/analysers.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <map>

#include "analyser/message.h"
#include "base/text.h"
#include "domain/result_bounds.h"
#include "realtime/hub.h"
#include "service/clinical/clinical.h"
#include "service/clinical/result_values.h"
#include "service/common/age_sex.h"
#include "service/common/errors.h"
#include "service/lab/samples.h"

namespace corv::service {

// Answers a step whose run no longer has the status the step needs, and a verification that finds
// no value it could record.
const Error ErrRunMovedOn = Error::Sentinel(ErrorKind::kInvalid, "that run has moved on — refresh the list");
// Answers a message that gave no values and held no result records either. The listener's handler
// reports it as an outcome of kNothing, not as a refusal.
const Error ErrNothingReadable = Error::Sentinel(
    ErrorKind::kInvalid, "no results could be read from that — check it is the analyser's export");
// Told to an analyser too (HL7's MSA-3): plain ASCII.
const Error ErrMessageTooLarge =
    Error::Sentinel(ErrorKind::kTooLarge,
                    "the message holds more results than one message may file; send them in smaller messages");

namespace {

// Save's one answer to a bad name, protocol or port, and to a code that is empty, repeated,
// without a test or mapped to an item that does not route to the lab. A bad range wraps it with
// words of its own.
const Error ErrBadAnalyser = Error::Sentinel(
    ErrorKind::kInvalid,
    "an analyser needs a name, ASTM or HL7, and each code matched to a test on the rate card");
const Error ErrBadSourceAddress =
    Error::Sentinel(ErrorKind::kInvalid,
                    "an analyser's own address is the IP address of one device, such as 192.168.1.20");
// A message from an address other than the analyser's own (one accepted
// before the analyser was tied to its address).
const Error ErrNotItsAddress =
    Error::Sentinel(ErrorKind::kInvalid, "the message did not come from the analyser's own address");
// Refusals of IngestFrom that are logged where they happen, once an hour.
// Their words are told to the analyser (HL7's MSA-3): plain ASCII.
const Error ErrDiskUnderReserve = Error::Sentinel(
    ErrorKind::kTooLarge, "the data disk is nearly full: analyser messages are refused until space is freed");
const Error ErrHourFull = Error::Sentinel(
    ErrorKind::kTooMany, "this address has sent the analyser as much as it may this hour; send it again later");
// A message holding result records from which no value could be read (no
// test code; in ASTM, no order record before them): taking it would lose
// its results, so it is refused for good. Told to the analyser: plain ASCII.
const Error ErrResultsUnreadable = Error::Sentinel(
    ErrorKind::kInvalid,
    "the message holds results, none of which could be read: each needs a test code, and in ASTM an "
    "order record before it");
// A message declaring separators that cannot be told apart: nothing of it
// was read, so it is refused for good. Told to the analyser: plain ASCII.
const Error ErrSeparatorsUnreadable = Error::Sentinel(
    ErrorKind::kInvalid,
    "the message declares separators that cannot be told apart (each must be a distinct mark, not a letter, "
    "digit or blank); nothing of it was read");
// What an analyser is told of a message that could not be filed.
constexpr const char* kNotFiled = "the message could not be filed; send it again";
// Of a message m: results filed from it were verified. Its address is then
// one the analyser knows.
constexpr const char* kVerifiedFrom =
    "EXISTS (SELECT 1 FROM analyser_runs r WHERE r.message_id = m.id AND r.status = 'verified')";

// A nullable number column; a stored NaN reads as absent too.
std::optional<double> Number(const store::Row& r, size_t i) {
  // NaN answers false to every ordering comparison, so a limit or value holding it could be
  // neither above nor below anything.
  auto v = r.OptDouble(i);
  if (v && std::isnan(*v)) return std::nullopt;
  return v;
}

// The technician's text as a number: commas deleted, a decimal number with
// optional sign and exponent making up the whole text.
std::optional<double> EditedNumber(std::string_view text) {
  // "1,25,000" becomes 125000 and "+4.5e3" becomes 4500, while "5.2 mmol" and an empty text give
  // nullopt. Blanks are not skipped, so the caller trims first.
  std::string s;
  for (char c : text) {
    if (c != ',') s += c;
  }
  std::string_view v = s;
  // One sign at most: from_chars takes a "-" but no "+".
  if (!v.empty() && v[0] == '+') {
    // Without the test after the plus is removed, "+-5" would reach from_chars as "-5" and be
    // accepted.
    v.remove_prefix(1);
    if (!v.empty() && v[0] == '-') return std::nullopt;
  }
  if (v.empty() || v[0] == '+') return std::nullopt;
  double d = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), d);
  // from_chars stops at the first character it cannot use, so the end pointer has to be checked to
  // reject "12 mg". It also reads "inf" and "nan" as numbers, which isfinite turns away; a number
  // too large for a double comes back as an error in ec.
  if (ec != std::errc() || end != v.data() + v.size() || !std::isfinite(d)) return std::nullopt;
  return d;
}

}  // namespace

// The hub, the listeners and the log may be null, and each use checks for it; the database and
// clinical are used unchecked and must be set. limits.disk may be null too, and then no disk
// reserve is applied.
Analysers::Analysers(std::shared_ptr<store::DB> db, std::shared_ptr<realtime::Hub> hub,
                     std::shared_ptr<Clinical> clinical, std::shared_ptr<analyser::Listeners> listeners,
                     std::shared_ptr<Logger> log, const Clock& clock, IngestLimits limits)
    : db_(std::move(db)),
      hub_(std::move(hub)),
      clinical_(std::move(clinical)),
      log_(std::move(log)),
      clock_(clock),
      limits_(std::move(limits)),
      listeners_(std::move(listeners)) {}

// The handlers given to the listeners hold a bare pointer to this object, so its share is let go
// while the other members still exist. Where someone else holds a share too, this does not stop
// the listeners; Close does.
Analysers::~Analysers() { listeners_.reset(); }

// Gives the code map in the order Save was handed it. The left join keeps a code whose rate item
// cannot be found, with an empty test name, so that the code does not vanish from the list.
Result<std::vector<AnalyserCode>> Analysers::Codes(const Ctx& ctx, int64_t analyser_id) {
  CORV_ASSIGN_OR_RETURN(auto rows,
                        db_->Query(ctx,
                                   "SELECT c.code, c.rate_item_id, COALESCE(r.name, ''), c.analyte, "
                                   "c.unit, c.ref_low, c.ref_high, c.panic_low, c.panic_high "
                                   "FROM analyser_codes c LEFT JOIN rate_items r ON r.id = c.rate_item_id "
                                   "WHERE c.analyser_id = ? ORDER BY c.sort_order, c.id",
                                   {analyser_id}));
  std::vector<AnalyserCode> out;
  for (const store::Row& r : rows) {
    out.push_back({r.Text(0), r.Int(1), r.Text(2), r.Text(3), r.Text(4), Number(r, 5), Number(r, 6),
                   Number(r, 7), Number(r, 8)});
  }
  return out;
}

// Puts together the stored settings, the code map, the week's senders and the listener's present
// state for each analyser. A failed query fails the whole list; an analyser without a listener
// status merely keeps the defaults in those fields.
Result<std::vector<Analyser>> Analysers::List(const Ctx& ctx) {
  auto rows = db_->Query(ctx,
                         "SELECT id, name, discipline, protocol, port, active, source_address FROM analysers "
                         "ORDER BY active DESC, name");
  if (!rows.ok()) return Error::Wrap(rows.error(), "reading the analysers");
  std::vector<Analyser> out;
  // Remembers what NewAddress has looked up, so an analyser with several senders has its history
  // read once. It lives for this call only, so a later list sees newly verified results.
  Known known;
  for (const store::Row& r : *rows) {
    Analyser a;
    a.id = r.Int(0);
    a.name = r.Text(1);
    a.discipline = r.Text(2);
    a.protocol = r.Text(3);
    a.port = static_cast<int>(r.Int(4));
    a.active = r.Bool(5);
    a.source_address = r.Text(6);
    CORV_ASSIGN_OR_RETURN(a.codes, Codes(ctx, a.id));
    CORV_ASSIGN_OR_RETURN(a.senders, Senders(ctx, a.id));
    for (AnalyserSender& sender : a.senders) {
      if (!a.source_address.empty()) {
        // An analyser tied to an address needs no history: any other sender is new.
        sender.new_address = sender.address != a.source_address;
      } else {
        CORV_ASSIGN_OR_RETURN(sender.new_address, NewAddress(ctx, a.id, sender.address, known));
      }
    }
    if (listeners_) {
      if (auto st = listeners_->Status(a.id)) {
        a.listening = st->listening;
        a.address = st->address;
        a.error = st->error;
        // A default Time means nothing has come in yet, so no date is written for it.
        if (st->last_at != Time{}) a.last_at = timeutil::RFC3339UTC(st->last_at);
        a.results_from = st->results_from;
      }
    }
    out.push_back(std::move(a));
  }
  return out;
}

// Checks all that needs no database, writes the analyser and its codes in one transaction, then
// applies the change to the listener. An id of 0 inserts and any other id updates. The answer is
// read back through List, so it carries test names, senders and listener state as the list would
// show them.
Result<Analyser> Analysers::Save(const Ctx& ctx, const Analyser& in) {
  Analyser a = in;
  a.name = text::TrimSpace(a.name);
  // Port 0 is accepted: it stands for an analyser that is not listened for, and ListenOne stops
  // its listener. The protocol must be in lower case exactly as tested here.
  if (a.name.empty() || (a.protocol != "astm" && a.protocol != "hl7") || a.port < 0 || a.port > 65535) {
    return ErrBadAnalyser;
  }
  if (!text::TrimSpace(a.source_address).empty()) {
    // The form SourceAddress returns is stored in place of what was typed, because File, List and
    // ReadRun compare addresses as plain text.
    auto source = analyser::SourceAddress(a.source_address);
    if (!source) return ErrBadSourceAddress;
    a.source_address = *source;
  } else {
    a.source_address.clear();
  }
  // Codes are compared in upper case because MatchRun and ReadRun join on UPPER(code). Were "glu"
  // and "GLU" both allowed, one value would join to two map rows and appear twice in its run.
  std::vector<std::string> seen;
  for (auto& c : a.codes) {
    c.code = text::TrimSpace(c.code);
    c.analyte = text::TrimSpace(c.analyte);
    const std::string upper = text::ToUpper(c.code);
    if (c.code.empty() || c.rate_item_id == 0 || std::find(seen.begin(), seen.end(), upper) != seen.end()) {
      return ErrBadAnalyser;
    }
    const domain::ResultBounds bounds{c.ref_low, c.ref_high, c.panic_low, c.panic_high};
    // Fault gives an empty text when the four limits agree with one another; otherwise its text,
    // which names the code, becomes the message.
    if (std::string fault = bounds.Fault(c.code + "'s range", c.code + "'s"); !fault.empty()) {
      return Error::Wrapped(fault, ErrBadAnalyser);
    }
    seen.push_back(upper);
  }
  Error err = db_->InTx(ctx, [&](store::Tx& tx) -> Error {
    if (a.id != 0) {
      CORV_ASSIGN_OR_RETURN(
          auto res,
          tx.Exec("UPDATE analysers SET name = ?, discipline = ?, protocol = ?, port = ?, "
                  "active = ?, source_address = ? WHERE id = ?",
                  {a.name, a.discipline, a.protocol, a.port, a.active ? 1 : 0, a.source_address, a.id}));
      // No row changed means there is no analyser with that id; returning here leaves its codes
      // untouched.
      if (res.rows_affected == 0) return NotFound("analyser " + std::to_string(a.id));
      // The code map is replaced whole. Filed values hold the code's text and not the map row's
      // id, so runs already waiting are read against the new map from now on. Being in the same
      // transaction, the old map survives if a later insert fails.
      CORV_RETURN_IF_ERROR(tx.Exec("DELETE FROM analyser_codes WHERE analyser_id = ?", {a.id}).error());
    } else {
      CORV_ASSIGN_OR_RETURN(
          a.id, tx.InsertID("INSERT INTO analysers (name, discipline, protocol, port, active, "
                            "source_address, created_at) VALUES (?, ?, ?, ?, ?, ?, ?)",
                            {a.name, a.discipline, a.protocol, a.port, a.active ? 1 : 0, a.source_address,
                             clock_.Now()}));
    }
    for (size_t i = 0; i < a.codes.size(); ++i) {
      const AnalyserCode& c = a.codes[i];
      auto item = tx.QueryRow("SELECT routes_to, name FROM rate_items WHERE id = ?", {c.rate_item_id});
      // A code may point only at an item that routes to the lab. One that does not undoes the
      // whole save, including the codes already inserted.
      if (!item.ok() || item->Text(0) != "lab") return ErrBadAnalyser;
      // An empty analyte is stored as the rate item's name. The index becomes sort_order, which is
      // what Codes sorts by.
      CORV_RETURN_IF_ERROR(
          tx.Exec("INSERT INTO analyser_codes (analyser_id, code, rate_item_id, analyte, unit, ref_low, "
                  "ref_high, "
                  "panic_low, panic_high, sort_order) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                  {a.id, c.code, c.rate_item_id, c.analyte.empty() ? item->Text(1) : c.analyte,
                   text::TrimSpace(c.unit), c.ref_low, c.ref_high, c.panic_low, c.panic_high,
                   static_cast<int64_t>(i)})
              .error());
    }
    return {};
  });
  if (err) return err;
  // Comes after the commit, so a listener is never started on settings that were rolled back. A
  // port that cannot be opened is only logged and does not undo the save. By now a.id holds the
  // new id when the analyser was inserted.
  ListenOne(ctx, a);
  CORV_ASSIGN_OR_RETURN(auto all, List(ctx));
  for (auto& saved : all) {
    if (saved.id == a.id) return std::move(saved);
  }
  return NotFound("analyser " + std::to_string(a.id));
}

// Starts or stops a listener for each stored analyser. Failing to read the verified addresses is
// logged and the listeners start all the same; those addresses then count as strangers until a
// result of theirs is verified again. Failing to read the analysers starts none.
void Analysers::Listen(const Ctx& ctx) {
  if (!listeners_) return;  // the hosted edition takes imported files only
  auto verified = db_->Query(ctx, std::string("SELECT DISTINCT m.analyser_id, m.from_address FROM "
                                              "analyser_messages m WHERE m.from_address <> '' AND ") +
                                      kVerifiedFrom);
  if (verified.ok()) {
    // Filled before the loop below starts the listeners: HourOf and HourHasRoom look here to
    // decide which addresses keep an hour of their own once the table is full.
    std::lock_guard lock(limits_mu_);
    for (const store::Row& r : *verified) verified_.emplace(r.Int(0), r.Text(1));
  } else if (log_) {
    log_->Warn("reading where the analysers' verified results came from", {{"error", verified.error()}});
  }
  auto all = List(ctx);
  if (!all.ok()) {
    if (log_) log_->Warn("starting the analyser listeners", {{"error", all.error()}});
    return;
  }
  for (const auto& a : *all) ListenOne(ctx, a);
}

// Brings one analyser's listener in line with its settings: stopped when the analyser is inactive
// or has no port, otherwise started with a handler that files each message and turns the result
// into the answer the analyser gets.
void Analysers::ListenOne(const Ctx& ctx, const Analyser& a) {
  if (!listeners_) return;
  if (!a.active || a.port == 0) {
    listeners_->Stop(a.id);
    return;
  }
  // Neither the end of the request that saved the analyser nor shutdown
  // cuts an ingest short. A clinic binding ends with its request, so a
  // bound caller's clinic is bound afresh for each message.
  const Ctx keep = store::Detached(ctx);
  const std::optional<int64_t> clinic = store::ClinicFrom(ctx);
  const int64_t id = a.id;
  // Captures copies of the context, the clinic and the id, since it runs long after the caller's
  // analyser and context are gone. The bare this means that the object must outlive the listener.
  auto handler = [this, keep, clinic, id](const std::string& message,
                                          const std::string& from) -> analyser::Outcome {
    // A starting value only; each of the three branches below replaces it.
    Result<Filing> filed = Error::New("the clinic could not be bound");
    if (!clinic) {
      filed = IngestFrom(keep, id, message, from);
    } else if (auto bound = db_->Bind(Ctx::Background(), *clinic); bound.ok()) {
      // The binding is held just while the message is filed, so a quiet listener keeps none
      // between messages.
      filed = IngestFrom(bound->ctx, id, message, from);
      bound->release();
    } else {
      filed = bound.error();
    }
    // One matched run is enough: a message of three results with one matched is reported as
    // kMatched.
    if (filed.ok()) return filed->matched > 0 ? analyser::Filed::kMatched : analyser::Filed::kUnmatched;
    const Error& err = filed.error();
    // Not a refusal: the message held nothing to lose, so the analyser need not keep it.
    if (err.Is(ErrNothingReadable)) {
      if (log_) log_->Warn("reading an analyser message", {{"analyser", id}, {"error", err}});
      return analyser::Filed::kNothing;
    }
    if (err.Is(ErrResultsUnreadable) || err.Is(ErrSeparatorsUnreadable)) {
      if (log_) log_->Warn("reading an analyser message", {{"analyser", id}, {"peer", from}, {"error", err}});
      // The second argument marks a refusal that is final: the same message would fail the same
      // way again. A message with too many results, below, is final too, whereas a full disk or a
      // spent hour passes with time and is not.
      analyser::Outcome refused = analyser::Outcome::Refused(err.message(), true);
      refused.filed = analyser::Filed::kNothing;
      return refused;
    }
    // Refused: the analyser is told, and keeps the message.
    if (err.Is(ErrDiskUnderReserve) || err.Is(ErrHourFull) || err.Is(ErrMessageTooLarge)) {
      // Logged where refused, once an hour.
      return analyser::Outcome::Refused(err.message(), err.Is(ErrMessageTooLarge));
    }
    if (err.Is(ErrNotItsAddress)) {
      if (log_) log_->Warn("reading an analyser message", {{"analyser", id}, {"peer", from}, {"error", err}});
      return analyser::Outcome::Refused(err.message());
    }
    // The analyser is told it was not taken and keeps it to send again.
    if (log_) log_->Error("reading an analyser message", {{"analyser", id}, {"peer", from}, {"error", err}});
    // The analyser hears a fixed sentence; the real error, which may come from the database, goes
    // to the log alone.
    return analyser::Outcome::Refused(kNotFiled);
  };
  // An analyser tied to its address is never refused for the moment; one
  // open to any address has a sender's ENQ refused while its messages would
  // be.
  analyser::Admit admit;
  if (a.source_address.empty()) admit = [this, id](const std::string& from) { return OpenAdmits(id, from); };
  Error err = listeners_->Start(id, ":" + std::to_string(a.port), a.protocol, std::move(handler),
                                a.source_address, std::move(admit));
  if (err && log_) log_->Warn("listening for an analyser", {{"analyser", id}, {"error", err}});
}

void Analysers::Close() {
  if (listeners_) listeners_->StopAll();
}

// Files a message that has no sender, such as an imported file, and gives the number of runs
// filed, matched or not. The null address skips the address check and the disk and hourly limits,
// but the limit on runs per message still holds.
Result<int> Analysers::Ingest(const Ctx& ctx, int64_t analyser_id, std::string_view message) {
  CORV_ASSIGN_OR_RETURN(Filing filed, File(ctx, analyser_id, message, nullptr));
  return filed.runs;
}

// The way in for messages from a listener. Giving the address, even an empty one, is what makes
// File apply the checks for network senders.
Result<Analysers::Filing> Analysers::IngestFrom(const Ctx& ctx, int64_t analyser_id, std::string_view message,
                                                const std::string& from) {
  return File(ctx, analyser_id, message, &from);
}

// True at most once an hour for a key: after a line at 10:00 the next may come at 11:00, not
// before. It takes limits_mu_ itself, so callers must have let go of that lock.
bool Analysers::LogNow(const std::string& key) {
  std::lock_guard lock(limits_mu_);
  const Time now = clock_.Now();
  auto [it, fresh] = logged_until_.try_emplace(key, now + std::chrono::hours(1));
  if (fresh) return true;
  if (it->second > now) return false;
  it->second = now + std::chrono::hours(1);
  return true;
}

// Finds or starts the hour a sender is counted in. The caller must hold limits_mu_ and keep it
// while using the reference, as another call may erase or restart the entry.
Analysers::Hour& Analysers::HourOf(int64_t analyser_id, const std::string& from) {
  const Time now = clock_.Now();
  auto key = std::make_pair(analyser_id, from);
  auto it = hours_.find(key);
  if (it == hours_.end()) {
    // Hours that have run out are cleared only when the table is full; until then they stay and
    // are restarted on their next use.
    if (hours_.size() >= limits_.open_senders) {
      std::erase_if(hours_, [&](const auto& kv) { return now - kv.second.start >= std::chrono::hours(1); });
    }
    // Addresses without end: the newcomers share one hour, so none is
    // forgotten to start afresh; an address whose results were verified
    // keeps its own.
    if (hours_.size() >= limits_.open_senders && !verified_.contains(key)) key.second.clear();
    // With the table full the key may now carry an empty address, which finds or makes the
    // analyser's shared hour. So beyond open_senders the table grows only by one shared entry per
    // analyser and by verified addresses.
    it = hours_.try_emplace(key).first;
  }
  Hour& h = it->second;
  // An hour runs from its first use and not from the clock: one begun at 10:20 counts until 11:20,
  // and the first use after that starts again from zero.
  if (h.start == Time{} || now - h.start >= std::chrono::hours(1)) h = {now, 0, 0};
  return h;
}

// A first look that records nothing, so a message can be turned away before it is read. It
// promises nothing: another message may use up the room meanwhile, and TakeHour decides again once
// the number of runs is known.
bool Analysers::HourHasRoom(int64_t analyser_id, const std::string& from, int64_t bytes) {
  bool room = false;
  {
    // Only looked at: an address that asks and sends nothing is not
    // remembered.
    std::lock_guard lock(limits_mu_);
    auto it = hours_.find({analyser_id, from});
    if (it == hours_.end() && hours_.size() >= limits_.open_senders && !verified_.contains({analyser_id, from})) {
      // Looks at the shared hour in the same case in which HourOf would count this sender there,
      // so the look and the later count agree.
      it = hours_.find({analyser_id, ""});
    }
    Hour h;
    // A missing hour, or one that has run out, leaves h newly made, just as HourOf would start it.
    if (it != hours_.end() && clock_.Now() - it->second.start < std::chrono::hours(1)) h = it->second;
    // The bytes may fill the limit exactly, but the runs must be below theirs, as a message brings
    // at least one. With a limit of 100 and 99 used this passes, and TakeHour then refuses a
    // message of two runs, since 99 + 2 is 101.
    room = h.runs < limits_.open_runs_per_hour && h.bytes + bytes <= limits_.open_bytes_per_hour;
  }
  // Called after the lock is released, because LogNow takes the same one.
  if (!room) LogHourFull(analyser_id, from);
  return room;
}

// Checks and counts under one lock, so two messages arriving together cannot both have the last of
// the room. It takes all or nothing: a refusal leaves the hour as it was. If the filing then
// fails, File returns the amount through GiveBackHour.
bool Analysers::TakeHour(int64_t analyser_id, const std::string& from, int runs, int64_t bytes) {
  bool taken = false;
  {
    std::lock_guard lock(limits_mu_);
    Hour& h = HourOf(analyser_id, from);
    taken = h.runs + runs <= limits_.open_runs_per_hour && h.bytes + bytes <= limits_.open_bytes_per_hour;
    if (taken) {
      h.runs += runs;
      h.bytes += bytes;
    }
  }
  if (!taken) LogHourFull(analyser_id, from);
  return taken;
}

// Undoes a TakeHour whose message was not stored. The hour may have restarted in between: 5 runs
// taken at its end and given back to a new hour that has counted 2 leave 0, not -3, which would
// let the sender exceed the limit later.
void Analysers::GiveBackHour(int64_t analyser_id, const std::string& from, int runs, int64_t bytes) {
  std::lock_guard lock(limits_mu_);
  Hour& h = HourOf(analyser_id, from);
  h.runs = std::max(0, h.runs - runs);
  h.bytes = std::max<int64_t>(0, h.bytes - bytes);
}

// The key holds the analyser and not the address, so a crowd of refused addresses makes one line
// an hour, naming the one refused when it was written.
void Analysers::LogHourFull(int64_t analyser_id, const std::string& from) {
  if (!log_ || !LogNow("hour " + std::to_string(analyser_id))) return;
  // Shifting right by 20 divides the bytes by 1048576, so a limit of 52428800 is written as 50
  // MiB; a fraction of a MiB is dropped.
  log_->Warn("refusing analyser messages",
             {{"analyser", analyser_id},
              {"peer", from},
              {"error", "the address sent the analyser, open to any address, " +
                            std::to_string(limits_.open_runs_per_hour) + " runs or " +
                            std::to_string(limits_.open_bytes_per_hour >> 20) +
                            " MiB this hour; its further messages are refused until the hour is out "
                            "(logged once an hour for the analyser)"}});
}

// Answers for a sender that has not yet sent its message. The size is unknown, so it asks about 0
// bytes; File checks the disk and the hour again with the real size.
bool Analysers::OpenAdmits(int64_t analyser_id, const std::string& from) {
  if (limits_.disk && limits_.disk->Below()) return false;
  return HourHasRoom(analyser_id, from, 0);
}

// Goes from cheap checks to costly ones: the sender's address, the disk and the hour before the
// message is read, then what was read, then the number of runs. Nothing is stored until the
// transaction, so a refusal before it leaves no trace in the database. A null from means the
// message did not come over the network.
Result<Analysers::Filing> Analysers::File(const Ctx& ctx, int64_t analyser_id, std::string_view message,
                                          const std::string* from) {
  auto row = db_->QueryRow(ctx, "SELECT protocol, source_address FROM analysers WHERE id = ?", {analyser_id});
  if (!row.ok()) return NotFound("analyser " + std::to_string(analyser_id));
  const bool network = from != nullptr;
  const bool tied = !row->Text(1).empty();
  if (network && tied && *from != row->Text(1)) return ErrNotItsAddress;
  // Strangers may send to a port open to any address: what they may store
  // is bounded before the message is read.
  const bool open = network && !tied;
  const auto bytes = static_cast<int64_t>(message.size());
  if (open && limits_.disk && limits_.disk->Below(message.size())) {
    // One key for all analysers, since they share the disk: a full disk gives one line an hour,
    // not one per analyser.
    if (log_ && LogNow("disk")) {
      log_->Warn("refusing an analyser message", {{"analyser", analyser_id}, {"error", ErrDiskUnderReserve}});
    }
    return ErrDiskUnderReserve;
  }
  if (open && !HourHasRoom(analyser_id, *from, bytes)) return ErrHourFull;

  analyser::Reading read = analyser::Read(analyser::ReadAs(row->Text(0), message), message);
  if (read.separators_unreadable) return ErrSeparatorsUnreadable;
  std::vector<analyser::Result> results;
  // A result without values is left out, so a run always has at least one value to match on.
  for (analyser::Result& result : read.results) {
    if (!result.values.empty()) results.push_back(std::move(result));
  }
  // A message is taken only when every message in it was read: one whose
  // result records gave no value would be lost.
  if (results.empty()) return analyser::HoldsResultRecords(message) ? ErrResultsUnreadable : ErrNothingReadable;
  if (read.results_unread) return ErrResultsUnreadable;
  // A negative limit is raised to 0 before the conversion, as it would otherwise become a huge
  // unsigned number and allow everything. With 0, every message is refused.
  if (results.size() > size_t(std::max(0, limits_.runs_per_message))) {
    if (log_ && LogNow("message " + std::to_string(analyser_id))) {
      log_->Warn("refusing an analyser message",
                 {{"analyser", analyser_id},
                  {"error", "one message held " + std::to_string(results.size()) + " results, more than " +
                                std::to_string(limits_.runs_per_message) +
                                "; it was refused whole (logged once an hour)"}});
    }
    return ErrMessageTooLarge;
  }
  const int runs = static_cast<int>(results.size());
  // The hour is charged before the message is filed, so messages being filed at the same time
  // already count against one another.
  if (open && !TakeHour(analyser_id, *from, runs, bytes)) return ErrHourFull;

  // The message is kept once, for all its runs, and filed whole or not at
  // all.
  Filing filed;
  Error err = db_->InTx(ctx, [&](store::Tx& tx) -> Error {
    // Set back whenever the body runs, so an attempt made again could not add to the counts of the
    // one before.
    filed = {};
    // Comes first because each run refers to the message by its id. An imported file is kept with
    // an empty address, which the queries about senders leave out.
    auto kept = tx.InsertID(
        "INSERT INTO analyser_messages (analyser_id, text, from_address, received_at) VALUES (?, ?, ?, ?)",
        {analyser_id, message, from ? *from : std::string(), clock_.Now()});
    if (!kept.ok()) return kept.error();
    for (const analyser::Result& result : results) {
      // No status is given, so the run starts with the column's default; MatchRun changes only a
      // run that is 'unmatched' and fails otherwise.
      auto run = tx.InsertID(
          "INSERT INTO analyser_runs (analyser_id, sample_number, message_id, received_at) "
          "VALUES (?, ?, ?, ?)",
          {analyser_id, text::ToUpper(result.sample), *kept, clock_.Now()});
      if (!run.ok()) return run.error();
      for (size_t i = 0; i < result.values.size(); ++i) {
        const analyser::Value& v = result.values[i];
        CORV_RETURN_IF_ERROR(
            tx.Exec("INSERT INTO analyser_values (run_id, code, value_num, value_text, unit, "
                    "ref_low, ref_high, sort_order) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
                    {*run, v.code, v.num, v.raw, v.unit, v.low, v.high, static_cast<int64_t>(i)})
                .error());
      }
      bool matched = false;
      // Has to follow the inserts above: MatchRun finds a sample by comparing the run's stored
      // values with the code map. A run without a sample is no error; only a failed statement
      // undoes the message.
      CORV_RETURN_IF_ERROR(MatchRun(tx, *run, analyser_id, result.sample, &matched));
      filed.matched += matched ? 1 : 0;
      ++filed.runs;
    }
    return {};
  });
  if (err) {
    // Nothing was stored, so the sender's hour is restored and sending the message again does not
    // cost it twice.
    if (open) GiveBackHour(analyser_id, *from, runs, bytes);
    return Error::Wrap(err, "filing the run");
  }
  // Published after the commit, so whoever reads the runs on hearing of it finds them. Unmatched
  // runs are announced too, as they need someone to match them.
  if (hub_)
    hub_->Publish(ctx, realtime::Event{std::string(realtime::topic::kLab), "results_arrived", 0, "", {}});
  return filed;
}

// Ties a run to the sample with the given number, compared trimmed and in upper case. The sample
// must be received and have an open order that this analyser's code map links to a value in the
// run. Finding none is a success that leaves the run unmatched, so callers must look at matched or
// read the run again.
Error Analysers::MatchRun(store::Runner& on, int64_t run_id, int64_t analyser_id, std::string_view sample,
                          bool* matched) {
  const std::string number = text::ToUpper(text::TrimSpace(sample));
  // One code in common is enough: a run with GLU and UREA matches a sample ordered only for the
  // test behind GLU, and ReadRun then lists UREA as unmapped.
  CORV_ASSIGN_OR_RETURN(
      auto rows,
      on.Query("SELECT s.id FROM lab_samples s WHERE s.number = ? AND s.status = 'received' AND EXISTS ("
               "SELECT 1 FROM orders o JOIN analyser_codes c ON c.rate_item_id = o.rate_item_id AND "
               "c.analyser_id = ? "
               "WHERE o.sample_id = s.id AND o.status IN ('in_queue', 'in_progress') AND EXISTS ("
               "SELECT 1 FROM analyser_values v WHERE v.run_id = ? AND UPPER(v.code) = UPPER(c.code)))",
               {number, analyser_id, run_id}));
  // Only a run still unmatched is changed: one set aside meanwhile stays so.
  auto res = rows.empty()
                 ? on.Exec(
                       "UPDATE analyser_runs SET status = 'unmatched', sample_id = NULL "
                       "WHERE id = ? AND status = 'unmatched'",
                       {run_id})
                 : on.Exec(
                       "UPDATE analyser_runs SET status = 'to_verify', sample_id = ?, sample_number = ? "
                       "WHERE id = ? AND status = 'unmatched'",
                       {rows[0].Int(0), number, run_id});
  if (!res.ok()) return res.error();
  // The count tells whether the run was still unmatched at the moment of the update, also when no
  // sample was found.
  if (res->rows_affected == 0) return ErrRunMovedOn;
  if (matched) *matched = !rows.empty();
  return {};
}

// Matches a waiting run by a sample number given by hand. The status read here tells an unknown
// run from one already dealt with; the guarded update in MatchRun is what settles a race with
// another caller.
Result<Run> Analysers::Match(const Ctx& ctx, int64_t run_id, std::string_view sample) {
  auto row = db_->QueryRow(ctx, "SELECT status, analyser_id FROM analyser_runs WHERE id = ?", {run_id});
  if (!row.ok()) {
    if (row.error().Is(store::ErrNoRows)) return NotFound("run " + std::to_string(run_id));
    return row.error();
  }
  if (row->Text(0) != "unmatched") return ErrRunMovedOn;
  auto on = db_->On(ctx);
  CORV_RETURN_IF_ERROR(MatchRun(on, run_id, row->Int(1), sample));
  CORV_ASSIGN_OR_RETURN(Run run, ReadRun(ctx, run_id));
  // MatchRun succeeds even when it finds no sample, so the status shows whether the match took. If
  // not, the run stays unmatched and another number can be tried.
  if (run.status != "to_verify") return ErrSampleMovedOn;
  return run;
}

// Lists the addresses whose results were matched to samples in the last seven days, latest first
// and then by address. The count is of runs and not of messages: one message with three matched
// runs adds 3. Imported files have no address and are left out.
Result<std::vector<AnalyserSender>> Analysers::Senders(const Ctx& ctx, int64_t analyser_id) {
  auto rows = db_->Query(ctx,
                         "SELECT m.from_address, COUNT(*), MAX(r.received_at) FROM analyser_runs r "
                         "JOIN analyser_messages m ON m.id = r.message_id "
                         "WHERE r.analyser_id = ? AND r.received_at >= ? AND r.sample_id IS NOT NULL "
                         "AND m.from_address <> '' GROUP BY m.from_address",
                         {analyser_id, clock_.Now() - std::chrono::hours(24 * 7)});
  if (!rows.ok()) return Error::Wrap(rows.error(), "reading who sent the analyser's results");
  std::vector<std::pair<Time, AnalyserSender>> found;
  for (const store::Row& r : *rows) {
    // A last time that cannot be read becomes the default Time, which sorts after the real ones
    // and is shown as empty text.
    const Time last = r.Instant(2).value_or(Time{});
    found.push_back({last, {r.Text(0), r.Int(1), last == Time{} ? "" : timeutil::RFC3339UTC(last)}});
  }
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) {
    return a.first != b.first ? a.first > b.first : a.second.address < b.second.address;
  });
  std::vector<AnalyserSender> out;
  for (auto& f : found) out.push_back(std::move(f.second));
  return out;
}

// Tells whether results from an address deserve a second look. Say A was the first to deliver
// matched results and nothing is verified: B is new and A is not. Once a run from B is verified, B
// is known and A, with none verified, becomes the new one. The address must not be empty; callers
// leave out messages without one.
Result<bool> Analysers::NewAddress(const Ctx& ctx, int64_t analyser_id, const std::string& from,
                                   Known& known) {
  auto verified = known.verified.find({analyser_id, from});
  // Kept by analyser and address, so a long list of runs from one sender asks the database once.
  if (verified == known.verified.end()) {
    auto rows = db_->Query(ctx,
                           std::string("SELECT 1 FROM analyser_messages m WHERE m.analyser_id = ? AND "
                                       "m.from_address = ? AND ") +
                               kVerifiedFrom + " LIMIT 1",
                           {analyser_id, from});
    if (!rows.ok()) return Error::Wrap(rows.error(), "reading where the analyser's results came from");
    verified = known.verified.emplace(std::make_pair(analyser_id, from), !rows->empty()).first;
  }
  if (verified->second) return false;
  auto anchor = known.anchor.find(analyser_id);
  if (anchor == known.anchor.end()) {
    // Any address with results verified; else the first with results
    // matched to a sample.
    Known::Anchor a;
    auto rows =
        db_->Query(ctx,
                   std::string("SELECT 1 FROM analyser_messages m WHERE m.analyser_id = ? AND "
                               "m.from_address <> '' AND ") +
                       kVerifiedFrom + " LIMIT 1",
                   {analyser_id});
    if (!rows.ok()) return Error::Wrap(rows.error(), "reading where the analyser's results came from");
    a.verified = !rows->empty();
    // The first address matters only while nothing from any address is verified. If nothing was
    // matched either, a.first stays empty and the last line calls no address new.
    if (!a.verified) {
      rows = db_->Query(ctx,
                        "SELECT m.from_address FROM analyser_messages m WHERE m.analyser_id = ? "
                        "AND m.from_address <> '' AND EXISTS (SELECT 1 FROM analyser_runs r "
                        "WHERE r.message_id = m.id AND r.sample_id IS NOT NULL) ORDER BY m.id LIMIT 1",
                        {analyser_id});
      if (!rows.ok()) return Error::Wrap(rows.error(), "reading where the analyser's results came from");
      if (!rows->empty()) a.first = (*rows)[0].Text(0);
    }
    anchor = known.anchor.emplace(analyser_id, std::move(a)).first;
  }
  // Verified results from elsewhere: an address without is new. Before any,
  // an address other than the first to deliver matched results is new;
  // before anything matched, none is.
  if (anchor->second.verified) return true;
  return !anchor->second.first.empty() && anchor->second.first != from;
}

// Reads a run as it stands now, working out its orders, ranges and flags afresh, so changes to the
// code map or the orders show at once. An unmatched run reads with sample_id 0; with no order
// under that id its codes all go to unmapped and values stays empty. A caller reading many runs
// passes known to share the address lookups.
Result<Run> Analysers::ReadRun(const Ctx& ctx, int64_t run_id, Known* known) {
  auto row = db_->QueryRow(
      ctx,
      "SELECT r.id, a.name, r.sample_number, COALESCE(r.sample_id, 0), COALESCE(p.name, ''), "
      "COALESCE(p.sex, ''), p.age_years, r.status, r.received_at, r.remarks, r.analyser_id, "
      "COALESCE(m.from_address, ''), a.source_address "
      "FROM analyser_runs r JOIN analysers a ON a.id = r.analyser_id "
      "LEFT JOIN analyser_messages m ON m.id = r.message_id "
      "LEFT JOIN lab_samples s ON s.id = r.sample_id LEFT JOIN patients p ON p.id = s.patient_id "
      "WHERE r.id = ?",
      {run_id});
  if (!row.ok()) {
    if (row.error().Is(store::ErrNoRows)) return NotFound("run " + std::to_string(run_id));
    return row.error();
  }
  Run run;
  run.id = row->Int(0);
  run.analyser = row->Text(1);
  run.sample = row->Text(2);
  run.sample_id = row->Int(3);
  run.patient = row->Text(4);
  if (!run.patient.empty()) run.age_sex = AgeSex(row->OptInt(6), row->Text(5));
  run.status = row->Text(7);
  if (auto at = row->Instant(8)) run.received_at = timeutil::RFC3339UTC(*at);
  run.remarks = row->Text(9);
  const int64_t analyser_id = row->Int(10);
  run.from_address = row->Text(11);
  if (!run.from_address.empty()) {
    const std::string own = row->Text(12);
    if (!own.empty()) {
      // The analyser's address as now set decides, even for a run received before it was set.
      run.new_address = run.from_address != own;
    } else {
      Known fresh;
      CORV_ASSIGN_OR_RETURN(run.new_address,
                            NewAddress(ctx, analyser_id, run.from_address, known ? *known : fresh));
    }
  }

  // Each value is joined to the code map and, through its rate item, to the sample's open order
  // for that test, the lowest id if there are several. The left joins keep a value whose code is
  // not in the map, so it can be reported.
  CORV_ASSIGN_OR_RETURN(
      auto values,
      db_->Query(
          ctx,
          "SELECT v.id, v.code, v.value_num, v.value_text, v.unit, v.ref_low, v.ref_high, v.original, "
          "COALESCE(c.analyte, ''), COALESCE(c.unit, ''), c.ref_low, c.ref_high, c.panic_low, c.panic_high, "
          "COALESCE(ri.name, ''), "
          "(SELECT o.id FROM orders o WHERE o.sample_id = ? AND o.rate_item_id = c.rate_item_id "
          "AND o.status IN ('in_queue', 'in_progress') ORDER BY o.id LIMIT 1) "
          "FROM analyser_values v LEFT JOIN analyser_codes c ON c.analyser_id = ? AND UPPER(c.code) = "
          "UPPER(v.code) LEFT JOIN rate_items ri ON ri.id = c.rate_item_id "
          "WHERE v.run_id = ? ORDER BY v.sort_order, v.id",
          {run.sample_id, analyser_id, run_id}));
  for (const store::Row& r : values) {
    RunValue v;
    v.id = r.Int(0);
    v.code = r.Text(1);
    v.order_id = r.IsNull(15) ? 0 : r.Int(15);
    // Without an open order there is nowhere to record the value, whether its code is missing from
    // the map or its test was not ordered. Only the code is kept, and Verify never sees it as a
    // result.
    if (v.order_id == 0) {
      run.unmapped.push_back(v.code);
      continue;
    }
    v.value = Number(r, 2);
    v.text = r.Text(3);
    v.original = r.Text(7);
    v.ref_low = Number(r, 5);
    v.ref_high = Number(r, 6);
    // The code map's range stands in for none sent.
    if (!v.ref_low && !v.ref_high) {
      // Taken only when the analyser sent neither end. If it sent just an upper limit of 5.5, that
      // stands alone and the map's lower limit is not mixed in, as the two might not belong
      // together.
      v.ref_low = Number(r, 10);
      v.ref_high = Number(r, 11);
    }
    // The unit sent with the value wins over the map's, as the number was measured in it. The name
    // works the other way: the map's analyte comes first, and the bare code stands in when it is
    // empty.
    v.unit = r.Text(4).empty() ? r.Text(9) : r.Text(4);
    v.analyte = r.Text(8).empty() ? v.code : r.Text(8);
    // Panic limits come from the code map alone, even when the reference range came with the
    // message.
    v.panic_low = Number(r, 12);
    v.panic_high = Number(r, 13);
    v.test = r.Text(14);
    // The range is shown, flagged against and released in order, however
    // the analyser sent it.
    const domain::ResultBounds bounds =
        domain::ResultBounds{v.ref_low, v.ref_high, v.panic_low, v.panic_high};
    const domain::ResultBounds in_order = bounds.InOrder();
    v.ref_low = in_order.ref_low;
    v.ref_high = in_order.ref_high;
    v.flag = bounds.FlagOf(v.value);
    v.critical = bounds.PastPanicLimit(v.value);
    // One critical value makes the whole run critical, and Verify then asks who was told.
    run.critical = run.critical || v.critical;
    run.values.push_back(std::move(v));
  }
  return run;
}

// Gives the runs still to be dealt with, oldest first: those to verify in first, the unmatched in
// second. One cache of addresses serves them all.
Result<std::pair<std::vector<Run>, std::vector<Run>>> Analysers::Runs(const Ctx& ctx) {
  CORV_ASSIGN_OR_RETURN(auto ids,
                        db_->Query(ctx,
                                   "SELECT id FROM analyser_runs WHERE status IN ('to_verify', 'unmatched') "
                                   "ORDER BY received_at, id"));
  std::pair<std::vector<Run>, std::vector<Run>> out;
  Known known;
  for (const store::Row& r : ids) {
    CORV_ASSIGN_OR_RETURN(Run run, ReadRun(ctx, r.Int(0), &known));
    (run.status == "to_verify" ? out.first : out.second).push_back(std::move(run));
  }
  return out;
}

// Replaces a value's text and number while the run waits to be verified, and gives the run read
// again, so its flags follow the new value.
Result<Run> Analysers::EditValue(const Ctx& ctx, int64_t run_id, int64_t value_id, std::string_view text) {
  const std::string typed = text::TrimSpace(text);
  // The run's row is locked while its status is checked, so a correction
  // never lands once a verification has claimed the run.
  Error err = db_->InTx(ctx, [&](store::Tx& tx) -> Error {
    // Asking for both ids makes sure the value belongs to the run whose status is checked.
    auto row = tx.QueryRow(tx.dialect().LockRows("SELECT r.status, v.value_text, v.original FROM "
                                                 "analyser_values v JOIN analyser_runs r ON r.id = v.run_id "
                                                 "WHERE v.id = ? AND v.run_id = ?"),
                           {value_id, run_id});
    if (!row.ok()) {
      if (row.error().Is(store::ErrNoRows)) return NotFound("value " + std::to_string(value_id));
      return row.error();
    }
    if (row->Text(0) != "to_verify") return ErrRunMovedOn;
    // original is empty until a value is first corrected, and then keeps the analyser's own text.
    // A reading of 5.2 corrected to 6.2 and then 6.4 keeps 5.2 as its original; typing 5.2 again
    // clears it, and the value counts as uncorrected.
    const std::string reading = row->Text(2).empty() ? row->Text(1) : row->Text(2);
    // Text that is not a number is allowed: it is stored as typed with a null number, so no old
    // number stays behind it.
    return tx
        .Exec("UPDATE analyser_values SET value_text = ?, value_num = ?, original = ? WHERE id = ?",
              {typed, EditedNumber(typed), typed == reading ? "" : reading, value_id})
        .error();
  });
  if (err) return err;
  return ReadRun(ctx, run_id);
}

// Sets a run aside in one guarded statement. Its rows are kept, but Runs no longer lists it and
// neither Match nor Verify will take it. An unknown id gets the same answer as a run already dealt
// with.
Error Analysers::Rerun(const Ctx& ctx, int64_t run_id) {
  CORV_ASSIGN_OR_RETURN(auto res,
                        db_->Exec(ctx,
                                  "UPDATE analyser_runs SET status = 'rerun' WHERE id = ? AND status IN "
                                  "('to_verify', 'unmatched')",
                                  {run_id}));
  if (res.rows_affected == 0) return ErrRunMovedOn;
  return {};
}

// Claims the run, records its results, and gives the claim back if recording fails. These are
// separate steps and not one transaction, which is why the failure path has to undo the claim
// itself. told may be blank only when no value is critical.
Error Analysers::Verify(const Ctx& ctx, int64_t run_id, std::string_view remarks, std::string_view told,
                        const domain::Staff& by) {
  CORV_ASSIGN_OR_RETURN(Run run, ReadRun(ctx, run_id));
  // A run without values has none that belongs to an open order, so there would be nothing to
  // record.
  if (run.status != "to_verify" || run.values.empty()) return ErrRunMovedOn;
  if (run.critical && text::TrimSpace(told).empty()) return ErrPanicNotTold;
  const std::string trimmed = text::TrimSpace(remarks);
  // The run is claimed before anything is recorded: of two verifications
  // at once only one goes on, and no correction lands after its values are
  // read. A failure hands it back for another try.
  CORV_ASSIGN_OR_RETURN(
      auto claimed,
      db_->Exec(ctx,
                "UPDATE analyser_runs SET status = 'verified', remarks = ?, verified_by = ?, verified_at = ? "
                "WHERE id = ? AND status = 'to_verify'",
                {trimmed, by.id, clock_.Now(), run_id}));
  // Someone else verified the run or set it aside after it was read above.
  if (claimed.rows_affected == 0) return ErrRunMovedOn;
  Error err = RecordRun(ctx, run_id, trimmed, told, by);
  // The in-memory set matters only where there are listeners to limit, and imported runs have no
  // address to add. Adding it here keeps the set in step with what Listen would load at the next
  // start.
  if (!err && listeners_ && !run.from_address.empty()) {
    // Its address is now one the analyser knows: it keeps its own hour.
    auto of = db_->QueryRow(ctx, "SELECT analyser_id FROM analyser_runs WHERE id = ?", {run_id});
    // If this lookup fails the verification still stands; the address merely goes without an hour
    // of its own for now.
    if (of.ok()) {
      std::lock_guard lock(limits_mu_);
      verified_.emplace(of->Int(0), run.from_address);
    }
  }
  if (err) {
    // Handed back even when the failure was the caller's context ending
    // (a request past its deadline): the run must not stay claimed with
    // its results unrecorded.
    auto back = db_->Exec(store::Detached(ctx),
                          "UPDATE analyser_runs SET status = 'to_verify', remarks = '', verified_by = NULL, "
                          "verified_at = NULL WHERE id = ? AND status = 'verified'",
                          {run_id});
    // The caller still gets the error that stopped the recording. A failed handing back is logged,
    // since the run then stays 'verified' with its recording unfinished.
    if (!back.ok() && log_) {
      log_->Error("handing back a run whose verification failed", {{"run", run_id}, {"error", back.error()}});
    }
  }
  return err;
}

// Records a run that Verify has already claimed, with one request to Clinical for each order. An
// error from here makes Verify hand the run back.
Error Analysers::RecordRun(const Ctx& ctx, int64_t run_id, const std::string& remarks, std::string_view told,
                           const domain::Staff& by) {
  // Read again: a correction may have come in before the claim.
  CORV_ASSIGN_OR_RETURN(Run run, ReadRun(ctx, run_id));
  // The same two checks as in Verify, made on the values as they are after the claim: a correction
  // in between may have made one critical, or an order may have been closed.
  if (run.values.empty()) return ErrRunMovedOn;
  if (run.critical && text::TrimSpace(told).empty()) return ErrPanicNotTold;
  std::vector<std::pair<int64_t, std::vector<ResultValue>>> groups;
  // Gathers the values by order, keeping both orders and values in the sequence of the run. Values
  // for orders 7, 9 and 7 make two groups: the first and third value under 7, the second under 9.
  for (const RunValue& v : run.values) {
    auto it =
        std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.first == v.order_id; });
    // insert returns an iterator to the new group, which is needed because the vector may have
    // moved its elements while growing.
    if (it == groups.end()) it = groups.insert(groups.end(), {v.order_id, {}});
    it->second.push_back(
        {v.analyte, v.value, v.text, v.unit, v.ref_low, v.ref_high, v.original, v.panic_low, v.panic_high});
  }
  for (auto& [order, values] : groups) {
    ResultRequest req;
    req.values = std::move(values);
    req.remarks = remarks;
    // Names the analyser as the source in the notes, while the remarks stay just as the verifier
    // wrote them.
    req.notes = "From the analyser, " + run.analyser + ".";
    req.told = std::string(told);
    CORV_RETURN_IF_ERROR(clinical_->RecordResult(ctx, order, by, req));
  }
  return {};
}

}  // namespace corv::service
