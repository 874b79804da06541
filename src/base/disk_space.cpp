/*
 * Reads a filesystem's free and total space and decides whether a write would eat into a reserve
 * kept free. Below takes its figures from the reader, which can be replaced, and its reserve from
 * ReserveFor.
 */
#include "base/disk_space.h"

#include <sys/statvfs.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace corv {

const Error ErrDiskFull = Error::Sentinel(ErrorKind::kNoSpace, "the disk is full");

Error ErrnoError(int err, std::string_view what) {
  std::string text = std::string(what) + ": " + std::strerror(err);
  if (err == ENOSPC || err == EDQUOT) return Error::Wrapped(std::move(text), ErrDiskFull);
  return Error::New(std::move(text));
}

Result<DiskUsage> ReadDiskUsage(const std::string& path) {
  struct statvfs st {};
  if (::statvfs(path.c_str(), &st) != 0) {
    return ErrnoError(errno, "reading free space of " + path);
  }
  DiskUsage u;
  // f_bavail leaves out blocks reserved for privileged users; block counts are in f_frsize units.
  u.free_bytes = static_cast<uint64_t>(st.f_bavail) * st.f_frsize;
  u.total_bytes = static_cast<uint64_t>(st.f_blocks) * st.f_frsize;
  return u;
}

DiskReserve::DiskReserve(std::string folder, uint64_t cap, Reader reader)
    : folder_(std::move(folder)), cap_(cap), reader_(std::move(reader)) {
  if (!reader_) reader_ = ReadDiskUsage;
}

uint64_t DiskReserve::ReserveFor(uint64_t total_bytes) const {
  const uint64_t tenth = total_bytes / 10;
  // With a cap of 15, a total of 100 reserves 10 and a total of 200 reserves 15.
  return tenth < cap_ ? tenth : cap_;
}

bool DiskReserve::Below(uint64_t needed) const {
  auto usage = reader_(folder_);
  // Unreadable usage counts as enough space.
  if (!usage.ok()) return false;
  uint64_t reserve = ReserveFor(usage->total_bytes);
  // Must precede the subtraction, which is unsigned and would wrap to a huge number.
  if (usage->free_bytes < reserve) return true;
  return usage->free_bytes - reserve < needed;
}

}  // namespace corv
