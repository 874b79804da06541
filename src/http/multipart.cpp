/*
 * Two readers of one grammar: ParseMultipartForm walks a complete body and returns a form whose
 * file contents are views into it, while FormScanner follows the body chunk by chunk and checks
 * limits only. Both take the boundary from Content-Type with ParseParams and read a part's headers
 * with ReadHeaders, then ParseParams again. A limit, or the rule for what is a plain field, has to
 * change in both, or the scanner could refuse a form the parser reads. The scanner carries its
 * position between calls in state_ and buf_, so chunks must be fed in body order.
 */
#include "http/multipart.h"

#include <utility>

#include "base/text.h"

namespace corv::http {

namespace {

Error Unreadable(std::string_view why) {
  return Error::New("the form could not be read: " + std::string(why));
}

bool IsTokenSpace(char c) { return c == ' ' || c == '\t'; }

bool IsSpecial(char c) { return std::string_view("()<>@,;:\\\"/[]?=").find(c) != std::string_view::npos; }

// A header value of the form `type; key=value; key="quoted value"`: the
// lower-cased type and the parameters with lower-cased names. false when
// a quoted value is not closed.
bool ParseParams(std::string_view v, std::string* type, std::map<std::string, std::string>* params) {
  size_t i = 0;
  size_t semi = v.find(';');
  *type = text::ToLower(text::TrimSpaceView(v.substr(0, semi)));
  if (semi == std::string_view::npos) return true;
  i = semi + 1;
  while (i < v.size()) {
    while (i < v.size() && (IsTokenSpace(v[i]) || v[i] == ';')) i++;
    if (i >= v.size()) break;
    size_t eq = v.find('=', i);
    size_t next_semi = v.find(';', i);
    // In `form-data; foo; name="a"` the first '=' lies beyond the semicolon after foo, so foo has
    // no value; without this test the key would be read as `foo; name`.
    if (eq == std::string_view::npos || (next_semi != std::string_view::npos && next_semi < eq)) {
      // A parameter without a value: skip it.
      i = next_semi == std::string_view::npos ? v.size() : next_semi + 1;
      continue;
    }
    std::string key = text::ToLower(text::TrimSpaceView(v.substr(i, eq - i)));
    i = eq + 1;
    while (i < v.size() && IsTokenSpace(v[i])) i++;
    std::string value;
    if (i < v.size() && v[i] == '"') {
      i++;
      bool closed = false;
      while (i < v.size()) {
        char c = v[i++];
        // A backslash escapes only a special character; before anything
        // else it is itself (old browsers send "C:\dir\a.png" unescaped).
        if (c == '\\' && i < v.size() && IsSpecial(v[i])) {
          value += v[i++];
        } else if (c == '"') {
          closed = true;
          break;
        } else {
          value += c;
        }
      }
      if (!closed) return false;
    } else {
      size_t end = v.find(';', i);
      value = text::TrimSpace(v.substr(i, end == std::string_view::npos ? std::string_view::npos : end - i));
      // i stays on the semicolon, which the skip at the top of the loop passes over.
      i = end == std::string_view::npos ? v.size() : end;
    }
    // The first of two equal names wins: `name=a; name=b` gives a.
    if (!key.empty() && !params->count(key)) (*params)[key] = std::move(value);
  }
  return true;
}

// The last element of a path written with either separator.
std::string ClientFileBase(std::string_view name) {
  while (name.size() > 1 && (name.back() == '/' || name.back() == '\\')) name.remove_suffix(1);
  size_t cut = name.find_last_of("/\\");
  // Trailing separators are already gone, so a longer name keeps at least one character here:
  // "a/b/" gives "b". A lone "/" is left as it is.
  if (cut != std::string_view::npos && name.size() > 1) name.remove_prefix(cut + 1);
  return std::string(name);
}

// A header the part does not have stays empty. An empty disposition is not "form-data", so such a
// part is passed over later.
struct PartHeaders {
  std::string disposition;
  std::string content_type;
};

// Takes the header lines without the blank line that ends them. A line without a colon fails the
// whole block; other headers are ignored, and of a repeated header the last one counts.
bool ReadHeaders(std::string_view block, PartHeaders* out) {
  size_t i = 0;
  while (i < block.size()) {
    size_t end = block.find("\r\n", i);
    std::string_view line = block.substr(i, end == std::string_view::npos ? std::string_view::npos : end - i);
    i = end == std::string_view::npos ? block.size() : end + 2;
    if (line.empty()) continue;
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return false;
    std::string_view name = line.substr(0, colon);
    std::string value = text::TrimSpace(line.substr(colon + 1));
    if (text::EqualFoldASCII(name, "Content-Disposition")) {
      out->disposition = std::move(value);
    } else if (text::EqualFoldASCII(name, "Content-Type")) {
      out->content_type = std::move(value);
    }
  }
  return true;
}

}  // namespace

std::string MultipartForm::Value(std::string_view field) const {
  // The map's default ordering looks up by std::string only, hence the copy of the key. An absent
  // field and an empty value give the same answer; values tells them apart.
  auto it = values.find(std::string(field));
  return it == values.end() || it->second.empty() ? std::string() : it->second.front();
}

// The pointer goes into files, so it holds only while that vector is neither changed nor
// destroyed.
const FormFile* MultipartForm::File(std::string_view field) const {
  for (const FormFile& f : files) {
    if (f.field == field) return &f;
  }
  return nullptr;
}

Result<MultipartForm> ParseMultipartForm(const Request& req) {
  if (req.body_too_large) return Unreadable("the body is too large");
  if (!req.form_unreadable.empty()) return Error::New(req.form_unreadable);
  std::string type;
  std::map<std::string, std::string> params;
  if (!ParseParams(req.headers.Get("Content-Type"), &type, &params) || type != "multipart/form-data") {
    return Unreadable("not a multipart form");
  }
  const std::string boundary = params["boundary"];
  // Indexing params adds an empty entry when there is no boundary, so absent and empty are refused
  // alike. RFC 2046 allows at most 70 characters; FormScanner::For applies the same bound.
  if (boundary.empty() || boundary.size() > 70) return Unreadable("no boundary");
  const std::string delim = "--" + boundary;
  const std::string_view body = req.Body();

  size_t pos;
  // The first delimiter may open the body with no line break before it; anywhere later it must
  // follow a CRLF, so text before it is skipped as a preamble.
  if (body.substr(0, delim.size()) == delim) {
    pos = delim.size();
  } else {
    size_t first = body.find("\r\n" + delim);
    if (first == std::string_view::npos) return Unreadable("no parts");
    pos = first + 2 + delim.size();
  }

  MultipartForm form;
  size_t parts = 0;
  size_t value_bytes = 0;
  const std::string next_delim = "\r\n" + delim;
  // Each round starts with pos just past a delimiter. pos never exceeds body.size(), which substr
  // needs in order not to throw. Only the closing "--" returns a form.
  for (;;) {
    if (body.substr(pos, 2) == "--") return form;
    while (pos < body.size() && IsTokenSpace(body[pos])) pos++;
    if (body.substr(pos, 2) != "\r\n") return Unreadable("a boundary is not followed by a new line");
    pos += 2;
    if (++parts > kMaxFormParts) return Unreadable("too many parts");

    PartHeaders headers;
    size_t content_start;
    // A part without headers starts with its blank line at once. Searching for the double CRLF
    // here would run on into the content.
    if (body.substr(pos, 2) == "\r\n") {
      content_start = pos + 2;
    } else {
      size_t end = body.find("\r\n\r\n", pos);
      if (end == std::string_view::npos || end - pos > kMaxPartHeader) return Unreadable("a part's headers");
      if (!ReadHeaders(body.substr(pos, end - pos), &headers)) return Unreadable("a part's headers");
      content_start = end + 4;
    }
    // The CRLF before a delimiter belongs to the delimiter: "abc", CRLF, "--XYZ" has the content
    // "abc".
    size_t content_end = body.find(next_delim, content_start);
    if (content_end == std::string_view::npos) return Unreadable("the body ends inside a part");
    std::string_view content = body.substr(content_start, content_end - content_start);
    pos = content_end + next_delim.size();

    std::string disposition;
    std::map<std::string, std::string> dparams;
    if (!ParseParams(headers.disposition, &disposition, &dparams)) return Unreadable("a part's headers");
    // Parts of another disposition or without a name are dropped, yet they have counted towards
    // kMaxFormParts.
    if (disposition != "form-data") continue;
    const std::string& field = dparams["name"];
    if (field.empty()) continue;
    auto filename = dparams.find("filename");
    // The presence of the parameter decides, not its value: filename="" still makes a file, with
    // an empty name.
    if (filename == dparams.end()) {
      // Both limits are checked before the copy into values. Sixteen fields of 65536 bytes make
      // exactly 1048576 and pass; one byte more is refused.
      value_bytes += content.size();
      if (content.size() > kMaxFormField) return Unreadable("a field is too long");
      if (value_bytes > kMaxFormValues) return Unreadable("the fields are too long together");
      form.values[field].emplace_back(content);
      continue;
    }
    form.files.push_back(FormFile{field, ClientFileBase(filename->second), headers.content_type, content});
  }
}

std::unique_ptr<FormScanner> FormScanner::For(const Headers& headers) {
  std::string type;
  std::map<std::string, std::string> params;
  if (!ParseParams(headers.Get("Content-Type"), &type, &params) || type != "multipart/form-data") return nullptr;
  const std::string& boundary = params["boundary"];
  if (boundary.empty() || boundary.size() > 70) return nullptr;
  // The constructor is private, so std::make_unique could not call it.
  return std::unique_ptr<FormScanner>(new FormScanner(boundary));
}

// next_delim_ is built from delim_, so delim_ must stay declared first in the class.
FormScanner::FormScanner(std::string boundary) : delim_("--" + boundary), next_delim_("\r\n" + delim_) {}

// Ends the scan for good: Feed returns failed_ from then on. Clearing buf_ leaves the views held
// in Feed dangling, so callers return at once.
Error FormScanner::Fail(std::string_view why) {
  failed_ = Unreadable(why);
  state_ = State::kDone;
  buf_.clear();
  return failed_;
}

Error FormScanner::Feed(std::string_view bytes) {
  // Done covers both ends: after Fail this repeats the error, and after the closing delimiter or a
  // malformed body failed_ is still empty, so further bytes are ignored.
  if (state_ == State::kDone) return failed_;
  buf_.append(bytes);
  size_t pos = 0;  // what is consumed of buf_
  auto rest = [&] { return std::string_view(buf_).substr(pos); };
  for (;;) {
    std::string_view r = rest();
    if (state_ == State::kStart) {
      // The body opens with the delimiter, or has a preamble before it.
      if (r.size() < delim_.size()) {
        // Too few bytes to compare whole: a buffer that still matches the delimiter's beginning
        // waits for more, any other is a preamble. Nothing is consumed, since the preamble may
        // itself start with the CRLF the next search needs.
        if (std::string_view(delim_).substr(0, r.size()) != r) state_ = State::kPreamble;
        if (state_ == State::kStart) break;
        continue;
      }
      if (r.substr(0, delim_.size()) == delim_) {
        pos += delim_.size();
        state_ = State::kAfterDelim;
      } else {
        state_ = State::kPreamble;
      }
    } else if (state_ == State::kPreamble) {
      size_t at = r.find(next_delim_);
      if (at == std::string_view::npos) {
        // A delimiter may be split between chunks, so one byte less than its length is held back.
        // With boundary XYZ it is 7 bytes long, and of 100 buffered bytes 94 are dropped and 6
        // kept.
        if (r.size() >= next_delim_.size()) pos += r.size() - (next_delim_.size() - 1);
        break;
      }
      pos += at + next_delim_.size();
      state_ = State::kAfterDelim;
    } else if (state_ == State::kAfterDelim) {
      if (r.size() < 2) break;
      if (r.substr(0, 2) == "--") {
        state_ = State::kDone;
        break;
      }
      if (IsTokenSpace(r[0])) {
        pos++;
        continue;
      }
      if (r.substr(0, 2) != "\r\n") {
        state_ = State::kDone;  // malformed: ParseMultipartForm says so
        break;
      }
      pos += 2;
      if (++parts_ > kMaxFormParts) return Fail("too many parts");
      state_ = State::kHeaders;
    } else if (state_ == State::kHeaders) {
      if (r.size() < 2) break;
      PartHeaders headers;
      if (r.substr(0, 2) == "\r\n") {
        pos += 2;
      } else {
        size_t end = r.find("\r\n\r\n");
        if (end == std::string_view::npos) {
          // Headers of exactly kMaxPartHeader bytes are allowed, and up to 3 bytes of their 4-byte
          // terminator may have arrived without a match. One byte more proves them too long.
          if (r.size() > kMaxPartHeader + 3) return Fail("a part's headers");
          break;
        }
        if (end > kMaxPartHeader || !ReadHeaders(r.substr(0, end), &headers)) return Fail("a part's headers");
        pos += end + 4;
      }
      std::string disposition;
      std::map<std::string, std::string> dparams;
      if (!ParseParams(headers.disposition, &disposition, &dparams)) return Fail("a part's headers");
      // The same rule by which ParseMultipartForm stores a plain field; files and dropped parts go
      // by uncounted.
      counted_ = disposition == "form-data" && !dparams["name"].empty() && !dparams.count("filename");
      content_ = 0;
      state_ = State::kContent;
    } else if (state_ == State::kContent) {
      size_t at = r.find(next_delim_);
      const bool ended = at != std::string_view::npos;
      // Bytes that might begin a delimiter are not counted yet, so content_ never runs ahead of
      // the real content and cannot cause a false refusal.
      size_t n = ended ? at : (r.size() >= next_delim_.size() ? r.size() - (next_delim_.size() - 1) : 0);
      content_ += n;
      pos += n;
      if (counted_) {
        if (content_ > kMaxFormField) return Fail("a field is too long");
        if (values_ + content_ > kMaxFormValues) return Fail("the fields are too long together");
      }
      if (!ended) break;
      // Added once, when the part ends; content_ is a running total, so adding it on each chunk
      // would count bytes twice.
      if (counted_) values_ += content_;
      pos += next_delim_.size();
      state_ = State::kAfterDelim;
    } else {
      break;
    }
  }
  if (state_ == State::kDone) {
    buf_.clear();
  } else {
    // Views into buf_ end here; only the undecided tail is kept for the next call.
    buf_.erase(0, pos);
  }
  return Error();
}

}  // namespace corv::http
