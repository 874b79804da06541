// Free space on the data folder's disk, and the reserve kept for staff.
//
// The clinic's own writes (registrations, bills, sign-ins) must go on when
// the disk is nearly full, so the work that anyone can start without
// signing in (bodies spilled to files, uploads, analyser messages) is
// refused while the free space on the data folder's filesystem is under the
// reserve: the larger of a fixed floor (1 GiB unless told otherwise) and 5 %
// of the filesystem's size.
//
// DiskReserve reads the filesystem each time it is asked (statvfs is one
// cheap system call); tests hand it a reader of their own or a small floor.
// Safe from any thread once made.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "base/error.h"

namespace corv {

struct DiskUsage {
  uint64_t free_bytes = 0;   // what an unprivileged writer may still use
  uint64_t total_bytes = 0;  // the filesystem's size
};

// The usage of the filesystem that holds path.
Result<DiskUsage> ReadDiskUsage(const std::string& path);

inline constexpr uint64_t kDefaultReserveFloor = uint64_t{1} << 30;  // 1 GiB

class DiskReserve {
 public:
  using Reader = std::function<Result<DiskUsage>(const std::string& path)>;

  // folder: the data folder. floor: the least reserve, whatever the disk's
  // size. reader: how the usage is read (the real filesystem when unset).
  explicit DiskReserve(std::string folder, uint64_t floor = kDefaultReserveFloor, Reader reader = {});

  // The reserve for a filesystem of this size: max(floor, 5 % of it).
  uint64_t ReserveFor(uint64_t total_bytes) const;

  // True when the free space is under the reserve, or when needed more
  // bytes would take it there. A usage that cannot be read counts as
  // enough: the reserve guards against filling, not against a failing
  // statvfs, and the write that follows reports its own error.
  bool Below(uint64_t needed = 0) const;

  const std::string& folder() const { return folder_; }

 private:
  std::string folder_;
  uint64_t floor_;
  Reader reader_;
};

}  // namespace corv
