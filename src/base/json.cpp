/*
 * Writes JSON piece by piece through Writer, and reads it with a recursive-descent Parser into a
 * tree of Values, from which Fields fills the caller's variables. Reading runs from DecodeObject
 * or DecodeFirstObject through the parser to a callback that asks for fields by name. Numbers stay
 * as their source text until AsInt or AsDouble reads them, so they can be written back digit for
 * digit. Writer leaves correct nesting to its caller: each Begin needs its End, and each Key
 * exactly one value.
 */
#include "base/json.h"

#include <charconv>
#include <cmath>
#include <cstring>

#include "base/text.h"

namespace corv::json {

// Parser and Fields failures wrap this, so Is(ErrBadJSON) finds them. AsInt and AsDouble return
// plain errors, which Fields puts under this one.
const Error ErrBadJSON = Error::Sentinel(ErrorKind::kInvalid, "the JSON could not be read");

namespace {

const char kHex[] = "0123456789abcdef";

void AppendU(std::string& out, uint32_t cp) {
  out += "\\u";
  out += kHex[(cp >> 12) & 0xF];
  out += kHex[(cp >> 8) & 0xF];
  out += kHex[(cp >> 4) & 0xF];
  out += kHex[cp & 0xF];
}

}  // namespace

void AppendQuoted(std::string& out, std::string_view s) {
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        // Escaped so that the JSON can sit inside an HTML page without a "</script>" in a string
        // ending the script.
        case '<': case '>': case '&': AppendU(out, c); break;
        default:
          if (c < 0x20) AppendU(out, c); else out += static_cast<char>(c);
      }
      ++i;
      continue;
    }
    size_t len = 0;
    uint32_t cp = text::DecodeRune(s, i, &len);
    // Only one byte is passed over, so valid text right after a bad byte is still kept.
    if (cp == text::kBadRune) {
      out += "\\ufffd";
      i += 1;
      continue;
    }
    // Legal in JSON, but older JavaScript takes these two as line ends inside a string literal.
    if (cp == 0x2028 || cp == 0x2029) {
      AppendU(out, cp);
    } else {
      out.append(s.substr(i, len));
    }
    i += len;
  }
  out += '"';
}

// Gives the shortest digits that read back as the same double, plain from 1e-6 up to 1e21 and
// scientific outside. NaN and infinity have no JSON form and become null.
std::string FormatDouble(double d) {
  if (std::isnan(d) || std::isinf(d)) return "null";
  // Enough because the plain form is kept to that range; 1e300 written plainly would need 301
  // digits.
  char buf[64];
  double a = std::fabs(d);
  std::to_chars_result r;
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  } else {
    r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  }
  std::string s(buf, r.ptr);
  // "1e-07" is written "1e-7".
  auto e = s.find('e');
  // to_chars puts a sign after the 'e', so e + 2 is the first exponent digit. "1e+21" has no
  // leading zero there and is left alone.
  if (e != std::string::npos && e + 2 < s.size() && s[e + 2] == '0') {
    size_t k = e + 2;
    while (k + 1 < s.size() && s[k] == '0') s.erase(k, 1);
  }
  return s;
}

// Writes the comma owed before a key or value. first_ holds one flag per open container, true
// until its first item. In {"a":1,"b":2} key a clears the flag, 1 only clears after_key_, and key
// b gets the comma. At the top level first_ is empty and nothing is written.
void Writer::BeforeValue() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!first_.empty()) {
    if (!first_.back()) out_ += ',';
    first_.back() = false;
  }
}

