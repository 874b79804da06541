// The router engine: matching, path values, 405 with Allow, and the order
// of middleware around groups and routes.
#include "http/router.h"

#include <gtest/gtest.h>

namespace corv::http {
namespace {

// Answers with the route's name and its path values.
Handler Named(std::string name) {
  return [name](Request& req, Response& res) {
    res.body = name;
    for (const auto& [k, v] : req.params) res.body += " " + k + "=" + v;
  };
}

Response Serve(const Handler& h, std::string method, std::string path) {
  Request req;
  req.method = std::move(method);
  req.path = std::move(path);
  Response res;
  h(req, res);
  return res;
}

class RouterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto api = router.Mount("/api");
    api.Get("/patients", Named("directory"));
    api.Get("/patients/{id}", Named("patient"));
    api.Get("/patients/by-phone", Named("by-phone"));
    api.Post("/patients/{id}/date-of-birth", Named("dob"));
    api.Get("/radiology/templates", Named("templates"));
    api.Post("/radiology/templates", Named("save-template"));
    api.Get("/radiology/{id}", Named("study"));
    api.Post("/radiology/{id}/report", Named("report"));
    api.Get("/print/token/{id}.pdf", Named("token-pdf"));
    api.Get("/lab/samples/labels.pdf", Named("labels"));
    api.Get("/lab/samples/find", Named("find"));
    api.Post("/lab/samples/{id}/receive", Named("receive"));
    api.Get("/accounts/{id}/{month}", Named("statement"));
    api.Post("/accounts/{id}/{month}/receipt", Named("receipt"));
    api.Get("/health", Named("health"));
    router.Root().Get("/manifest.webmanifest", Named("manifest"));
    router.NotFound(Named("spa"));
    h = router.Build();
  }
  Router router;
  Handler h;
};

TEST_F(RouterTest, Matching) {
  struct Case {
    const char* method;
    const char* path;
    const char* body;
  } cases[] = {
      {"GET", "/api/patients", "directory"},
      {"GET", "/api/patients/17", "patient id=17"},
      {"GET", "/api/patients/by-phone", "by-phone"},  // a literal beats a path value
      {"POST", "/api/patients/-5/date-of-birth", "dob id=-5"},
      {"GET", "/api/radiology/templates", "templates"},
      {"POST", "/api/radiology/9/report", "report id=9"},
      {"GET", "/api/print/token/42.pdf", "token-pdf id=42"},
      {"GET", "/api/print/token/.pdf", "spa"},  // a path value is never empty
      {"GET", "/api/print/token/42", "spa"},
      {"GET", "/api/lab/samples/labels.pdf", "labels"},
      {"POST", "/api/lab/samples/3/receive", "receive id=3"},
      {"GET", "/api/accounts/4/2026-03", "statement id=4 month=2026-03"},
      {"POST", "/api/accounts/4/2026-03/receipt", "receipt id=4 month=2026-03"},
      // No trailing-slash redirect: these belong to the web client.
      {"GET", "/api/patients/", "spa"},
      {"GET", "/api", "spa"},
      {"GET", "/api/", "spa"},
      {"GET", "/api/no-such-route", "spa"},
      {"POST", "/api/no-such-route", "spa"},
      {"GET", "/desk", "spa"},
      {"GET", "/manifest.webmanifest", "manifest"},
      {"GET", "/API/health", "spa"},  // paths are matched exactly
  };
  for (const auto& c : cases) {
    Response res = Serve(h, c.method, c.path);
    EXPECT_EQ(res.status, 200) << c.method << " " << c.path;
    EXPECT_EQ(res.body, c.body) << c.method << " " << c.path;
  }
}

TEST_F(RouterTest, OtherMethodsOfAKnownPathAre405WithAllow) {
  Response post = Serve(h, "POST", "/api/health");
  EXPECT_EQ(post.status, 405);
  EXPECT_EQ(post.body, "");
  EXPECT_EQ(post.headers.Values("Allow"), std::vector<std::string>{"GET"});

  // HEAD is not served by GET routes.
  Response head = Serve(h, "HEAD", "/api/patients/3");
  EXPECT_EQ(head.status, 405);
  EXPECT_EQ(head.headers.Values("Allow"), std::vector<std::string>{"GET"});

  // One Allow header per method of the pattern.
  Response del = Serve(h, "DELETE", "/api/radiology/templates");
  EXPECT_EQ(del.status, 405);
  EXPECT_EQ(del.headers.Values("Allow"), (std::vector<std::string>{"GET", "POST"}));

  // A literal segment that has the path but not the method falls back to a
  // path value that has the method.
  Response literal = Serve(h, "POST", "/api/patients/by-phone/date-of-birth");
  EXPECT_EQ(literal.body, "dob id=by-phone");

  Response manifest = Serve(h, "POST", "/manifest.webmanifest");
  EXPECT_EQ(manifest.status, 405);

  // A method the router does not know at all: 405 without Allow, anywhere.
  for (const char* path : {"/api/health", "/desk"}) {
    Response odd = Serve(h, "BREW", path);
    EXPECT_EQ(odd.status, 405) << path;
    EXPECT_FALSE(odd.headers.Has("Allow")) << path;
  }
}

TEST(Router, MiddlewareOrderAndBodyLimits) {
  Router r;
  std::string trace;
  auto mark = [&trace](std::string name) -> Middleware {
    return [&trace, name](Handler next) -> Handler {
      return [&trace, name, next](Request& req, Response& res) {
        trace += name + ">";
        next(req, res);
      };
    };
  };
  r.Use(mark("root1"));
  r.Use(mark("root2"));
  auto group = r.Mount("/api", {mark("group")});
  auto nested = group.With({mark("role")});
  nested.Post("/x", [&trace](Request&, Response&) { trace += "handler"; },
              {.use = {mark("route")}, .body_limit = 5 << 20});
  r.NotFound([&trace](Request&, Response&) { trace += "spa"; });
  Handler h = r.Build();

  Serve(h, "POST", "/api/x");
  EXPECT_EQ(trace, "root1>root2>group>role>route>handler");
  trace.clear();
  // 405 and the web client pass the root middleware only.
  Serve(h, "GET", "/api/x");
  EXPECT_EQ(trace, "root1>root2>");
  trace.clear();
  Serve(h, "GET", "/elsewhere");
  EXPECT_EQ(trace, "root1>root2>spa");

  EXPECT_EQ(r.BodyLimit("POST", "/api/x"), size_t(5 << 20));
  EXPECT_EQ(r.BodyLimit("GET", "/api/x"), size_t(1 << 20));
  EXPECT_EQ(r.BodyLimit("POST", "/nowhere"), size_t(1 << 20));
  EXPECT_EQ(r.Size(), 1u);
  EXPECT_THROW(nested.Post("/x", [](Request&, Response&) {}), std::logic_error);
}

}  // namespace
}  // namespace corv::http
