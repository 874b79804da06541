/*
 * Stores an uploaded report under a name of its own making and opens it again later. WriteUpload
 * checks the type, claims a free name, then copies, hashes and counts in one pass; it removes the
 * file again if anything fails or the size is refused. OpenUpload takes the stored path back,
 * compares it with the folder and derives the content type from the extension. The functions share
 * no state: the file system settles which of two uploads gets a name.
 */
#include "service/system/uploads.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "base/disk_space.h"
#include "base/text.h"
#include "service/common/errors.h"
#include "service/system/digest.h"

namespace corv::service {

const Error ErrUploadType = Error::Sentinel(ErrorKind::kInvalid, "a report must be a PDF or an image");
const Error ErrUploadTooLarge =
    Error::Sentinel(ErrorKind::kInvalid, "that file is too large — keep reports under 25 MB");
const Error ErrUploadEmpty = Error::Sentinel(ErrorKind::kInvalid, "that file is empty");

namespace {

namespace fs = std::filesystem;

constexpr int kMaxNames = 500;

std::string Errno(int e) { return std::strerror(e); }

// The folder as compared: cleaned, without a trailing separator.
std::string CleanFolder(const std::string& folder) {
  // Normalising keeps a trailing slash, which would double the one OpenUpload adds for its prefix
  // test.
  std::string s = fs::path(folder).lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

}  // namespace

std::string UploadExtension(std::string_view name) {
  const size_t slash = name.find_last_of("/\\");
  const size_t dot = name.rfind('.');
  // A dot before the last separator belongs to a folder: "a.b/scan" has no extension, while
  // "scan.v2.PDF" gives ".pdf".
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return "";
  return text::ToLower(name.substr(dot));
}

Error CheckUploadType(std::string_view name) {
  const std::string ext = UploadExtension(name);
  if (ext == ".pdf" || ext == ".jpg" || ext == ".jpeg" || ext == ".png") return {};
  return Detail(ErrUploadType, ext);
}

std::string DisplayName(std::string_view uploaded_name) {
  constexpr size_t kMaxRunes = 120;
  std::string name = text::TrimSpace(uploaded_name);
  if (size_t slash = name.find_last_of("/\\"); slash != std::string::npos) name.erase(0, slash + 1);
  std::string kept;
  for (char c : name) {
    // The cast keeps bytes from 128 up, which are negative where char is signed; without it UTF-8
    // letters would be dropped.
    if (static_cast<unsigned char>(c) >= 32 && c != 127) kept += c;
  }
  kept = text::CleanName(kept);  // the marks that turn text around, and C1 controls
  const size_t first = kept.find_first_not_of('.');
  // Only outer dots go: "..report.pdf." becomes "report.pdf", and a name made of dots alone
  // becomes empty and so ends up as "report".
  kept = first == std::string::npos ? "" : kept.substr(first, kept.find_last_not_of('.') - first + 1);
  kept = text::TrimSpace(text::ToValidUTF8(kept));
  if (kept.empty()) return "report";
  if (text::RuneCount(kept) > kMaxRunes)
    kept = text::TrimSpace(text::TruncateRunes(kept, kMaxRunes - 1)) + "…";
  return kept;
}

Result<StoredUpload> WriteUpload(const std::string& folder, std::string_view prefix,
                                 std::string_view uploaded_name, std::istream& in, const Clock& clock) {
  CORV_RETURN_IF_ERROR(CheckUploadType(uploaded_name));
  const std::string ext = UploadExtension(uploaded_name);
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return Error::New("preparing the reports folder: " + ec.message());
  ::chmod(folder.c_str(), 0755);

  const std::string stamp = timeutil::Format(clock.Now(), "20060102150405");
  std::string path;
  int fd = -1;
  // The open itself tests whether the name is free, so no other upload can slip in between a check
  // and the creation. Only EEXIST leads to the next number; any other error would recur with each
  // name and ends the attempt.
  for (int n = 1; n <= kMaxNames && fd < 0; ++n) {
    std::string name = std::string(prefix) + "-" + stamp;
    if (n > 1) name += "-" + std::to_string(n);
    path = (fs::path(folder) / (name + ext)).string();
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0 && errno != EEXIST) return ErrnoError(errno, "saving the report");
  }
  if (fd < 0) return Error::New("saving the report: too many reports filed at once");