Writer& Writer::BeginObject() {
  // Must come before the push: the comma belongs to the enclosing container, whose flag is still
  // on top.
  BeforeValue();
  out_ += '{';
  first_.push_back(true);
  return *this;
}
// Pops the flag its BeginObject pushed, so the enclosing container's flag is in force again.
Writer& Writer::EndObject() {
  out_ += '}';
  first_.pop_back();
  return *this;
}
Writer& Writer::BeginArray() {
  BeforeValue();
  out_ += '[';
  first_.push_back(true);
  return *this;
}
Writer& Writer::EndArray() {
  out_ += ']';
  first_.pop_back();
  return *this;
}
// The key takes the comma as the object's next item; after_key_ then keeps its value from taking
// another.
Writer& Writer::Key(std::string_view key) {
  BeforeValue();
  AppendQuoted(out_, key);
  out_ += ':';
  after_key_ = true;
  return *this;
}
Writer& Writer::String(std::string_view s) {
  BeforeValue();
  AppendQuoted(out_, s);
  return *this;
}
Writer& Writer::Int(int64_t v) {
  BeforeValue();
  out_ += std::to_string(v);
  return *this;
}
Writer& Writer::Double(double v) {
  BeforeValue();
  out_ += FormatDouble(v);
  return *this;
}
Writer& Writer::Bool(bool v) {
  BeforeValue();
  out_ += v ? "true" : "false";
  return *this;
}
Writer& Writer::Null() {
  BeforeValue();
  out_ += "null";
  return *this;
}
// j must already be one complete JSON value, since it is neither checked nor escaped.
Writer& Writer::Raw(std::string_view j) {
  BeforeValue();
  out_ += j;
  return *this;
}
// An empty v leaves out the key as well, so a reader cannot tell empty from missing.
Writer& Writer::OptString(std::string_view key, std::string_view v) {
  if (!v.empty()) Field(key, v);
  return *this;
}
// Here 0 counts as absent; the optional overload does write a 0 that is set.
Writer& Writer::OptInt(std::string_view key, int64_t v) {
  if (v != 0) Key(key).Int(v);
  return *this;
}
Writer& Writer::OptInt(std::string_view key, const std::optional<int64_t>& v) {
  if (v) Key(key).Int(*v);
  return *this;
}
Writer& Writer::OptDouble(std::string_view key, const std::optional<double>& v) {
  if (v) Key(key).Double(*v);
  return *this;
}
// The key is written either way, so an unset value shows as null instead of vanishing.
Writer& Writer::NullableString(std::string_view key, const std::optional<std::string>& v) {
  Key(key);
  return v ? String(*v) : Null();
}
Writer& Writer::NullableInt(std::string_view key, const std::optional<int64_t>& v) {
  Key(key);
  return v ? Int(*v) : Null();
}

Writer& Writer::NullableDouble(std::string_view key, const std::optional<double>& v) {
  Key(key);
  return v ? Double(*v) : Null();
}

// ---- reading ----

class Parser {
 public:
  explicit Parser(std::string_view s) : s_(s) {}

  // Picks the reader by the first byte and leaves i_ just past the value. v must be fresh, because
  // arrays and objects append to what it holds.
  Error ParseValue(Value& v, int depth) {
    // Each level of nesting is a level of recursion, so this bounds the stack used by a long run
    // of '['. A number inside 512 arrays sits at depth 512 and is still read; one more array is
    // refused.
    if (depth > 512) return Fail("nesting too deep");
    SkipSpace();
    if (i_ >= s_.size()) return Fail("unexpected end of input");
    char c = s_[i_];
    switch (c) {
      case '{': return ParseObject(v, depth);
      case '[': return ParseArray(v, depth);
      case '"':
        v.type_ = Value::Type::String;
        return ParseString(v.text_);
      case 't': return Literal("true", v, Value::Type::Bool, true);
      case 'f': return Literal("false", v, Value::Type::Bool, false);
      case 'n': return Literal("null", v, Value::Type::Null, false);
      default:
        if (c == '-' || (c >= '0' && c <= '9')) return ParseNumber(v);
        return Fail("invalid character");
    }
  }

  // After the value only white space may follow.
  Error End() {
    SkipSpace();
    return i_ < s_.size() ? Fail("text after the value") : Error();
  }

