/*
 * Checks the JSON writer's exact output and the reader's tolerance. Writing is compared as text,
 * so escaping, number format and key order all count. Reading goes through DecodeObject, which
 * fills caller variables by field name, and through Value, which parses a whole document and can
 * dump it again.
 */
#include "base/json.h"

#include <gtest/gtest.h>

namespace corv::json {
namespace {

TEST(JsonWriter, EscapingAndNumbers) {
  // The characters <, > and & are escaped as well as quotes and controls, and so are U+2028 and
  // U+2029. An invalid byte becomes U+FFFD, while valid multi-byte text passes through.
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain", "\"plain\""},
      {"<a href=\"x\">&</a>", "\"\\u003ca href=\\\"x\\\"\\u003e\\u0026\\u003c/a\\u003e\""},
      {"line\nbreak\ttab\x01", "\"line\\nbreak\\ttab\\u0001\""},
      {"\xE2\x80\xA8\xE2\x80\xA9", "\"\\u2028\\u2029\""},
      {"bad\xFFutf8", "\"bad\\ufffdutf8\""},
      {"\xE2\x82\xB9 100", "\"\xE2\x82\xB9 100\""},
  };
  for (const auto& c : cases) {
    std::string out;
    AppendQuoted(out, c.in);
    EXPECT_EQ(out, c.want) << c.in;
  }
  // An exponent appears for 1e21 and 5e-7, but 0.000001 is still written out.
  EXPECT_EQ(FormatDouble(1.5), "1.5");
  EXPECT_EQ(FormatDouble(100), "100");
  EXPECT_EQ(FormatDouble(0.1), "0.1");
  EXPECT_EQ(FormatDouble(1e21), "1e+21");
  EXPECT_EQ(FormatDouble(5e-7), "5e-7");
  EXPECT_EQ(FormatDouble(-0.000001), "-0.000001");

  Writer w;
  // An empty OptString drops its key altogether, whereas an absent NullableInt keeps the key and
  // writes null.
  w.BeginObject().Field("id", int64_t{7}).OptString("skip", "").Key("items").BeginArray();
  w.Int(1).Null().Bool(true).EndArray().NullableInt("n", std::nullopt).EndObject();
  EXPECT_EQ(w.str(), R"({"id":7,"items":[1,null,true],"n":null})");
}

TEST(JsonReader, LenientFields) {
  std::string name = "keep";
  int64_t qty = 0;
  bool flag = false;
  std::optional<int64_t> opt;
  std::vector<std::string> tags;
  // Unknown keys, a null for a bool and white space after the object are all accepted; null leaves
  // flag as it was.
  Error err = DecodeObject(R"({"Name":"Asha","qty":3,"flag":null,"extra":{"x":1},"tags":["a","b"]}  
)",
                           [&](Fields& f) {
                             f.Str("name", &name).Int("qty", &qty).Bool("flag", &flag).OptInt("opt", &opt);
                             f.Strs("tags", &tags);
                           });
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(name, "Asha");  // case-insensitive match
  EXPECT_EQ(qty, 3);
  EXPECT_FALSE(flag);
  EXPECT_FALSE(opt.has_value());
  EXPECT_EQ(tags, (std::vector<std::string>{"a", "b"}));

  // Wrong types, a fraction or an overflow for an integer, a non-object, cut-off input and
  // trailing text must all give the same ErrBadJSON.
  struct Bad {
    const char* body;
  } bad[] = {{R"({"qty":"3"})"},
             {R"({"qty":1.5})"},
             {R"({"qty":99999999999999999999})"},
             {R"([1,2])"},
             {R"({"qty":)"},
             {"not json"},
             {R"({"qty":1}garbage)"},
             {R"({"qty":1} {"qty":2})"},
             {R"({"qty":1}})"},
             {"null x"}};
  for (const auto& b : bad) {
    Error e = DecodeObject(b.body, [&](Fields& f) { f.Int("qty", &qty); });
    EXPECT_TRUE(e.Is(ErrBadJSON)) << b.body;
  }
  // A bare null counts as an object without fields, so it is no error.
  EXPECT_FALSE(DecodeObject("null", [&](Fields& f) { f.Int("qty", &qty); }));
}

TEST(JsonReader, StringsRoundTrip) {
  auto v = Value::Parse(R"(["\u00e9\ud83d\ude00\n", "\ud800x"])");
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(v->items()[0].text(), "\xC3\xA9\xF0\x9F\x98\x80\n");
  EXPECT_EQ(v->items()[1].text(), "\xEF\xBF\xBDx");  // lone surrogate replaced
  EXPECT_EQ(Value::Parse(R"({"a":[1,2.5,"x"],"b":{}})")->Dump(), R"({"a":[1,2.5,"x"],"b":{}})");
}

}  // namespace
}  // namespace corv::json
