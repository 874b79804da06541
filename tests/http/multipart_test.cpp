/*
 * Holds two readers of multipart forms to the same answers: ParseMultipartForm, which takes a
 * finished request, and FormScanner, which is fed the body as it arrives. The size test runs a
 * body through both, cut in pieces of several lengths, then hands the scanner's words to the
 * parser through form_unreadable and expects them back. The last test covers the other side: a
 * body the parser refuses for its shape must still pass the scanner.
 */
#include "http/multipart.h"

#include <gtest/gtest.h>

namespace corv::http {
namespace {

Request Form(std::string content_type, std::string body) {
  Request req;
  req.headers.Add("Content-Type", std::move(content_type));
  req.body = std::move(body);
  return req;
}

TEST(Multipart, ReadsFieldsAndFiles) {
  // The body holds its traps in order: a preamble, spaces after a delimiter, a lower-case header
  // name, escaped quotes and a semicolon inside a file name, a near-boundary in the content, a
  // path as a name, a part that is not form-data, and an epilogue.
  Request req =
      Form("Multipart/Form-Data; charset=utf-8; boundary=\"b-1\"",
           "preamble\r\n"
           "--b-1\r\nContent-Disposition: form-data; name=\"kind\"\r\n\r\nlogo\r\n"
           "--b-1  \r\ncontent-disposition: form-data; name=\"file\"; filename=\"a \\\"q\\\"; b.png\"\r\n"
           "Content-Type: image/png\r\n\r\n\x89PNG\r\n--b-\r\nstill inside\r\n"
           "--b-1\r\nContent-Disposition: form-data; name=\"file\"; filename=\"C:\\dir\\second.png\"\r\n\r\n"
           "2\r\n"
           "--b-1\r\nContent-Disposition: attachment; name=\"x\"\r\n\r\nskipped\r\n"
           "--b-1--\r\nepilogue");
  auto form = ParseMultipartForm(req);
  ASSERT_TRUE(form.ok()) << form.error().message();
  EXPECT_EQ(form->Value("kind"), "logo");
  EXPECT_EQ(form->Value("x"), "");
  ASSERT_EQ(form->files.size(), 2u);
  // Two parts are named "file"; File answers the first, so the second is reached by its index
  // below.
  const FormFile* f = form->File("file");
  ASSERT_TRUE(f);
  EXPECT_EQ(f->filename, "a \"q\"; b.png");
  EXPECT_EQ(f->content_type, "image/png");
  // The line "--b-" is one character short of the delimiter "--b-1", so it stays in the content,
  // while the line break before the real delimiter does not.
  EXPECT_EQ(f->content, "\x89PNG\r\n--b-\r\nstill inside");
  EXPECT_EQ(form->files[1].filename, "second.png");
  EXPECT_EQ(form->files[1].content, "2");
}

TEST(Multipart, RefusesWhatIsNotAWholeForm) {
  // In order: another type, no boundary given, a boundary that never comes, a part never closed,
  // headers cut off, junk after the boundary, and a file name whose quote stays open.
  const std::pair<const char*, const char*> cases[] = {
      {"application/json", "{}"},
      {"multipart/form-data", "--\r\n\r\n--"},
      {"multipart/form-data; boundary=z", "no boundary here"},
      {"multipart/form-data; boundary=z",
       "--z\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nunfinished"},
      {"multipart/form-data; boundary=z", "--z\r\nContent-Disposition: form-data; name=\"a\""},
      {"multipart/form-data; boundary=z", "--zjunk\r\n\r\n\r\n--z--"},
      {"multipart/form-data; boundary=z",
       "--z\r\nContent-Disposition: form-data; name=\"a\"; filename=\"open\r\n\r\nx\r\n--z--"},
  };
  for (const auto& [type, body] : cases) {
    EXPECT_FALSE(ParseMultipartForm(Form(type, body)).ok()) << type << " | " << body;
  }
  Request big = Form("multipart/form-data; boundary=z", "");
  big.body_too_large = true;
  EXPECT_FALSE(ParseMultipartForm(big).ok());
}

std::string Fields(const std::vector<std::pair<std::string, size_t>>& fields, bool file = false) {
  std::string body;
  for (const auto& [name, size] : fields) {
    body += "--z\r\nContent-Disposition: form-data; name=\"" + name + "\"" +
            (file ? "; filename=\"f.bin\"" : "") + "\r\n\r\n" + std::string(size, 'v') + "\r\n";
  }
  return body + "--z--\r\n";
}

// Fed to a FormScanner in pieces of step bytes: the error, and how much of
// the body had gone in when it came.
std::pair<Error, size_t> Scan(const Headers& headers, std::string_view body, size_t step) {
  auto scanner = FormScanner::For(headers);
  if (!scanner) return {Error::New("not a form"), 0};
  for (size_t at = 0; at < body.size(); at += step) {
    if (Error e = scanner->Feed(body.substr(at, step))) return {e, std::min(at + step, body.size())};
  }
  return {Error(), body.size()};
}

// Plain fields are copied out of the body, so their size is bounded, one by
// one and together; files are only referred to and are not. The same limits
// hold while the body arrives (FormScanner): a form past them is refused
// with the same words as soon as the limit is passed, in whatever pieces it
// comes, and one within them never is.
TEST(Multipart, PlainFieldsAreBounded) {
  // No field here is too large alone. The division rounds down and one is added, so the total must
  // pass the limit: with limits of 10 and 4, three fields of 4 make 12.
  const std::vector<std::pair<std::string, size_t>> many(kMaxFormValues / kMaxFormField + 1,
                                                         {"note", kMaxFormField});
  const std::vector<std::pair<std::string, size_t>> parts(kMaxFormParts + 1, {"n", 1});
  const std::string long_head = "--z\r\nContent-Disposition: form-data; name=\"a\"\r\nX-Pad: " +
                                std::string(kMaxPartHeader, 'p') + "\r\n\r\nv\r\n--z--";
  struct Case {
    const char* what;
    std::string body;
    bool ok;
    // Zero leaves the place of the refusal unchecked. The margins in the cases leave room for part
    // headers, which add to the body but not to the values.
    size_t refused_by = 0;  // the scanner refuses once this much has arrived
  } cases[] = {
      {"a field at the limit", Fields({{"note", kMaxFormField}}), true},
      {"a field past the limit", Fields({{"a", 3}, {"note", kMaxFormField + 1}}) + std::string(1 << 20, 'x'),
       false, kMaxFormField + 200},
      {"fields past the limit together", Fields(many), false, kMaxFormValues + 1200},
      {"a file past the field limit", Fields({{"file", kMaxFormValues + 1}}, true), true},
      {"too many parts", Fields(parts), false},
      {"a part's headers too long", long_head, false, kMaxPartHeader + 100},
  };
  for (const Case& c : cases) {
    Request req = Form("multipart/form-data; boundary=z", c.body);
    auto form = ParseMultipartForm(req);
    EXPECT_EQ(form.ok(), c.ok) << c.what;
    if (!c.ok && !form.ok()) {
      EXPECT_EQ(form.error().message().rfind("the form could not be read: ", 0), 0u) << c.what;
    }
    for (size_t step : {size_t{1}, size_t{7}, size_t{65536}}) {
      // The field with a megabyte of padding behind it is too long to feed byte by byte, so it
      // runs in the two larger steps.
      if (step == 1 && c.body.size() > (1 << 20)) continue;
      auto [err, at] = Scan(req.headers, c.body, step);
      EXPECT_EQ(!err, c.ok) << c.what << " in pieces of " << step;
      if (!c.ok && !form.ok() && err) {
        EXPECT_EQ(err.message(), form.error().message()) << c.what;
        // A piece goes in whole, so the refusal may come up to one step after the limit.
        if (c.refused_by) EXPECT_LE(at, c.refused_by + step) << c.what << " in pieces of " << step;
        req.form_unreadable = err.message();
        auto refused = ParseMultipartForm(req);
        ASSERT_FALSE(refused.ok());
        EXPECT_EQ(refused.error().message(), err.message());
      }
    }
  }
}

// What ParseMultipartForm reads, or refuses for its shape rather than its
// size, the scanner lets through.
TEST(Multipart, TheScannerRefusesNoReadableForm) {
  const std::string good =
      "preamble\r\n--b-1\r\nContent-Disposition: form-data; name=\"kind\"\r\n\r\nlogo\r\n"
      "--b-1  \r\ncontent-disposition: form-data; name=\"file\"; filename=\"a.png\"\r\n\r\n\x89PNG\r\n--b-\r\n"
      "--b-1\r\n\r\nno headers\r\n--b-1--\r\nepilogue";
  Request req = Form("multipart/form-data; boundary=\"b-1\"", good);
  ASSERT_TRUE(ParseMultipartForm(req).ok());
  for (size_t step : {size_t{1}, size_t{3}, good.size()}) EXPECT_FALSE(Scan(req.headers, good, step).first) << step;
  // Scan also answers an error when there is no scanner, so no error here means one was made and
  // it let the junk pass.
  EXPECT_FALSE(Scan(Form("multipart/form-data; boundary=z", "").headers, "--zjunk\r\n\r\n", 1).first);
  EXPECT_FALSE(FormScanner::For(Form("application/json", "{}").headers));
}

}  // namespace
}  // namespace corv::http
