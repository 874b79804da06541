// Free space on the data folder's disk, and the reserve kept for staff.
//
// The clinic's own writes (registrations, bills, sign-ins) must go on when
// the disk is nearly full, so the work that anyone can start without
// signing in (bodies spilled to files, uploads, analyser messages) is
// refused while the free space on the data folder's filesystem is under the
// reserve: 10 % of the filesystem's size, but never more than a fixed cap
// (1 GiB unless told otherwise). A small disk keeps a tenth of itself, so
// that it still takes work (300 MB: 30 MB held back); a large one holds back
// no more than the cap (1 TB: 1 GiB).
//
// A write that fails because the disk has no room left (a file's ENOSPC or
// EDQUOT, the database engine's "disk is full") is an error that Is
// ErrDiskFull, of kind kNoSpace, however it is wrapped; the request edge
// answers it with its own 503 and sentence.
//
// DiskReserve reads the filesystem each time it is asked (statvfs is one
// cheap system call); tests hand it a reader of their own or a small cap.
// Safe from any thread once made.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace corv {

struct DiskUsage {
  uint64_t free_bytes = 0;   // what an unprivileged writer may still use
  uint64_t total_bytes = 0;  // the filesystem's size
};

// The usage of the filesystem that holds path.
Result<DiskUsage> ReadDiskUsage(const std::string& path);

// A write found no room on the disk (kind kNoSpace).
extern const Error ErrDiskFull;

// "what: the system's words for err", wrapping ErrDiskFull when err says the
// disk (or the user's quota on it) is full.
Error ErrnoError(int err, std::string_view what);

inline constexpr uint64_t kDefaultReserveCap = uint64_t{1} << 30;  // 1 GiB

class DiskReserve {
 public:
  using Reader = std::function<Result<DiskUsage>(const std::string& path)>;

  // folder: the data folder. cap: the most held back, however large the
  // disk. reader: how the usage is read (the real filesystem when unset).
  explicit DiskReserve(std::string folder, uint64_t cap = kDefaultReserveCap, Reader reader = {});

  // The reserve for a filesystem of this size: min(cap, 10 % of it).
  uint64_t ReserveFor(uint64_t total_bytes) const;

  // True when the free space is under the reserve, or when needed more
  // bytes would take it there. A usage that cannot be read counts as
  // enough: the reserve guards against filling, not against a failing
  // statvfs, and the write that follows reports its own error.
  bool Below(uint64_t needed = 0) const;

  const std::string& folder() const { return folder_; }

 private:
  std::string folder_;
  uint64_t cap_;
  Reader reader_;
};

}  // namespace corv