 private:
  // For the unclosed text "abcd the message is "unterminated string at offset 5: the JSON could
  // not be read".
  Error Fail(const char* what) {
    return Error::Wrap(ErrBadJSON, std::string(what) + " at offset " + std::to_string(i_));
  }
  void SkipSpace() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
  }
  Error Literal(std::string_view word, Value& v, Value::Type t, bool b) {
    // substr stops at the end of the text, so a cut-off "tru" just compares unequal.
    if (s_.substr(i_, word.size()) != word) return Fail("invalid literal");
    i_ += word.size();
    v.type_ = t;
    v.bool_ = b;
    return Error();
  }
  // Checks the grammar and keeps the characters; whether the number fits a type is judged later.
  // "01" ends after the 0, and Parse then refuses the 1 as text after the value.
  Error ParseNumber(Value& v) {
    size_t start = i_;
    if (s_[i_] == '-') ++i_;
    if (i_ >= s_.size()) return Fail("invalid number");
    if (s_[i_] == '0') {
      ++i_;
    } else if (s_[i_] >= '1' && s_[i_] <= '9') {
      while (i_ < s_.size() && std::isdigit(static_cast<unsigned char>(s_[i_]))) ++i_;
    } else {
      return Fail("invalid number");
    }
    if (i_ < s_.size() && s_[i_] == '.') {
      ++i_;
      // Marks where the digits must start: if i_ has not moved past it there were none, so "1."
      // fails.
      size_t d = i_;
      while (i_ < s_.size() && std::isdigit(static_cast<unsigned char>(s_[i_]))) ++i_;
      if (d == i_) return Fail("invalid number");
    }
    if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      ++i_;
      if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
      size_t d = i_;
      while (i_ < s_.size() && std::isdigit(static_cast<unsigned char>(s_[i_]))) ++i_;
      if (d == i_) return Fail("invalid number");
    }
    v.type_ = Value::Type::Number;
    v.text_ = std::string(s_.substr(start, i_ - start));
    return Error();
  }
  static int HexVal(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }
  // Moves i_ only when all four digits are good.
  bool Hex4(uint32_t* out) {
    if (i_ + 4 > s_.size()) return false;
    uint32_t v = 0;
    for (int k = 0; k < 4; ++k) {
      int h = HexVal(s_[i_ + k]);
      if (h < 0) return false;
      v = v * 16 + static_cast<uint32_t>(h);
    }
    i_ += 4;
    *out = v;
    return true;
  }
  // Starts with i_ on the opening quote and ends past the closing one. Bytes that cannot be
  // decoded are replaced, while raw control characters and unknown escapes are errors.
  Error ParseString(std::string& out) {
    ++i_;  // opening quote
    out.clear();
    while (true) {
      if (i_ >= s_.size()) return Fail("unterminated string");
      unsigned char c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') {
        ++i_;
        return Error();
      }
      if (c < 0x20) return Fail("control character in string");
      if (c == '\\') {
        ++i_;
        if (i_ >= s_.size()) return Fail("unterminated string");
        char e = s_[i_++];
        switch (e) {
          case '"': out += '"'; break;
          case '\\': out += '\\'; break;
          case '/': out += '/'; break;
          case 'b': out += '\b'; break;
          case 'f': out += '\f'; break;
          case 'n': out += '\n'; break;
          case 'r': out += '\r'; break;
          case 't': out += '\t'; break;
          case 'u': {
            uint32_t cp;
            if (!Hex4(&cp)) return Fail("invalid escape");
            if (cp >= 0xD800 && cp < 0xDC00) {
              uint32_t lo;
              size_t save = i_;
              if (i_ + 1 < s_.size() && s_[i_] == '\\' && s_[i_ + 1] == 'u') {
                i_ += 2;
                if (Hex4(&lo) && lo >= 0xDC00 && lo < 0xE000) {
                  cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
                } else {
                  i_ = save;
                  cp = 0xFFFD;
                }
              } else {
                cp = 0xFFFD;
              }
            } else if (cp >= 0xDC00 && cp < 0xE000) {
              // A low half with no high half before it stands for no character.
              cp = 0xFFFD;
            }
            text::AppendRune(out, cp);
            break;
          }
          default: return Fail("invalid escape");
        }
        continue;
      }
      if (c < 0x80) {
        out += static_cast<char>(c);
        ++i_;
        continue;
      }
      size_t len = 0;
      uint32_t cp = text::DecodeRune(s_, i_, &len);
      if (cp == text::kBadRune) {
        text::AppendRune(out, 0xFFFD);
        ++i_;
      } else {
        out.append(s_.substr(i_, len));
        i_ += len;
      }
    }
  }
  // The empty array is settled first, because from then on an item is required: in "[1,]"
  // ParseValue meets the ']' and fails.
  Error ParseArray(Value& v, int depth) {
    ++i_;
    v.type_ = Value::Type::Array;
    SkipSpace();
    if (i_ < s_.size() && s_[i_] == ']') {
      ++i_;
      return Error();
    }
    while (true) {
      Value item;
      CORV_RETURN_IF_ERROR(ParseValue(item, depth + 1));
      v.items_.push_back(std::move(item));
      SkipSpace();
      if (i_ >= s_.size()) return Fail("unexpected end of input");
      if (s_[i_] == ',') {
        ++i_;
        continue;
      }
      if (s_[i_] == ']') {
        ++i_;
        return Error();
      }
      return Fail("expected , or ]");
    }
  }
  // Keeps members in source order, duplicates included, and leaves it to Find to choose between
  // them. A key must follow each comma, so "{"a":1,}" fails.
  Error ParseObject(Value& v, int depth) {
    ++i_;
    v.type_ = Value::Type::Object;
    SkipSpace();
    if (i_ < s_.size() && s_[i_] == '}') {
      ++i_;
      return Error();
    }
    while (true) {
      SkipSpace();
      if (i_ >= s_.size() || s_[i_] != '"') return Fail("expected a key");
      std::string key;
      CORV_RETURN_IF_ERROR(ParseString(key));
      SkipSpace();
      if (i_ >= s_.size() || s_[i_] != ':') return Fail("expected :");
      ++i_;
      Value item;
      CORV_RETURN_IF_ERROR(ParseValue(item, depth + 1));
      v.members_.emplace_back(std::move(key), std::move(item));
      SkipSpace();
      if (i_ >= s_.size()) return Fail("unexpected end of input");
      if (s_[i_] == ',') {
        ++i_;
        continue;
      }
      if (s_[i_] == '}') {
        ++i_;
        return Error();
      }
      return Fail("expected , or }");
    }
  }

  // A view, so the text must outlive the parser; the Values copy what they keep and do not depend
  // on it.
  std::string_view s_;
  // Offset of the next unread byte.
  size_t i_ = 0;
};

