// JSON writing and lenient reading.
//
// Writer produces exactly the text the API promises: keys in the order they
// are written, integers without a fraction, other numbers in their shortest
// form, "<", ">", "&", U+2028 and U+2029 escaped as \u sequences, invalid
// UTF-8 replaced by U+FFFD. Whether a key is written, null or [] is the
// caller's choice; the Opt* helpers omit a key when its value is empty.
//
// Value::Parse reads one JSON value: a text with anything but white space
// after its value is an error, as is one that is not JSON (ParseFirst, for
// a text cut at a limit, reads the first value alone). Fields reads an
// object leniently: unknown keys are ignored, a missing key or null leaves
// the target as it was (its zero value for a fresh record), a value of the
// wrong type is an error. Keys match exactly first, then ignoring ASCII
// letter case.
//
// Neither type is thread-safe; each is used by one thread at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace corv::json {

// Appends s as a quoted JSON string to out.
void AppendQuoted(std::string& out, std::string_view s);
// The shortest text that reads back as d ("1e+21", "0.1", "5e-7").
std::string FormatDouble(double d);

class Writer {
 public:
  Writer& BeginObject();
  Writer& EndObject();
  Writer& BeginArray();
  Writer& EndArray();
  Writer& Key(std::string_view key);
  Writer& String(std::string_view s);
  Writer& Int(int64_t v);
  Writer& Double(double v);
  Writer& Bool(bool v);
  Writer& Null();
  // Text that is already JSON, inserted as one value.
  Writer& Raw(std::string_view json);

  // Key and value in one call.
  Writer& Field(std::string_view key, std::string_view v) { return Key(key).String(v); }
  Writer& Field(std::string_view key, const char* v) { return Key(key).String(v); }
  Writer& Field(std::string_view key, const std::string& v) { return Key(key).String(v); }
  Writer& Field(std::string_view key, int64_t v) { return Key(key).Int(v); }
  Writer& Field(std::string_view key, int v) { return Key(key).Int(v); }
  Writer& Field(std::string_view key, bool v) { return Key(key).Bool(v); }
  Writer& Field(std::string_view key, double v) { return Key(key).Double(v); }
  // Omitted when empty, zero or absent.
  Writer& OptString(std::string_view key, std::string_view v);
  Writer& OptInt(std::string_view key, int64_t v);
  Writer& OptInt(std::string_view key, const std::optional<int64_t>& v);
  Writer& OptDouble(std::string_view key, const std::optional<double>& v);
  // null when absent.
  Writer& NullableString(std::string_view key, const std::optional<std::string>& v);
  Writer& NullableInt(std::string_view key, const std::optional<int64_t>& v);
  Writer& NullableDouble(std::string_view key, const std::optional<double>& v);

  const std::string& str() const { return out_; }
  std::string Take() { return std::move(out_); }

 private:
  void BeforeValue();
  std::string out_;
  std::vector<bool> first_;  // per open container: no element written yet
  bool after_key_ = false;
};

class Value {
 public:
  enum class Type { Null, Bool, Number, String, Array, Object };

  Value() = default;
  // Reads the JSON value of text; anything but white space after it is an
  // error.
  static Result<Value> Parse(std::string_view text);
  // Reads the first JSON value of text; what follows it is not read.
  static Result<Value> ParseFirst(std::string_view text);

  Type type() const { return type_; }
  bool is_null() const { return type_ == Type::Null; }
  bool is_object() const { return type_ == Type::Object; }
  bool is_array() const { return type_ == Type::Array; }
  bool is_string() const { return type_ == Type::String; }
  bool is_number() const { return type_ == Type::Number; }
  bool is_bool() const { return type_ == Type::Bool; }

  bool boolean() const { return bool_; }
  // String contents, or a number's text as written.
  const std::string& text() const { return text_; }
  const std::vector<Value>& items() const { return items_; }
  const std::vector<std::pair<std::string, Value>>& members() const { return members_; }
  // The member under key (exact match, else ASCII case-insensitive; the last
  // of duplicates wins), or null.
  const Value* Find(std::string_view key) const;

  // A number as a whole int64 (no fraction, no exponent, in range).
  Result<int64_t> AsInt() const;
  Result<double> AsDouble() const;

  // Written back as JSON.
  std::string Dump() const;
  void WriteTo(Writer& w) const;

 private:
  friend class Parser;
  Type type_ = Type::Null;
  bool bool_ = false;
  std::string text_;
  std::vector<Value> items_;
  std::vector<std::pair<std::string, Value>> members_;
};

// Lenient reading of one object into plain fields. The first error is kept
// and later calls do nothing; err() reports it.
class Fields {
 public:
  explicit Fields(const Value& object);

  Fields& Str(std::string_view key, std::string* out);
  Fields& Int(std::string_view key, int64_t* out);
  Fields& Int(std::string_view key, int* out);
  Fields& Double(std::string_view key, double* out);
  Fields& Bool(std::string_view key, bool* out);
  // Absent or null: nullopt.
  Fields& OptStr(std::string_view key, std::optional<std::string>* out);
  Fields& OptInt(std::string_view key, std::optional<int64_t>* out);
  Fields& OptDouble(std::string_view key, std::optional<double>* out);
  Fields& OptBool(std::string_view key, std::optional<bool>* out);
  Fields& Strs(std::string_view key, std::vector<std::string>* out);
  Fields& Ints(std::string_view key, std::vector<int64_t>* out);
  // A nested object (absent or null: fn is not called).
  Fields& Object(std::string_view key, const std::function<void(Fields&)>& fn);
  // An array of objects; fn is called for each element.
  Fields& Objects(std::string_view key, const std::function<void(Fields&)>& fn);
  // The raw value under key, or nullptr when absent or null.
  const Value* Raw(std::string_view key) const;

  const Error& err() const { return err_; }
  void Fail(Error e) {
    if (!err_) err_ = std::move(e);
  }

 private:
  const Value* Get(std::string_view key, Value::Type want);
  const Value& obj_;
  Error err_;
};

// Parses text and reads its object with fn. A body that is not JSON, that
// has anything but white space after its value, whose value is not an
// object (null counts as an empty object), or whose fields have the wrong
// types, is an error.
Error DecodeObject(std::string_view text, const std::function<void(Fields&)>& fn);
// DecodeObject of the first value of text; what follows it is not read.
Error DecodeFirstObject(std::string_view text, const std::function<void(Fields&)>& fn);

// The error every decode failure wraps, so callers can tell an unreadable
// body from other failures.
extern const Error ErrBadJSON;

}  // namespace corv::json
