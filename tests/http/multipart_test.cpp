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
  const FormFile* f = form->File("file");
  ASSERT_TRUE(f);
  EXPECT_EQ(f->filename, "a \"q\"; b.png");
  EXPECT_EQ(f->content_type, "image/png");
  EXPECT_EQ(f->content, "\x89PNG\r\n--b-\r\nstill inside");
  EXPECT_EQ(form->files[1].filename, "second.png");
  EXPECT_EQ(form->files[1].content, "2");
}

TEST(Multipart, RefusesWhatIsNotAWholeForm) {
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

// Plain fields are copied out of the body, so their size is bounded, one by
// one and together; files are only referred to and are not.
TEST(Multipart, PlainFieldsAreBounded) {
  const std::vector<std::pair<std::string, size_t>> many(kMaxFormValues / kMaxFormField + 1,
                                                         {"note", kMaxFormField});
  struct Case {
    const char* what;
    std::string body;
    bool ok;
  } cases[] = {
      {"a field at the limit", Fields({{"note", kMaxFormField}}), true},
      {"a field past the limit", Fields({{"a", 3}, {"note", kMaxFormField + 1}}), false},
      {"fields past the limit together", Fields(many), false},
      {"a file past the field limit", Fields({{"file", kMaxFormValues + 1}}, true), true},
  };
  for (const Case& c : cases) {
    auto form = ParseMultipartForm(Form("multipart/form-data; boundary=z", c.body));
    EXPECT_EQ(form.ok(), c.ok) << c.what;
    if (!c.ok && !form.ok()) {
      EXPECT_EQ(form.error().message().rfind("the form could not be read: ", 0), 0u) << c.what;
    }
  }
}

}  // namespace
}  // namespace corv::http