Result<Value> Value::Parse(std::string_view text) {
  Parser p(text);
  Value v;
  Error err = p.ParseValue(v, 0);
  if (!err) err = p.End();
  if (err) return err;
  return v;
}

// Ignores whatever follows the first value: "{} x" succeeds here and fails in Parse.
Result<Value> Value::ParseFirst(std::string_view text) {
  Parser p(text);
  Value v;
  if (Error err = p.ParseValue(v, 0)) return err;
  return v;
}

// An exact match beats one that differs in case, and searching from the back lets the last
// duplicate win. With {"a":1,"a":2,"A":3}, "a" finds 2. The pointer leads into this value's own
// members, so it must not outlive them.
const Value* Value::Find(std::string_view key) const {
  if (type_ != Type::Object) return nullptr;
  for (auto it = members_.rbegin(); it != members_.rend(); ++it) {
    if (it->first == key) return &it->second;
  }
  for (auto it = members_.rbegin(); it != members_.rend(); ++it) {
    if (text::EqualFoldASCII(it->first, key)) return &it->second;
  }
  return nullptr;
}

Result<int64_t> Value::AsInt() const {
  if (type_ != Type::Number) return Error::New("not a number");
  int64_t v = 0;
  auto r = std::from_chars(text_.data(), text_.data() + text_.size(), v);
  // The second test demands that the whole text was used, so 1.5 and 1e3 are refused; a number
  // beyond 64 bits fails the first.
  if (r.ec != std::errc() || r.ptr != text_.data() + text_.size()) {
    return Error::New("cannot read number " + text_ + " as a whole number");
  }
  return v;
}

Result<double> Value::AsDouble() const {
  if (type_ != Type::Number) return Error::New("not a number");
  double v = 0;
  auto r = std::from_chars(text_.data(), text_.data() + text_.size(), v);
  // A number too large for a double, such as 1e999, is an error and does not become infinity.
  if (r.ec != std::errc() || r.ptr != text_.data() + text_.size()) {
    return Error::New("cannot read number " + text_);
  }
  return v;
}

