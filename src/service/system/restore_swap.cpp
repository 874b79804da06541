/*
 * Replaces one set of files and folders by another through renames under a single place, in a way
 * that can be completed after the process ends at any point. RunSwap writes the whole plan to a
 * journal, then takes its steps in order: folders made, entries moved aside, entries moved in,
 * emptied folders removed. A failed step has the earlier ones undone, and the journal goes last.
 * At a later start, ReadSwap loads and checks a journal left behind and FinishSwap takes its steps
 * again, with Step judging from the disk which are already done.
 */
#include "service/system/restore_swap.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>

#include "base/json.h"

namespace corv::service {

namespace fs = std::filesystem;

const Error ErrSwapUnfinished = Error::Sentinel("a restore cut short could not be finished");

namespace {

Error SwapErrno() { return Error::New(std::strerror(errno)); }

// Uses lstat, so a symlink counts as present even when its target is gone. Any failure of lstat,
// not just a missing path, reads as absent.
bool Exists(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

Error SyncPath(const fs::path& p) {
  int fd = ::open(p.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return Error::Wrap(SwapErrno(), "syncing " + p.string());
  Error err = ::fsync(fd) == 0 ? Error() : Error::Wrap(SwapErrno(), "syncing " + p.string());
  ::close(fd);
  return err;
}

// Every file and folder under p, and p itself, on disk.
Error SyncTree(const fs::path& p) {
  std::error_code ec;
  if (fs::is_directory(fs::symlink_status(p, ec))) {
    for (fs::recursive_directory_iterator it(p, ec), end; !ec && it != end; it.increment(ec)) {
      // SyncPath opens with O_NOFOLLOW, so a symlink in the tree would fail there and stop the
      // whole swap.
      if (it->is_symlink(ec)) continue;
      CORV_RETURN_IF_ERROR(SyncPath(it->path()));
    }
    if (ec) return Error::Wrap(Error::New(ec.message()), "syncing " + p.string());
  } else if (!fs::is_regular_file(fs::symlink_status(p, ec))) {
    return Error();
  }
  return SyncPath(p);
}

// The folders whose entries the swap changes.
std::set<fs::path> Folders(const Swap& s) {
  // A rename is durable only once the folders holding its old and new names are synced, so both
  // parents are collected. Moving "a/x" to "b/x" gives place/a and place/b, and the set keeps a
  // folder shared by many moves from being synced repeatedly.
  std::set<fs::path> out{s.place};
  for (const auto& [from, to] : s.moves) {
    out.insert((s.place / from).parent_path());
    out.insert((s.place / to).parent_path());
  }
  for (const std::string& m : s.make) out.insert(s.place / m);
  return out;
}

Error SyncFolders(const Swap& s) {
  for (const fs::path& f : Folders(s)) {
    // A folder that the swap's last steps removed is no longer there to sync.
    if (Exists(f)) CORV_RETURN_IF_ERROR(SyncPath(f));
  }
  return Error();
}

const char* KindName(Swap::Kind k) { return k == Swap::Kind::kRestore ? "restore" : "put-back"; }

// The place and the journal's own name are not written: ReadSwap takes them from its arguments.
// The strings from KindName must stay those that ReadSwap accepts.
std::string Encode(const Swap& s) {
  json::Writer w;
  w.BeginObject().Field("kind", KindName(s.kind)).Field("aside", s.aside);
  w.Field("clinic", s.clinic).Field("takenAt", s.taken_at).Field("files", s.files).Field("reason", s.reason);
  w.Key("make").BeginArray();
  for (const std::string& m : s.make) w.String(m);
  w.EndArray().Key("moves").BeginArray();
  for (const auto& [from, to] : s.moves) w.BeginObject().Field("from", from).Field("to", to).EndObject();
  w.EndArray().Key("remove").BeginArray();
  for (const std::string& r : s.remove) w.String(r);
  w.EndArray().Field("firstIn", static_cast<int64_t>(s.first_in)).EndObject();
  return w.Take();
}

// A path the journal may name: relative, below its place.
bool Below(const std::string& rel) {
  if (rel.empty() || rel.front() == '/') return false;
  // Whole elements are compared, so "a..b" passes while "a/../b" is refused.
  for (const fs::path& element : fs::path(rel)) {
    if (element == ".." || element == ".") return false;
  }
  return true;
}

// The text goes to a ".part" file, is synced and only then renamed, so a journal under its real
// name is never half written. Syncing the folder afterwards puts that name on disk before RunSwap
// takes its first step.
Error WriteJournal(const Swap& s) {
  const fs::path path = s.place / s.journal, part = s.place / (s.journal + ".part");
  const std::string text = Encode(s);
  int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return SwapErrno();
  Error err;
  for (std::string_view left = text; !left.empty() && !err;) {
    ssize_t n = ::write(fd, left.data(), left.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0)
      err = SwapErrno();
    else
      left.remove_prefix(static_cast<size_t>(n));
  }
  if (!err && ::fsync(fd) != 0) err = SwapErrno();
  if (::close(fd) != 0 && !err) err = SwapErrno();
  if (!err && ::rename(part.c_str(), path.c_str()) != 0) err = SwapErrno();
  if (err) {
    ::unlink(part.c_str());
    return err;
  }
  return SyncPath(s.place);
}

// A journal already gone counts as removed. The folder is synced so that the journal does not come
// back after a power cut.
Error RemoveJournal(const Swap& s) {
  if (::unlink((s.place / s.journal).c_str()) != 0 && errno != ENOENT) return SwapErrno();
  return SyncPath(s.place);
}

// Takes step i of s when it is still to do.
Error Step(const Swap& s, size_t i) {
  // Steps are numbered through make, then moves, then remove. With one folder to make, three moves
  // and one removal, step 0 makes, steps 1 to 3 move and step 4 removes.
  if (i < s.make.size()) {
    const fs::path p = s.place / s.make[i];
    // An existing folder is taken as made by an earlier run of the same step.
    if (::mkdir(p.c_str(), 0755) != 0 && errno != EEXIST)
      return Error::Wrap(SwapErrno(), "making " + p.string());
    return Error();
  }
  i -= s.make.size();
  if (i < s.moves.size()) {
    // Take moves clinic to aside, then new to clinic. Once both are done, clinic exists again, so
    // a second run cannot go by the source alone: without the check on the target, the first move
    // would send the new clinic aside.
    const fs::path from = s.place / s.moves[i].first, to = s.place / s.moves[i].second;
    // What goes aside has gone once it is there; what comes in, once it
    // has left (whatever took its place meanwhile gives way).
    if (!Exists(from) || (i < s.first_in && Exists(to))) return Error();
    if (::rename(from.c_str(), to.c_str()) != 0) {
      return Error::Wrap(SwapErrno(), "moving " + from.string() + " to " + to.string());
    }
    return Error();
  }
  i -= s.moves.size();
  // An emptied folder; one that is not empty (or gone) is left.
  ::rmdir((s.place / s.remove[i]).c_str());
  return Error();
}

// Undoes the steps before n, last first: a move whose target is there and
// whose source is not goes back; a folder made is removed when empty.
Error Undo(const Swap& s, size_t n) {
  // Step n itself, the one that failed, is not visited. Going backwards matters: what came in must
  // leave its place before what was there can return.
  for (size_t i = n; i-- > 0;) {
    if (i < s.make.size()) {
      ::rmdir((s.place / s.make[i]).c_str());
      continue;
    }
    const size_t m = i - s.make.size();
    if (m >= s.moves.size()) continue;
    const fs::path from = s.place / s.moves[m].first, to = s.place / s.moves[m].second;
    // Skips a move that was never taken, and never renames over a source that is present.
    if (Exists(from) || !Exists(to)) continue;
    if (::rename(to.c_str(), from.c_str()) != 0) {
      return Error::Wrap(SwapErrno(), "moving " + to.string() + " back to " + from.string());
    }
  }
  return Error();
}

Error Unfinished(const Swap& s, const Error& cause) {
  const std::string where = " (the clinic that was in place is at " + (s.place / s.aside).string() + "; " +
                            (s.place / s.journal).string() + " finishes the swap at the next start)";
  return Error::Wrapped(ErrSwapUnfinished.message() + ": " + cause.message() + where, ErrSwapUnfinished);
}

Error Unreadable(const fs::path& journal, const Error& cause) {
  return Error::Wrapped(ErrSwapUnfinished.message() + ": its journal " + journal.string() +
                            " cannot be read: " + cause.message(),
                        ErrSwapUnfinished);
}

}  // namespace

std::string SwapJournalName(const std::string& name) { return name + "-restore-journal"; }

Error RunSwap(const Swap& s, std::optional<size_t> stop_after) {
  // What comes in is on disk before the journal names it.
  for (size_t i = s.first_in; s.fresh && i < s.moves.size(); ++i) {
    if (Error err = SyncTree(s.place / s.moves[i].first)) return Error::Wrap(err, s.in_words);
  }
  if (Error err = WriteJournal(s)) return Error::Wrap(err, s.aside_words);
  for (size_t i = 0; i < s.Steps(); ++i) {
    // Stops before step i: a value of 2 leaves steps 0 and 1 taken and the journal in place.
    if (stop_after && i == *stop_after) return Error();
    Error err = Step(s, i);
    if (!err) continue;
    // With one folder to make and first_in 2, steps 0 to 2 are reported with aside_words and those
    // from 3 on with in_words.
    const bool in = i >= s.make.size() + s.first_in;
    Error out = Error::Wrap(err, in ? s.in_words : s.aside_words);
    if (Error undo = Undo(s, i))
      return Unfinished(s, Error::Wrapped(out.message() + "; " + undo.message(), out));
    // Everything is back, so a journal left here would make the next start carry out the swap.
    RemoveJournal(s);
    return out;
  }
  if (stop_after && *stop_after == s.Steps()) return Error();
  // The renames must be on disk before the journal goes; otherwise a power cut could lose some of
  // them with nothing left to finish the swap from.
  if (Error err = SyncFolders(s)) return Unfinished(s, err);
  if (Error err = RemoveJournal(s)) return Unfinished(s, err);
  return Error();
}

Result<std::optional<Swap>> ReadSwap(const fs::path& place, const std::string& name) {
  const fs::path path = place / name;
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    // Only a journal that does not exist means no swap. Any other failure to open it is an error,
    // so a swap under way is not mistaken for none.
    if (errno == ENOENT || errno == ENOTDIR) return std::optional<Swap>();
    return Unreadable(path, SwapErrno());
  }
  std::string text;
  char buf[8192];
  ssize_t n = 0;
  while ((n = ::read(fd, buf, sizeof buf)) > 0 && text.size() < (16 << 20)) text.append(buf, size_t(n));
  ::close(fd);
  Swap s;
  s.place = place;
  s.journal = name;
  std::string kind;
  int64_t first_in = 0;
  Error err = n < 0 ? SwapErrno() : json::DecodeObject(text, [&](json::Fields& f) {
    f.Str("kind", &kind).Str("aside", &s.aside).Str("clinic", &s.clinic).Str("takenAt", &s.taken_at);
    f.Int("files", &s.files).Str("reason", &s.reason).Strs("make", &s.make).Strs("remove", &s.remove);
    f.Objects("moves", [&](json::Fields& m) {
      std::string from, to;
      m.Str("from", &from).Str("to", &to);
      s.moves.push_back({from, to});
    });
    f.Int("firstIn", &first_in);
  });
  // FinishSwap renames whatever the journal names, so every path is checked first. first_in may
  // equal the number of moves, when nothing comes in.
  bool sound = !err && (kind == "restore" || kind == "put-back") && Below(s.aside) && first_in >= 0 &&
               static_cast<size_t>(first_in) <= s.moves.size();
  for (const auto& [from, to] : s.moves) sound = sound && Below(from) && Below(to);
  for (const auto& list : {s.make, s.remove}) {
    for (const std::string& p : list) sound = sound && Below(p);
  }
  if (!sound) return Unreadable(path, err ? err : Error::New("not a journal of this program"));
  s.kind = kind == "restore" ? Swap::Kind::kRestore : Swap::Kind::kPutBack;
  s.first_in = static_cast<size_t>(first_in);
  return std::optional<Swap>(std::move(s));
}

// The journal records no progress, so this starts from step 0 each time and can be repeated. It
// only goes forward: a failure undoes nothing and leaves the journal for another try.
Error FinishSwap(const Swap& s) {
  for (size_t i = 0; i < s.Steps(); ++i) {
    if (Error err = Step(s, i)) return Unfinished(s, err);
  }
  if (Error err = SyncFolders(s)) return Unfinished(s, err);
  if (Error err = RemoveJournal(s)) return Unfinished(s, err);
  return Error();
}

}  // namespace corv::service
