// Reading a multipart/form-data request body (RFC 7578): plain fields and
// uploaded files.
//
// The whole body has arrived (in memory, or mapped from the file a large
// body is kept in; the route's body limit bounds it); the parsed form
// refers into it, so it lives no longer than the request.
// A part with a file name is a file, any other part a plain field. A file's
// name is kept as its last path element ("C:\Users\a\logo.png" gives
// "logo.png"). At most kMaxFormParts parts and kMaxPartHeader bytes of
// headers per part are read, a plain field is at most kMaxFormField bytes
// and the plain fields together at most kMaxFormValues (they are copied);
// more is an unreadable form. Files are not copied and have no limit here.
//
// Stateless; safe from any thread.
#pragma once

#include <istream>
#include <map>
#include <memory>
#include <streambuf>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "http/message.h"

namespace corv::http {

inline constexpr size_t kMaxFormParts = 1000;
inline constexpr size_t kMaxPartHeader = 16 << 10;
inline constexpr size_t kMaxFormField = 64 << 10;
inline constexpr size_t kMaxFormValues = 1 << 20;

struct FormFile {
  std::string field;     // the form field's name
  std::string filename;  // as uploaded, without folders
  std::string content_type;
  std::string_view content;  // into the request body
};

// An uploaded file's content read as a stream in place, without a copy;
// it lives no longer than the request.
class FileContentStream : public std::istream {
 public:
  explicit FileContentStream(const FormFile& file) : std::istream(nullptr), buf_(file.content) {
    rdbuf(&buf_);
  }

 private:
  class ViewBuf : public std::streambuf {
   public:
    explicit ViewBuf(std::string_view s) {
      char* p = const_cast<char*>(s.data());
      setg(p, p, p + s.size());
    }
  };
  ViewBuf buf_;
};

struct MultipartForm {
  std::map<std::string, std::vector<std::string>> values;
  std::vector<FormFile> files;

  // The first value of a plain field, or empty.
  std::string Value(std::string_view field) const;
  // The first file of a field, or null.
  const FormFile* File(std::string_view field) const;
};

// Not multipart/form-data, no boundary, or a malformed body: an error
// ("the form could not be read: <why>"). A request whose form the edge
// already found unreadable (Request::form_unreadable) gives that error.
Result<MultipartForm> ParseMultipartForm(const Request& req);

// Checks a multipart/form-data body while it arrives, against the same
// limits as ParseMultipartForm: a plain field past kMaxFormField, the plain
// fields together past kMaxFormValues, more than kMaxFormParts parts or a
// part's headers past kMaxPartHeader. It never finds a form unreadable that
// ParseMultipartForm would read, and keeps only a part's headers and a
// boundary's length of the body. What it cannot follow (a malformed body)
// it stops checking, and leaves to ParseMultipartForm.
//
// Used by one connection at a time.
class FormScanner {
 public:
  // A scanner for the request's body; null when it is not a multipart form.
  static std::unique_ptr<FormScanner> For(const Headers& headers);

  // The next bytes of the body: an error ("the form could not be read:
  // <why>") once a limit is passed; every later call gives it again.
  Error Feed(std::string_view bytes);

 private:
  explicit FormScanner(std::string boundary);
  Error Fail(std::string_view why);

  enum class State { kStart, kPreamble, kAfterDelim, kHeaders, kContent, kDone };
  State state_ = State::kStart;
  std::string delim_;       // "--" boundary
  std::string next_delim_;  // CRLF "--" boundary
  std::string buf_;         // bytes not yet decided
  size_t parts_ = 0;
  bool counted_ = false;  // the part in progress is a plain field
  uint64_t content_ = 0;  // its bytes so far
  uint64_t values_ = 0;   // the plain fields' bytes before it
  Error failed_;
};

}  // namespace corv::http