// Members go out in stored order with duplicates kept. Strings are escaped afresh, so an input
// "\/" comes back as "/".
void Value::WriteTo(Writer& w) const {
  switch (type_) {
    case Type::Null: w.Null(); break;
    case Type::Bool: w.Bool(bool_); break;
    case Type::Number: w.Raw(text_); break;
    case Type::String: w.String(text_); break;
    case Type::Array:
      w.BeginArray();
      for (const auto& i : items_) i.WriteTo(w);
      w.EndArray();
      break;
    case Type::Object:
      w.BeginObject();
      for (const auto& [k, m] : members_) {
        w.Key(k);
        m.WriteTo(w);
      }
      w.EndObject();
      break;
  }
}

std::string Value::Dump() const {
  Writer w;
  WriteTo(w);
  return w.Take();
}

// ---- Fields ----

namespace {
const char* TypeName(Value::Type t) {
  switch (t) {
    case Value::Type::Null: return "null";
    case Value::Type::Bool: return "bool";
    case Value::Type::Number: return "number";
    case Value::Type::String: return "string";
    case Value::Type::Array: return "array";
    case Value::Type::Object: return "object";
  }
  return "value";
}
}  // namespace

Fields::Fields(const Value& object) : obj_(object) {}

// Treats null as a missing key, so for both the caller's variable keeps its default. Unlike Get,
// it does not look at err_.
const Value* Fields::Raw(std::string_view key) const {
  const Value* v = obj_.Find(key);
  if (!v || v->is_null()) return nullptr;
  return v;
}

// The gate for the typed readers. Once an error is set it gives nothing, so the rest of a chain of
// calls does no work and the first error stands. Null means absent, null or failed.
const Value* Fields::Get(std::string_view key, Value::Type want) {
  if (err_) return nullptr;
  const Value* v = Raw(key);
  if (!v) return nullptr;
  if (v->type() != want) {
    Fail(Error::Wrap(ErrBadJSON, "cannot read " + std::string(TypeName(v->type())) + " into field " +
                                     std::string(key) + " of type " + TypeName(want)));
    return nullptr;
  }
  return v;
}

Fields& Fields::Str(std::string_view key, std::string* out) {
  if (const Value* v = Get(key, Value::Type::String)) *out = v->text();
  return *this;
}

Fields& Fields::Int(std::string_view key, int64_t* out) {
  if (const Value* v = Get(key, Value::Type::Number)) {
    auto r = v->AsInt();
    if (!r.ok()) Fail(Error::Wrap(ErrBadJSON, "field " + std::string(key) + ": " + r.error().message()));
    else *out = *r;
  }
  return *this;
}

// Reads through the 64-bit overload, then narrows: 3000000000 passes there and is out of range
// here.
Fields& Fields::Int(std::string_view key, int* out) {
  int64_t v = 0;
  // Without this an absent field, which leaves v at 0, would overwrite the caller's default.
  bool had = Raw(key) != nullptr;
  Int(key, &v);
  if (!err_ && had) {
    if (v < INT32_MIN || v > INT32_MAX) {
      Fail(Error::Wrap(ErrBadJSON, "field " + std::string(key) + " is out of range"));
    } else {
      *out = static_cast<int>(v);
    }
  }
  return *this;
}

Fields& Fields::Double(std::string_view key, double* out) {
  if (const Value* v = Get(key, Value::Type::Number)) {
    auto r = v->AsDouble();
    if (!r.ok()) Fail(Error::Wrap(ErrBadJSON, "field " + std::string(key) + ": " + r.error().message()));
    else *out = *r;
  }
  return *this;
}

Fields& Fields::Bool(std::string_view key, bool* out) {
  if (const Value* v = Get(key, Value::Type::Bool)) *out = v->boolean();
  return *this;
}

Fields& Fields::OptStr(std::string_view key, std::optional<std::string>* out) {
  if (const Value* v = Get(key, Value::Type::String)) *out = v->text();
  return *this;
}

Fields& Fields::OptInt(std::string_view key, std::optional<int64_t>* out) {
  // Returns before Int, so an absent field leaves the optional as it was instead of setting it to
  // 0.
  if (!Raw(key)) return *this;
  int64_t v = 0;
  Int(key, &v);
  // After a failure v is still 0 and must not pass for a value that was read.
  if (!err_) *out = v;
  return *this;
}

