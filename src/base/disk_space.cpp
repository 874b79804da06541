#include "base/disk_space.h"

#include <sys/statvfs.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace corv {

Result<DiskUsage> ReadDiskUsage(const std::string& path) {
  struct statvfs st {};
  if (::statvfs(path.c_str(), &st) != 0) {
    return Error::New("reading free space of " + path + ": " + std::strerror(errno));
  }
  DiskUsage u;
  u.free_bytes = static_cast<uint64_t>(st.f_bavail) * st.f_frsize;
  u.total_bytes = static_cast<uint64_t>(st.f_blocks) * st.f_frsize;
  return u;
}

DiskReserve::DiskReserve(std::string folder, uint64_t floor, Reader reader)
    : folder_(std::move(folder)), floor_(floor), reader_(std::move(reader)) {
  if (!reader_) reader_ = ReadDiskUsage;
}

uint64_t DiskReserve::ReserveFor(uint64_t total_bytes) const {
  uint64_t share = total_bytes / 20;
  return share > floor_ ? share : floor_;
}

bool DiskReserve::Below(uint64_t needed) const {
  auto usage = reader_(folder_);
  if (!usage.ok()) return false;
  uint64_t reserve = ReserveFor(usage->total_bytes);
  if (usage->free_bytes < reserve) return true;
  return usage->free_bytes - reserve < needed;
}

}  // namespace corv
