// How handlers read requests and write replies, so the whole API speaks one
// form: JSON with a fixed content type, errors as {"error": "<sentence>"},
// a 1 MiB body limit, numeric path values and inline PDFs.
//
// Stateless; safe from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "http/message.h"

namespace corv::http {

// Content-Type "application/json; charset=utf-8" (replacing any earlier
// value), the status, and json followed by one newline. json is text made
// by json::Writer, which already escapes <, >, &, U+2028 and U+2029.
void WriteJSON(Response& res, int status, std::string_view json);
// The same with the value written by fill.
void WriteJSON(Response& res, int status, const std::function<void(json::Writer&)>& fill);
// A record with a WriteJSON(json::Writer&) member.
template <class T>
void WriteRecord(Response& res, int status, const T& record) {
  WriteJSON(res, status, [&](json::Writer& w) { record.WriteJSON(w); });
}
// The member key holding the records as an array ([] when empty), each
// written by its WriteJSON(json::Writer&) member.
template <class List>
void WriteRecords(json::Writer& w, std::string_view key, const List& records) {
  w.Key(key).BeginArray();
  for (const auto& r : records) r.WriteJSON(w);
  w.EndArray();
}
// 200 {key: [records...]}.
template <class List>
void WriteRecordList(Response& res, std::string_view key, const List& records) {
  WriteJSON(res, 200, [&](json::Writer& w) {
    w.BeginObject();
    WriteRecords(w, key, records);
    w.EndObject();
  });
}
// {"error": text}.
void WriteError(Response& res, int status, std::string_view text);
// 200 {"ok": true}.
void WriteOK(Response& res);

// The request body was longer than its route allows.
extern const Error ErrBodyTooLarge;

// Reads the body's first JSON value as an object into fields (unknown keys
// ignored, what follows the value not read). Fails on a body over the limit
// (ErrBodyTooLarge) or one that is not a JSON object (json::ErrBadJSON).
// The handler answers a failure with 400 and a sentence of its own.
Error DecodeBody(const Request& req, const std::function<void(json::Fields&)>& fn);

// The named path value as a signed 64-bit decimal (optional sign, digits
// only). The handler answers a failure with 400 and a sentence naming the
// thing ("That visit could not be identified.").
Result<int64_t> PathID(const Request& req, std::string_view name);
// The same reading of any text: nothing when it is not such a number.
std::optional<int64_t> ParseInt64(std::string_view s);

// The Content-Disposition of a document shown in place. A name of letters,
// digits, '.', '-' and '_' only is sent as it is (inline; filename="a.pdf");
// any other name is sent with those other bytes as '_' in filename and in
// full, percent-encoded UTF-8, in filename* (RFC 5987), so no name can
// break out of the header's quoting.
std::string InlineDisposition(std::string_view filename);
// 200 application/pdf, shown in place (InlineDisposition), never kept by the
// browser (no-store).
void WritePDF(Response& res, std::string_view filename, std::string bytes);
// 200 text/csv (UTF-8), downloaded as filename, which the caller builds from
// known parts only (no quoting is applied). Called once the file is whole,
// so a failed export never answers 200 with part of a file.
void WriteCSV(Response& res, std::string_view filename, std::string body);

}  // namespace corv::http
