// The swap that puts one clinic's data in place of another's, journaled so
// that a process ended part-way (killed, a power cut) leaves what the next
// start needs to finish it.
//
// A swap works in one folder, its place (beside the data folder, or the
// data folder itself when that is a mount point), and every path it names
// is relative to that place. Its steps, in order: the folders it makes,
// the renames, and the emptied folders it removes. RunSwap syncs what comes
// in when it was just written, writes the journal (the place's file
// "<data folder's name>-restore-journal", naming every step) and syncs it,
// and only then takes the first step; once every step is done and synced
// the journal is removed. A step is taken only while it is still to do: a
// folder that is not there yet; a rename whose source is there and whose
// target is not; an emptied folder that is still there. So FinishSwap,
// given a journal found at a start, takes the steps that are left and none
// twice, whatever step the process ended at.
//
// The journal also says what the swap was for and what is told once it is
// finished: a restore (the backup's clinic, when it was taken, its files)
// or the undoing of a restored clinic that could not start (why), and
// where the clinic that was in place went.
//
// Used at start-up only, before the database is opened; nothing else uses
// these folders then.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"

namespace corv::service {

// "a restore cut short could not be finished": the clinic's data lies in
// two folders and the journal that joins them stays for the next start. A
// start that meets it does not open the clinic: it would open an empty one.
extern const Error ErrSwapUnfinished;

struct Swap {
  enum class Kind { kRestore, kPutBack };

  std::filesystem::path place;  // absolute; where the journal lies
  std::string journal;          // its file name in place

  std::vector<std::string> make;                           // folders made first
  std::vector<std::pair<std::string, std::string>> moves;  // renames, from and to
  std::vector<std::string> remove;                         // emptied folders removed last
  // The moves before this index set the clinic in place aside; the rest
  // bring the other in.
  size_t first_in = 0;
  // Not kept in the journal: what a failed step is called, and whether
  // what comes in was just written (and is synced before the journal names
  // it) rather than a clinic long on disk.
  std::string aside_words, in_words;
  bool fresh = true;

  Kind kind = Kind::kRestore;
  std::string aside;  // where the clinic that was in place goes
  // A restore: the backup's manifest, as its log line gives it.
  std::string clinic;
  std::string taken_at;  // RFC 3339
  int64_t files = 0;
  // A put-back: why the restored clinic was undone.
  std::string reason;

  size_t Steps() const { return make.size() + moves.size() + remove.size(); }
};

// The journal's file name for the data folder named name.
std::string SwapJournalName(const std::string& name);

// Syncs what s brings in (when fresh), writes its journal, then takes its
// steps; on success the journal is gone. A step that fails: the steps
// taken are undone, the journal removed, and the error is the step's,
// after s.aside_words or s.in_words; when the undoing fails too, the
// journal stays for the next start, and the error is ErrSwapUnfinished's,
// naming where the clinic that was in place is. stop_after, for tests of a
// swap cut short: once that many steps are taken the call returns as the
// process's end would leave them, the journal in place (no error).
Error RunSwap(const Swap& s, std::optional<size_t> stop_after = std::nullopt);

// The journal of a swap cut short in place under name: nullopt when there
// is none; an error (ErrSwapUnfinished's) when it cannot be read.
Result<std::optional<Swap>> ReadSwap(const std::filesystem::path& place, const std::string& name);

// Takes the steps of s that are left, syncs them and removes the journal.
// A step that fails: ErrSwapUnfinished's error, and the journal stays.
Error FinishSwap(const Swap& s);

}  // namespace corv::service