  Sha256 sum;
  int64_t size = 0;
  std::string failure;
  int failed_errno = 0;  // the first write or close that failed
  char buf[64 << 10];
  // Reading may go one byte past the limit, which is how a file that is too large is told from one
  // that just fits. After 400 full buffers size is 26214400 and want is 1: getting that byte makes
  // the file too large, getting none means it ended exactly at the limit.
  while (size <= kMaxUploadBytes) {
    const int64_t want = std::min<int64_t>(sizeof buf, kMaxUploadBytes + 1 - size);
    in.read(buf, want);
    const std::streamsize got = in.gcount();
    if (got > 0) {
      const std::string_view piece(buf, static_cast<size_t>(got));
      for (size_t off = 0; off < piece.size();) {
        // write may take only part of the piece, so off advances by what was accepted; a call
        // interrupted by a signal is repeated.
        const ssize_t w = ::write(fd, piece.data() + off, piece.size() - off);
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) {
          failed_errno = errno;
          failure = Errno(failed_errno);
          break;
        }
        off += static_cast<size_t>(w);
      }
      if (!failure.empty()) break;
      sum.Update(piece);
      size += got;
    }
    // istream::read returns less than asked only at the end or on a failure, and bad() tells the
    // two apart.
    if (got < want) {
      if (in.bad()) failure = "the upload could not be read";
      break;
    }
  }
  // Some file systems report a failed write only at close, so its result counts as well. An
  // earlier write error keeps its place in failed_errno, which decides whether the disk is
  // reported as full.
  if (::close(fd) != 0) {
    if (failed_errno == 0) failed_errno = errno;
    failure += (failure.empty() ? "" : "\n") + Errno(errno);
  }
  if (!failure.empty()) {
    ::unlink(path.c_str());
    const std::string text = "saving the report: " + failure;
    if (failed_errno == ENOSPC || failed_errno == EDQUOT) return Error::Wrapped(text, ErrDiskFull);
    return Error::New(text);
  }
  if (size > kMaxUploadBytes) {
    ::unlink(path.c_str());
    return ErrUploadTooLarge;
  }
  if (size == 0) {
    ::unlink(path.c_str());
    return ErrUploadEmpty;
  }
  return StoredUpload{path, size, sum.HexDigest()};
}

Result<OpenedUpload> OpenUpload(const std::string& folder, std::string_view stored_path) {
  const std::string trimmed = text::TrimSpace(stored_path);
  if (trimmed.empty()) return ErrNotFound;
  // The added slash keeps neighbours out: with the folder /data/reports, /data/reports2/x.pdf does
  // not match. Normalising first turns /data/reports/../x.pdf into /data/x.pdf, which fails too.
  const std::string dir = CleanFolder(folder);
  const std::string path = fs::path(trimmed).lexically_normal().string();
  if (!text::HasPrefix(path, dir + "/")) return ErrNotFound;

  OpenedUpload out;
  out.file.reset(std::fopen(path.c_str(), "rb"));
  if (!out.file) return ErrNotFound;
  struct stat st {};
  // The open file is examined, not the path, so type and size belong to what will be read. On
  // Linux fopen can open a folder for reading, hence the test for a regular file.
  if (::fstat(::fileno(out.file.get()), &st) != 0 || !S_ISREG(st.st_mode)) return ErrNotFound;
  out.size = st.st_size;
  const std::string ext = UploadExtension(path);
  out.content_type = (ext == ".jpg" || ext == ".jpeg") ? "image/jpeg"
                     : ext == ".png"                   ? "image/png"
                                                       : "application/pdf";
  return out;
}

}  // namespace corv::service
