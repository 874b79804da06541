/*
 * Wraps a libzip archive opened for reading: entries are addressed by index, and their contents
 * are streamed to a callback. Open makes the only reader objects here, each owning its archive
 * handle until destruction.
 */
#include "service/system/zip_reader.h"

#include <zip.h>

#include <cstdint>
#include <vector>

namespace corv::service {

namespace {

Error ZipError(zip_error_t* e) { return Error::New(zip_error_strerror(e)); }

}  // namespace

Result<std::unique_ptr<ZipReader>> ZipReader::Open(const std::string& path) {
  int code = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_RDONLY, &code);
  if (!z) {
    zip_error_t e;
    zip_error_init_with_code(&e, code);
    // The message is taken before zip_error_fini, which releases the text it may point to.
    Error err = ZipError(&e);
    zip_error_fini(&e);
    return err;
  }
  return std::unique_ptr<ZipReader>(new ZipReader(z));
}

ZipReader::ZipReader(zip_t* z) : zip_(z) { count_ = zip_get_num_entries(z, 0); }

// Discarding closes the archive without writing anything back.
ZipReader::~ZipReader() { zip_discard(zip_); }

std::string ZipReader::Name(int64_t index) const {
  const char* name = zip_get_name(zip_, static_cast<zip_uint64_t>(index), ZIP_FL_ENC_RAW);
  return name ? name : "";
}

// -1 stands for a size that is unknown or does not fit in int64_t.
int64_t ZipReader::Size(int64_t index) const {
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(zip_, static_cast<zip_uint64_t>(index), 0, &st) != 0 || !(st.valid & ZIP_STAT_SIZE) ||
      st.size > static_cast<zip_uint64_t>(INT64_MAX)) {
    return -1;
  }
  return static_cast<int64_t>(st.size);
}

// Compares the full stored name, folders included, byte for byte; the first match wins.
std::optional<int64_t> ZipReader::Find(std::string_view name) const {
  for (int64_t i = 0; i < count_; ++i) {
    const char* n = zip_get_name(zip_, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW);
    if (n && name == n) return i;
  }
  return std::nullopt;
}

// Each piece lies in a buffer that the next read overwrites, so sink must copy what it wants to
// keep. open_failed separates an entry that would not open from one that failed midway.
Error ZipReader::Read(int64_t index, const std::function<Error(std::string_view)>& sink,
                      bool* open_failed) const {
  if (open_failed) *open_failed = false;
  zip_file_t* f = zip_fopen_index(zip_, static_cast<zip_uint64_t>(index), 0);
  if (!f) {
    if (open_failed) *open_failed = true;
    return ZipError(zip_get_error(zip_));
  }
  std::vector<char> buf(1 << 16);
  Error err;
  for (;;) {
    zip_int64_t n = zip_fread(f, buf.data(), buf.size());
    if (n < 0) {
      err = ZipError(zip_file_get_error(f));
      break;
    }
    if (n == 0) break;
    // An error from sink ends the reading and is returned as it is, after the entry is closed.
    if ((err = sink(std::string_view(buf.data(), static_cast<size_t>(n))))) break;
  }
  zip_fclose(f);
  return err;
}

}  // namespace corv::service
