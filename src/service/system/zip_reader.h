// ZipReader: the entries of a ZIP file, read in their stored order.
//
// Names are the stored bytes, unchecked: whoever turns one into a path must
// check it first. Reading an entry verifies its ZIP checksum at the end, so
// a damaged entry fails while it is read. One reader per thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

struct zip;

namespace corv::service {

class ZipReader {
 public:
  // A file that cannot be opened as a ZIP archive is an error with
  // libzip's reason.
  static Result<std::unique_ptr<ZipReader>> Open(const std::string& path);
  ~ZipReader();
  ZipReader(const ZipReader&) = delete;
  ZipReader& operator=(const ZipReader&) = delete;

  int64_t Count() const { return count_; }
  std::string Name(int64_t index) const;
  // The length entry index says it unpacks to (its stored claim: reading
  // checks it); -1 when the entry cannot be examined.
  int64_t Size(int64_t index) const;
  // The first entry named exactly name.
  std::optional<int64_t> Find(std::string_view name) const;

  // Streams entry index to sink in pieces. A failure to open the entry is
  // returned as is; a failure while reading it (a damaged entry) is too;
  // sink's own failure stops the reading and is returned unchanged.
  // open_failed, when given, tells which of the first two it was.
  Error Read(int64_t index, const std::function<Error(std::string_view)>& sink,
             bool* open_failed = nullptr) const;

 private:
  explicit ZipReader(struct zip* z);
  struct zip* zip_;
  int64_t count_ = 0;
};

}  // namespace corv::service