Fields& Fields::OptDouble(std::string_view key, std::optional<double>* out) {
  if (!Raw(key)) return *this;
  double v = 0;
  Double(key, &v);
  if (!err_) *out = v;
  return *this;
}

Fields& Fields::OptBool(std::string_view key, std::optional<bool>* out) {
  if (const Value* v = Get(key, Value::Type::Bool)) *out = v->boolean();
  return *this;
}

// Replaces the old contents when the field is present, and reads a null item as empty text. On a
// bad item the ones before it stay in out, so check the error before using it.
Fields& Fields::Strs(std::string_view key, std::vector<std::string>* out) {
  if (const Value* v = Get(key, Value::Type::Array)) {
    out->clear();
    for (const auto& i : v->items()) {
      if (i.is_null()) {
        out->emplace_back();
      } else if (!i.is_string()) {
        Fail(Error::Wrap(ErrBadJSON, "field " + std::string(key) + " holds a non-text item"));
        return *this;
      } else {
        out->push_back(i.text());
      }
    }
  }
  return *this;
}

Fields& Fields::Ints(std::string_view key, std::vector<int64_t>* out) {
  if (const Value* v = Get(key, Value::Type::Array)) {
    out->clear();
    for (const auto& i : v->items()) {
      if (i.is_null()) {
        // Keeps positions in step: [1,null,3] gives 1, 0, 3.
        out->push_back(0);
        continue;
      }
      // AsInt also refuses items that are not numbers, so no type test is needed first.
      auto r = i.AsInt();
      if (!r.ok()) {
        Fail(Error::Wrap(ErrBadJSON, "field " + std::string(key) + ": " + r.error().message()));
        return *this;
      }
      out->push_back(*r);
    }
  }
  return *this;
}

// fn is not called when the field is absent or null.
Fields& Fields::Object(std::string_view key, const std::function<void(Fields&)>& fn) {
  if (const Value* v = Get(key, Value::Type::Object)) {
    Fields inner(*v);
    fn(inner);
    // The inner reader has its own error, which would be lost if it were not passed up.
    if (inner.err()) Fail(inner.err());
  }
  return *this;
}

// Calls fn once per item in order and stops at the first failure; what fn stored for earlier items
// stays.
Fields& Fields::Objects(std::string_view key, const std::function<void(Fields&)>& fn) {
  if (const Value* v = Get(key, Value::Type::Array)) {
    // Stands in for null items, so fn still runs for them and finds no fields. It is built once
    // and outlives the readers made on it.
    static const Value empty_object = *Value::Parse("{}");
    for (const auto& item : v->items()) {
      if (!item.is_object() && !item.is_null()) {
        Fail(Error::Wrap(ErrBadJSON, "field " + std::string(key) + " holds a non-object item"));
        return *this;
      }
      Fields inner(item.is_null() ? empty_object : item);
      fn(inner);
      if (inner.err()) {
        Fail(inner.err());
        return *this;
      }
    }
  }
  return *this;
}

namespace {

// A top-level null is read as an empty object, so fn runs and the caller's defaults stay. Fields
// that fn stored before an error are not undone.
Error ReadObject(const Result<Value>& v, const std::function<void(Fields&)>& fn) {
  if (!v.ok()) return v.error();
  if (v->is_null()) {
    static const Value empty_object = *Value::Parse("{}");
    Fields f(empty_object);
    fn(f);
    return f.err();
  }
  if (!v->is_object()) {
    return Error::Wrap(ErrBadJSON, "expected an object, found " + std::string(TypeName(v->type())));
  }
  Fields f(*v);
  fn(f);
  return f.err();
}

}  // namespace

// The whole text is parsed before fn runs, so malformed JSON changes none of the caller's
// variables.
Error DecodeObject(std::string_view text, const std::function<void(Fields&)>& fn) {
  return ReadObject(Value::Parse(text), fn);
}

// As DecodeObject, but text after the first value is not looked at.
Error DecodeFirstObject(std::string_view text, const std::function<void(Fields&)>& fn) {
  return ReadObject(Value::ParseFirst(text), fn);
}

}  // namespace corv::json
