// Stored uploads: the files staff attach (lab reports, radiology images),
// kept one file per upload in one folder and never overwritten.
//
// The uploaded name decides only the type (by its extension: .pdf, .jpg,
// .jpeg, .png, compared in lower case); the stored name is chosen here:
// "<prefix>-<YYYYMMDDhhmmss><ext>" from the local clock, or with "-2" up to
// "-500" before the extension when that name exists. Files are made with an
// exclusive create, so concurrent uploads never share a file, and are
// copied through SHA-256 with a cap of kMaxUploadBytes: a refused or failed
// copy leaves no file behind. A stored path is opened again only when it
// lies inside the folder.
//
// Plain functions, no state; safe from any thread.
#pragma once

#include <cstdint>
#include <cstdio>
#include <istream>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/timeutil.h"

namespace corv::service {

// 25 MiB: an upload of exactly this size is accepted.
inline constexpr int64_t kMaxUploadBytes = 26214400;

// "a report must be a PDF or an image" (400); refusals wrap it with the
// lower-cased extension: "...: .gz", or "...: " when there is none.
extern const Error ErrUploadType;
// "that file is too large — keep reports under 25 MB" (400)
extern const Error ErrUploadTooLarge;
// "that file is empty" (400)
extern const Error ErrUploadEmpty;

// The extension of an uploaded name: from the last "." after the last "/"
// or backslash, in lower case; empty when there is none.
std::string UploadExtension(std::string_view name);

// Nothing for an allowed type, else ErrUploadType with the extension.
Error CheckUploadType(std::string_view name);

// How an uploaded file's name is shown to staff: the last path element,
// without control characters, dots trimmed from both ends, then blanks;
// "report" when nothing is left; past 120 characters the first 119 and
// "…".
std::string DisplayName(std::string_view uploaded_name);

struct StoredUpload {
  std::string path;  // the stored file's full path
  int64_t size = 0;
  std::string sha256;  // 64 lowercase hex digits
};

// Stores what in reads (up to its end) under folder (made with its parents,
// 0755; files 0644). Failures: the type refusal, "preparing the reports
// folder: <why>", "saving the report: <why>" (also "saving the report: too
// many reports filed at once"), ErrUploadTooLarge, ErrUploadEmpty.
Result<StoredUpload> WriteUpload(const std::string& folder, std::string_view prefix,
                                 std::string_view uploaded_name, std::istream& in, const Clock& clock);

// An open stored file; the file closes with the object.
struct OpenedUpload {
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file{nullptr, &std::fclose};
  std::string content_type;  // image/jpeg, image/png, else application/pdf
  int64_t size = 0;
};

// Opens a stored path that lies inside folder (both cleaned lexically);
// a blank path, one outside the folder, or one that cannot be opened is
// the not-found error.
Result<OpenedUpload> OpenUpload(const std::string& folder, std::string_view stored_path);

}  // namespace corv::service
