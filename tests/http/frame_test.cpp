// The frame's pieces on their own: nonce and policy, cookies, replies, the
// responder, client addresses, the rate limiter and the web client's files.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>

#include "http/deps.h"
#include "http/live_socket.h"
#include "http/middleware.h"
#include "http/ratelimit.h"
#include "http/reply.h"
#include "http/security.h"
#include "http/spa.h"
#include "service/common/errors.h"
#include "testkit/testkit.h"

namespace corv::http {
namespace {

using namespace std::chrono_literals;

// Requests are built by hand and passed straight to a handler, usually one wrapped in the
// middleware under test, and the returned reply is compared with exact statuses, headers and
// bodies. What would vary from run to run is replaced where a test needs it: the random source by
// a fixed or failing function, the limiter's clock by a variable moved forward by hand, and the
// log by a string that can be searched. Many tests walk a table of cases and print the case's name
// or input when a check fails. The web client tests share a fixture that writes a small client
// folder before each of them.
Response Call(const Handler& h, Request req) {
  Response res;
  h(req, res);
  return res;
}

// The remote address carries a port, as a socket reports it, so the address tests can see it
// stripped. The request counts as plain HTTP until a test sets tls or a forwarded scheme.
Request Make(std::string method, std::string path) {
  Request req;
  req.method = std::move(method);
  req.path = std::move(path);
  req.remote_addr = "192.168.1.20:51234";
  return req;
}

TEST(Security, NonceAndPolicy) {
  auto a = NewNonce();
  auto b = NewNonce();
  // ASSERT rather than EXPECT, because the lines below dereference both results.
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_NE(*a, *b);
  for (const std::string& n : {*a, *b}) {
    // A nonce is 16 random bytes, or 128 bits. At 6 bits a character that takes 21 full characters
    // and one partial one, 22 in all, with the padding left off.
    EXPECT_EQ(n.size(), 22u);
    EXPECT_EQ(n.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"),
              std::string::npos);
  }
  // The bits 11111011 11111111 split into 62, 63 and a last group 1111 filled up with zeros to 60,
  // which give +, / and 8. This pins the standard alphabet rather than the URL one, and the
  // missing padding.
  EXPECT_EQ(Base64NoPad("\xfb\xff"), "+/8");
  // The whole string is compared, so a directive added, dropped or moved shows up here. Inline
  // scripts need the nonce, while inline styles are allowed without one.
  EXPECT_EQ(ContentSecurityPolicy("N"),
            "default-src 'self'; script-src 'self' 'nonce-N'; style-src 'self' 'unsafe-inline'; "
            "img-src 'self' data: blob:; font-src 'self' data:; connect-src 'self'; frame-src 'self'; "
            "object-src 'none'; base-uri 'none'; form-action 'self'; frame-ancestors 'none'");
}

TEST(Security, HeadersNonceAndHSTS) {
  std::string seen_nonce;
  Handler inner = [&](Request& req, Response& res) {
    // Keeps the nonce that the inner handler finds in the request context. The header is later
    // compared with a policy built from it: if the two differed, the browser would block the
    // page's own inline script.
    seen_nonce = NonceFrom(req.ctx);
    res.status = 204;
  };
  // The first argument is the hosted flag, which decides whether X-Forwarded-Proto counts and
  // whether HSTS may be sent.
  Handler clinic = SecurityHeaders(false, Logger::Discard())(inner);
  Handler hosted = SecurityHeaders(true, Logger::Discard())(inner);

  Request secure = Make("GET", "/x");
  // The blanks and capitals are deliberate: the forwarded scheme has to be trimmed and compared
  // without regard to letter case.
  secure.headers.Add("X-Forwarded-Proto", "  HTTPS ");
  Response r = Call(hosted, secure);
  EXPECT_EQ(r.headers.Get("Strict-Transport-Security"), "max-age=31536000; includeSubDomains");
  EXPECT_EQ(r.headers.Get("Content-Security-Policy"), ContentSecurityPolicy(seen_nonce));
  EXPECT_EQ(r.headers.Get("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(r.headers.Get("X-Frame-Options"), "DENY");
  EXPECT_EQ(r.headers.Get("Referrer-Policy"), "no-referrer");
  EXPECT_EQ(r.headers.Get("Cross-Origin-Opener-Policy"), "same-origin");
  EXPECT_EQ(r.headers.Get("Permissions-Policy"), "camera=(), microphone=(), geolocation=(), payment=()");

  // Hosted alone is not enough. This request has neither TLS nor a forwarded scheme, so it gets no
  // HSTS.
  EXPECT_FALSE(Call(hosted, Make("GET", "/x")).headers.Has("Strict-Transport-Security"));
  // The clinic edition never sends HSTS, not even over TLS.
  Request tls = Make("GET", "/x");
  tls.tls = true;
  EXPECT_FALSE(Call(clinic, tls).headers.Has("Strict-Transport-Security"));
  EXPECT_FALSE(Call(clinic, secure).headers.Has("Strict-Transport-Security"));
  // Without the hosted flag the forwarded header is ignored and the request counts as plain, while
  // a TLS connection of its own counts as secure even then.
  EXPECT_FALSE(SecureRequest(secure, false));
  EXPECT_TRUE(SecureRequest(tls, false));

  // Headers set earlier are replaced, not repeated.
  Handler pre = [&](Request& req, Response& res) {
    // Values returns every value of a header, so the one-element list expected below proves that
    // this earlier value was overwritten. With an append the browser would receive two conflicting
    // values.
    res.headers.Add("X-Frame-Options", "SAMEORIGIN");
    clinic(req, res);
  };
  EXPECT_EQ(Call(pre, Make("GET", "/x")).headers.Values("X-Frame-Options"), std::vector<std::string>{"DENY"});
}

// The nonce has to be drawn before the inner handler runs. If the random source fails, the request
// ends with a 500 and the inner handler is not called, so no page goes out without a usable
// policy.
TEST(Security, FailingRandomSourceStopsTheRequest) {
  std::string lines;
  auto log = std::make_shared<Logger>([&](std::string_view l) { lines += l; });
  bool reached = false;
  // The third argument replaces the random source. It takes a buffer and a length and reports
  // failure through its Error.
  Handler h = SecurityHeaders(false, log, [](uint8_t*, size_t) { return Error::New("no entropy"); })(
      [&](Request&, Response&) { reached = true; });
  Response r = Call(h, Make("GET", "/"));
  EXPECT_FALSE(reached);
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "{\"error\":\"The interface could not be served.\"}\n");
  // The cause goes to the log along with the message. The reply has just been checked to hold
  // nothing but the general sentence.
  EXPECT_NE(lines.find("could not generate a content security nonce"), std::string::npos);
  EXPECT_NE(lines.find("no entropy"), std::string::npos);
}

TEST(Security, SessionCookies) {
  Time at = timeutil::FromUnix(1772323200);  // 2026-03-01 00:00:00 UTC
  // The last argument adds Secure, placed between HttpOnly and SameSite. A browser does not send a
  // Secure cookie back over plain HTTP, so a site served without TLS has to leave it out.
  EXPECT_EQ(SessionCookie("tok", at, false),
            "corvantile_session=tok; Path=/; Expires=Sun, 01 Mar 2026 00:00:00 GMT; HttpOnly; SameSite=Lax");
  EXPECT_EQ(SessionCookie("tok", at, true),
            "corvantile_session=tok; Path=/; Expires=Sun, 01 Mar 2026 00:00:00 GMT; HttpOnly; Secure; "
            "SameSite=Lax");
  Response plain, secure;
  // Max-Age=0 makes the browser drop the cookie at once. Name and Path must equal those used when
  // it was set, or the browser would treat it as a different cookie and keep the session. Secure
  // is off unless asked for.
  ClearSessionCookie(plain);
  ClearSessionCookie(secure, true);
  EXPECT_EQ(plain.headers.Get("Set-Cookie"),
            "corvantile_session=; Path=/; Max-Age=0; HttpOnly; SameSite=Lax");
  EXPECT_EQ(secure.headers.Get("Set-Cookie"),
            "corvantile_session=; Path=/; Max-Age=0; HttpOnly; Secure; SameSite=Lax");
}

// A write passes if it has no Origin header or if its Origin equals the scheme and host the
// request was addressed to, port included and letter case ignored. Reads are not checked.
TEST(Security, WritesFromAnotherOriginAre403) {
  struct Case {
    const char* what;
    bool hosted;
    std::string method;
    std::vector<std::pair<std::string, std::string>> headers;
    bool passes;
  };
  const Case cases[] = {
      {"no Origin", false, "POST", {{"Host", "192.168.1.5:8080"}}, true},
      {"own origin", false, "POST", {{"Host", "192.168.1.5:8080"}, {"Origin", "http://192.168.1.5:8080"}}, true},
      {"letter case", false, "DELETE", {{"Host", "Clinic.Local:8080"}, {"Origin", "http://clinic.local:8080"}},
       true},
      {"another site", false, "POST", {{"Host", "192.168.1.5:8080"}, {"Origin", "https://evil.example"}}, false},
      {"another port", false, "PUT", {{"Host", "192.168.1.5:8080"}, {"Origin", "http://192.168.1.5:9090"}},
       false},
      {"null origin", false, "PATCH", {{"Host", "192.168.1.5:8080"}, {"Origin", "null"}}, false},
      {"reads pass", false, "GET", {{"Host", "192.168.1.5:8080"}, {"Origin", "https://evil.example"}}, true},
      // Behind the reverse proxy the forwarded host and scheme are the origin.
      {"proxied", true, "POST",
       {{"Host", "127.0.0.1:8080"},
        {"X-Forwarded-Host", "app.example, 10.0.0.1"},
        {"X-Forwarded-Proto", "https"},
        {"Origin", "https://app.example"}},
       true},
      {"proxied, plain page", true, "POST",
       {{"Host", "127.0.0.1:8080"},
        {"X-Forwarded-Host", "app.example"},
        {"X-Forwarded-Proto", "https"},
        {"Origin", "http://app.example"}},
       false},
      {"proxied, the upstream's name", true, "POST",
       {{"Host", "127.0.0.1:8080"}, {"X-Forwarded-Host", "app.example"}, {"Origin", "http://127.0.0.1:8080"}},
       false},
      {"forwarding ignored by the clinic edition", false, "POST",
       {{"Host", "127.0.0.1:8080"}, {"X-Forwarded-Host", "app.example"}, {"Origin", "http://app.example"}},
       false},
  };
  for (const auto& c : cases) {
    // The log and the flag are new for each case, so a line left by an earlier refusal cannot
    // satisfy a later check.
    std::string lines;
    auto log = std::make_shared<Logger>([&](std::string_view l) { lines += l; });
    bool reached = false;
    Handler inner = [&](Request&, Response& res) {
      reached = true;
      WriteOK(res);
    };
    // The second argument is development mode, off here and switched on for the last check of the
    // loop.
    Handler h = SameOriginWrites(c.hosted, false, log)(inner);
    Request req = Make(c.method, "/api/billing/invoices");
    for (const auto& [k, v] : c.headers) req.headers.Add(k, v);
    Response r = Call(h, req);
    EXPECT_EQ(reached, c.passes) << c.what;
    // What follows describes a refusal, so cases that pass end here.
    if (c.passes) continue;
    EXPECT_EQ(r.status, 403) << c.what;
    EXPECT_EQ(r.body, "{\"error\":\"This request came from another website and was refused.\"}\n") << c.what;
    EXPECT_NE(lines.find("refused a request from another origin"), std::string::npos) << c.what;
    // The live-update socket decides alike.
    EXPECT_FALSE(LiveOriginAllowed(req, c.hosted, false, nullptr)) << c.what;
    // Development mode lets every origin through.
    EXPECT_EQ(Call(SameOriginWrites(c.hosted, true, log)(inner), req).status, 200) << c.what;
  }
}

// An X-Request-Id sent with the request is taken over unchanged. Otherwise the ID is made from a
// fixed prefix and a running number.
TEST(Middleware, RequestID) {
  std::vector<std::string> ids;
  Handler h = RequestID()([&](Request& req, Response&) { ids.push_back(RequestIDFrom(req.ctx)); });
  Request given = Make("GET", "/");
  given.headers.Add("X-Request-Id", "from-the-proxy");
  EXPECT_TRUE(Call(h, given).headers.empty());  // nothing goes into the reply
  Call(h, Make("GET", "/"));
  Call(h, Make("GET", "/"));
  // The lines below index ids, so the test must stop here if a call did not reach the handler.
  ASSERT_EQ(ids.size(), 3u);
  EXPECT_EQ(ids[0], "from-the-proxy");
  // The matches hold iterators into the strings in ids, so ids must not grow or change after
  // matching.
  std::smatch a, b;
  // Group 1 is the prefix, ending in a slash and ten letters or digits. Group 2 is the counter, at
  // least six digits wide.
  static const std::regex kID(R"(^(.+/[A-Za-z0-9]{10})-(\d{6,})$)");
  ASSERT_TRUE(std::regex_match(ids[1], a, kID)) << ids[1];
  ASSERT_TRUE(std::regex_match(ids[2], b, kID)) << ids[2];
  EXPECT_EQ(a[1].str(), b[1].str());
  // The counters are compared as numbers, because leading zeros and a growing width would make a
  // comparison of the text unreliable.
  EXPECT_EQ(std::stoll(b[2].str()), std::stoll(a[2].str()) + 1);
}

TEST(Reply, JSONErrorsBodiesAndPathValues) {
  Response res;
  // Set beforehand to show that WriteError replaces an existing content type instead of adding a
  // second one.
  res.headers.Set("Content-Type", "text/plain");
  WriteError(res, 409, "a <b> & c");
  EXPECT_EQ(res.status, 409);
  EXPECT_EQ(res.headers.Values("Content-Type"), std::vector<std::string>{"application/json; charset=utf-8"});
  EXPECT_EQ(res.body, "{\"error\":\"a \\u003cb\\u003e \\u0026 c\"}\n");

  // Exactly 1 MiB of JSON decodes; the edge marks anything longer.
  std::string name(1 << 20, 'a');
  // The text around the name takes 17 bytes, 9 before it and 8 after it, so a name of 1048576 - 17
  // = 1048559 letters makes the body exactly 1 MiB. The unread key x also shows that a key nobody
  // asks for is skipped.
  std::string body = "{\"name\":\"" + name.substr(0, (1 << 20) - 17) + "\",\"x\":1}";
  ASSERT_EQ(body.size(), size_t(1 << 20));
  Request req;
  req.body = body;
  std::string got;
  EXPECT_TRUE(DecodeBody(req, [&](json::Fields& f) { f.Str("name", &got); }).ok());
  EXPECT_EQ(got.size(), size_t((1 << 20) - 17));
  // The body is empty here, so the error can come only from the flag. DecodeBody relies on whoever
  // read the body to set it.
  req.body.clear();
  req.body_too_large = true;
  EXPECT_TRUE(DecodeBody(req, [](json::Fields&) {}).Is(ErrBodyTooLarge));
  req.body_too_large = false;
  // An unknown key with a nested value is passed over, and white space after the closing brace is
  // accepted.
  req.body = "{\"name\":\"x\",\"unknown\":[1,2]} \r\n";
  EXPECT_TRUE(DecodeBody(req, [&](json::Fields& f) { f.Str("name", &got); }).ok());
  EXPECT_EQ(got, "x");
  // Anything but white space after the first value makes the body unreadable, even a second valid
  // object, so a request cannot carry two documents of which one is dropped unnoticed.
  for (const char* unreadable :
       {"not json", "{\"name\":\"y\"} trailing", "{\"name\":\"y\"}{\"name\":\"z\"}"}) {
    req.body = unreadable;
    EXPECT_TRUE(DecodeBody(req, [&](json::Fields& f) { f.Str("name", &got); }).Is(json::ErrBadJSON))
        << unreadable;
  }

  // The whole text must be one decimal number within int64_t. A leading plus is allowed, blanks
  // and trailing letters are not. 9223372036854775808 is one above INT64_MAX and must fail rather
  // than wrap to a negative ID.
  struct Case {
    const char* value;
    bool ok;
    int64_t want;
  } cases[] = {{"17", true, 17},
               {"-5", true, -5},
               {"+3", true, 3},
               {"12a", false, 0},
               {" 1", false, 0},
               {"", false, 0},
               {"-", false, 0},
               {"9223372036854775807", true, INT64_MAX},
               {"-9223372036854775808", true, INT64_MIN},
               {"9223372036854775808", false, 0}};
  for (const auto& c : cases) {
    Request r;
    r.params = {{"id", c.value}};
    auto v = PathID(r, "id");
    EXPECT_EQ(v.ok(), c.ok) << c.value;
    // The value is read only when parsing succeeded as expected. A mismatch has already been
    // reported by the line above.
    if (c.ok && v.ok()) {
      EXPECT_EQ(*v, c.want) << c.value;
    }
  }
}

TEST(Reply, PDFNamesCannotBreakTheHeader) {
  struct Case {
    std::string name, disposition;
  };
  // In the plain filename each byte outside the permitted set becomes an underscore, so the three
  // UTF-8 bytes of the rupee sign give three. When something was replaced, filename* adds the
  // original name percent-encoded. CR and LF become two underscores, so the name cannot start a
  // header line of its own. An empty name becomes document.pdf.
  const Case cases[] = {
      {"slip-IN-20240401093000123.pdf", "inline; filename=\"slip-IN-20240401093000123.pdf\""},
      {"a\"b.pdf", "inline; filename=\"a_b.pdf\"; filename*=UTF-8''a%22b.pdf"},
      {"x\r\nSet-Cookie: k=v.pdf",
       "inline; filename=\"x__Set-Cookie__k_v.pdf\"; filename*=UTF-8''x%0D%0ASet-Cookie%3A%20k%3Dv.pdf"},
      {"op register-2 April.pdf",
       "inline; filename=\"op_register-2_April.pdf\"; filename*=UTF-8''op%20register-2%20April.pdf"},
      {"\xE2\x82\xB9.pdf", "inline; filename=\"___.pdf\"; filename*=UTF-8''%E2%82%B9.pdf"},
      {"", "inline; filename=\"document.pdf\""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(InlineDisposition(c.name), c.disposition) << c.name;
  }
  Response res;
  WritePDF(res, "a b.pdf", "%PDF");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.headers.Get("Content-Type"), "application/pdf");
  EXPECT_EQ(res.headers.Get("Content-Disposition"),
            "inline; filename=\"a_b.pdf\"; filename*=UTF-8''a%20b.pdf");
  // The no-store value tells browsers and proxies not to keep a copy of the document.
  EXPECT_EQ(res.headers.Get("Cache-Control"), "no-store");
}

TEST(Deps, RespondMapsKnownErrors) {
  std::string lines;
  Deps d;
  d.logger = std::make_shared<Logger>([&](std::string_view l) { lines += std::string(l) + "\n"; });
  // Returns whether the success callback ran, together with the reply. The callback writes the
  // success body itself, so Respond must leave the reply to it when there is no error.
  auto respond = [&](const Error& err) {
    Response res;
    bool ok = false;
    d.Respond(res, err, [&] {
      ok = true;
      WriteOK(res);
    });
    return std::make_pair(ok, res);
  };
  // A default-constructed Error means success. The res bound here is reused for the later replies,
  // while ok keeps the result of this first call.
  auto [ok, res] = respond(Error());
  EXPECT_TRUE(ok);
  EXPECT_EQ(res.body, "{\"ok\":true}\n");

  // Wrapping does not hide the known error. The reply is a fixed sentence, so the context "patient
  // 9" does not reach the client.
  res = respond(Error::Wrap(service::ErrNotFound, "patient 9")).second;
  EXPECT_EQ(res.status, 404);
  EXPECT_EQ(res.body, "{\"error\":\"That record no longer exists.\"}\n");

  // Unlike the missing record, this conflict keeps its own text, with the wrapping context in
  // front, so the user sees which bill is meant.
  res = respond(Error::Wrap(service::ErrAlreadySettled, "bill IN-1")).second;
  EXPECT_EQ(res.status, 409);
  EXPECT_EQ(res.body, "{\"error\":\"bill IN-1: that bill has already been settled\"}\n");

  res = respond(service::ErrNothingToPay).second;
  EXPECT_EQ(res.status, 400);
  // Must stay ahead of the unknown error below, which does write to the log. Up to here the known
  // errors have logged nothing.
  EXPECT_TRUE(lines.empty()) << lines;

  // An error that matches nothing known is answered with 400 and its own text, and it is also
  // logged at error level.
  res = respond(Error::New("database is locked")).second;
  EXPECT_EQ(res.status, 400);
  EXPECT_EQ(res.body, "{\"error\":\"database is locked\"}\n");
  EXPECT_NE(lines.find("level=ERROR msg=\"request failed\" error=\"database is locked\""), std::string::npos)
      << lines;
}

TEST(Deps, RespondAnswersByKindAndTheRoutesWords) {
  // Two of these errors share the conflict kind on purpose, which shows whether a sentence was
  // picked for the exact error or for its kind.
  const Error locked = Error::Sentinel(ErrorKind::kTooMany, "too many tries");
  const Error stale = Error::Sentinel(ErrorKind::kConflict, "changed meanwhile");
  const Error taken = Error::Sentinel(ErrorKind::kConflict, "that name is taken");
  std::string lines;
  Deps d;
  d.logger = std::make_shared<Logger>([&](std::string_view l) { lines += std::string(l) + "\n"; });
  bool ran = false;
  auto ok = [&] { ran = true; };
  // The fallback holds a status, the sentence for the client and the message for the log, in that
  // order.
  const Otherwise fails{503, "Try again.", "route failed"};
  struct Case {
    const char* name;
    std::function<void(Response&)> respond;
    int status;
    std::string error;
  };
  // Respond receives the error, the success callback, the route's own sentences and an optional
  // fallback. A sentence changes the text only, and the status still comes from the error's kind.
  const Case cases[] = {
      {"the kind through wrapping",
       [&](Response& r) { d.Respond(r, Error::Wrap(Error::Wrapped("no more", locked), "signing in"), ok); },
       429, "signing in: no more"},
      {"the route's sentence for the kind",
       [&](Response& r) {
         d.Respond(r, Error::Wrap(locked, "x"), ok, {{ErrorKind::kTooMany, "Wait."}});
       },
       429, "Wait."},
      {"a fixed error's sentence before its kind's",
       [&](Response& r) {
         // Three entries could seem to fit. stale is a different error despite its equal kind,
         // taken matches exactly and wins, and the sentence for the kind is left over for other
         // conflicts.
         d.Respond(r, Error::Wrap(taken, "saving"), ok,
                   {{stale, "Reload."}, {taken, "Pick another name."}, {ErrorKind::kConflict, "Conflict."}});
       },
       409, "Pick another name."},
      {"the kind's sentence when the fixed one is another error",
       [&](Response& r) {
         d.Respond(r, stale, ok, {{taken, "Pick another name."}, {ErrorKind::kConflict, "Conflict."}});
       },
       409, "Conflict."},
      {"otherwise takes every kind not named",
       [&](Response& r) {
         // The route names only kTooMany, so the missing record falls to the fallback and gets 503
         // instead of its usual 404.
         d.Respond(r, Error::Wrap(service::ErrNotFound, "staff 3"), ok, {{ErrorKind::kTooMany, "Wait."}},
                   fails);
       },
       503, "Try again."},
      {"a named kind is not otherwise's",
       [&](Response& r) {
         d.Respond(r, locked, ok, {{ErrorKind::kTooMany, "Wait."}}, fails);
       },
       429, "Wait."},
  };
  for (const Case& c : cases) {
    Response res;
    c.respond(res);
    // The flag is shared by the whole table: a single call of the success callback would fail this
    // case and all later ones.
    EXPECT_FALSE(ran) << c.name;
    EXPECT_EQ(res.status, c.status) << c.name;
    EXPECT_EQ(res.body, "{\"error\":\"" + c.error + "\"}\n") << c.name;
  }
  // Only otherwise's answer is logged, under its own message.
  EXPECT_NE(lines.find("level=ERROR msg=\"route failed\" error=\"staff 3: not found\""), std::string::npos)
      << lines;
  // The last case passed the same fallback, but its kind had a sentence of its own, so its error
  // must not show up in the log.
  EXPECT_EQ(lines.find("too many"), std::string::npos) << lines;
}

TEST(Deps, ClientAddress) {
  Deps clinic;
  Deps hosted;
  hosted.config.edition = config::Edition::Saas;
  Request r = Make("GET", "/");
  r.headers.Add("X-Forwarded-For", "10.0.0.1");
  r.headers.Add("X-Forwarded-For", "203.0.113.7,  198.51.100.2 ");
  EXPECT_EQ(hosted.ClientIP(r), "198.51.100.2");
  EXPECT_EQ(clinic.ClientIP(r), "192.168.1.20");
  Request v6 = Make("GET", "/");
  // An IPv6 address loses its brackets along with the port. The hosted edition gets here because
  // this request has no forwarded header to read.
  v6.remote_addr = "[fe80::1]:443";
  EXPECT_EQ(hosted.ClientIP(v6), "fe80::1");
  // An address that cannot be split into host and port is returned as it is, not as an error.
  v6.remote_addr = "no-port";
  EXPECT_EQ(clinic.ClientIP(v6), "no-port");
}

TEST(RateLimit, BucketsRefillAndEvict) {
  // The limiters below read this variable through their clock function, so time moves only where
  // the test adds to it and no real waiting is needed.
  auto t = Limiter::Clock::time_point() + 1h;
  Limiter pub(kPublicRate, [&] { return t; });
  // A new bucket starts full with 60 tokens, and each allowed request takes one. The sixty-first
  // at the same instant is refused.
  for (int i = 0; i < 60; ++i) ASSERT_TRUE(pub.Allow("a")) << i;
  EXPECT_FALSE(pub.Allow("a"));
  EXPECT_TRUE(pub.Allow("b"));  // clients are counted apart
  t += 999ms;
  EXPECT_FALSE(pub.Allow("a"));  // a refused request moves the clock on, takes nothing
  // 999 ms and 2 ms add up to 1001 ms, just over the second that one token takes. The fraction
  // gathered before the refusal must be kept, or this request would be refused too. One token is
  // spent, so the next call fails.
  t += 2ms;
  EXPECT_TRUE(pub.Allow("a"));
  EXPECT_FALSE(pub.Allow("a"));

  // A stricter rate with 5 tokens. Six seconds bring back one of them but not two.
  Limiter attempts(kAttemptRate, [&] { return t; });
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(attempts.Allow("a"));
  EXPECT_FALSE(attempts.Allow("a"));
  t += 6s;
  EXPECT_TRUE(attempts.Allow("a"));
  EXPECT_FALSE(attempts.Allow("a"));

  // A new client at a full table where nobody is full again: the table
  // starts afresh.
  Limiter table(kAttemptRate, [&] { return t; });
  // Fills the table to its 4096 clients, each with 3 of 5 tokens spent. After the refill they hold
  // 3, so none can be dropped as full and the newcomer clears the table. That also forgets what
  // quiet0 had spent, which is why it gets five more requests instead of three.
  for (int i = 0; i < 4096; ++i) {
    for (int k = 0; k < 3; ++k) table.Allow("quiet" + std::to_string(i));
  }
  t += 6s;  // one token back each: 3 of 5
  EXPECT_TRUE(table.Allow("busy"));
  EXPECT_EQ(table.Buckets(), 1u);
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(table.Allow("quiet0"));  // a fresh, full bucket

  // Otherwise only the clients that are full again are dropped.
  Limiter evict(kPublicRate, [&] { return t; });
  // 4095 idle clients, each one token short, and the busy one fill the table exactly. The newcomer
  // then forces a clean-up that leaves two buckets, its own and the busy one.
  for (int i = 0; i < 4095; ++i) evict.Allow("idle" + std::to_string(i));
  for (int i = 0; i < 60; ++i) evict.Allow("busy");
  t += 30s;  // the idle ones are full again; busy holds 30
  EXPECT_TRUE(evict.Allow("newcomer"));
  EXPECT_EQ(evict.Buckets(), 2u);
  // Exactly 30 requests pass because the busy client's bucket survived the clean-up. Had the table
  // been cleared instead, it would have got 60.
  for (int i = 0; i < 30; ++i) EXPECT_TRUE(evict.Allow("busy")) << i;
  EXPECT_FALSE(evict.Allow("busy"));
}

TEST(RateLimit, MiddlewareAnswers429AndCanBeOff) {
  // One token, refilled after a second. No clock is passed in here, so the second call must follow
  // the first within that second to be refused.
  auto lim = std::make_shared<Limiter>(Rate{1s, 1});
  // The middleware counts by whatever this function returns. Make gives each request the same
  // address and port, so the calls share one bucket.
  auto key = [](const Request& r) { return r.remote_addr; };
  Handler ok = [](Request&, Response& res) { WriteOK(res); };
  Handler on = RateLimit(lim, false, key)(ok);
  EXPECT_EQ(Call(on, Make("GET", "/")).status, 200);
  Response refused = Call(on, Make("GET", "/"));
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(refused.headers.Get("Retry-After"), "60");
  EXPECT_EQ(refused.body,
            "{\"error\":\"Too many attempts from this device. Wait a minute and try again.\"}\n");
  auto unused = std::make_shared<Limiter>(Rate{1s, 1});
  // With the second argument true the limiter is not consulted at all: five calls pass where one
  // token would allow a single one, and no bucket is created.
  Handler off = RateLimit(unused, true, key)(ok);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(Call(off, Make("GET", "/")).status, 200);
  EXPECT_EQ(unused->Buckets(), 0u);
}

// The web client's files, from a folder and from the executable.
class SPA : public ::testing::Test {
 protected:
  // Runs before each test of the fixture. The folders have to come first, because opening a file
  // for writing does not create its parent folders.
  void SetUp() override {
    namespace fs = std::filesystem;
    root = dir.Join("client");
    fs::create_directories(root + "/_app/immutable/chunks");
    fs::create_directories(root + "/fonts");
    // Holds one inline script and one loaded by src, so the tests can see that the nonce goes into
    // the inline one and the other tag stays as it was.
    Write("index.html",
          "<html><script>start()</script><script type=\"module\" src=\"/a.js\"></script></html>");
    Write("_app/immutable/chunks/abc123.js", "export const x = 1;");
    // The length is given because the data contains a zero byte. Without it the string would end
    // after four characters.
    Write("fonts/noto-sans-tamil.woff2", std::string("wOF2\0\1", 6));
    Write("favicon.svg", "<svg/>");
    Write("service-worker.js", "self.x=1");
    // Lies beside the client folder, not inside it, as the target for the path that tries to climb
    // out.
    std::ofstream(dir.Join("secret")) << "outside";
  }
  void Write(const std::string& rel, const std::string& data) {
    // The stream is a temporary, so it is flushed and closed at the end of the statement, and the
    // file is complete before a handler reads it. Binary mode keeps the bytes unchanged on every
    // platform.
    std::ofstream(root + "/" + rel, std::ios::binary) << data;
  }
  // The nonce argument is only a switch: any non-empty text wraps the handler in SecurityHeaders
  // with a random source that fills its buffer with the byte 7. The text itself is not used, and
  // the nonce comes out the same on every call.
  Response Get(const Handler& h, std::string method, std::string path, std::string nonce = "") {
    Request req = Make(std::move(method), std::move(path));
    if (!nonce.empty()) {
      Handler with = SecurityHeaders(false, Logger::Discard(), [&](uint8_t* out, size_t n) {
        std::memset(out, 7, n);
        return Error();
      })(h);
      return Call(with, req);
    }
    return Call(h, req);
  }
  testkit::TempDir dir;
  std::string root;
};

TEST_F(SPA, FolderServing) {
  Handler h = SPAHandler(DirTree(root));
  // The encoding of the same sixteen bytes of 7 that the random source in Get hands out, so the
  // expected page can be written down exactly.
  const std::string nonce = Base64NoPad(std::string(16, '\7'));
  // A path that names no file gets the index page with 200, so that the client's own routes
  // survive a reload. "/../../secret" is reduced to "/secret" inside the folder, where no such
  // file exists, so it too yields the page and not the file outside.
  for (const char* path :
       {"/desk", "/queue/17", "/", "/api/no-such-route", "/../../secret", "/api/patients/"}) {
    Response r = Get(h, "GET", path, "yes");
    EXPECT_EQ(r.status, 200) << path;
    EXPECT_EQ(r.headers.Get("Cache-Control"), "no-cache") << path;
    EXPECT_EQ(r.headers.Get("Content-Type"), "text/html; charset=utf-8") << path;
    EXPECT_EQ(r.body, "<html><script nonce=\"" + nonce +
                          "\">start()</script><script type=\"module\" src=\"/a.js\"></script></html>")
        << path;
    EXPECT_NE(r.headers.Get("Content-Security-Policy").find("'nonce-" + nonce + "'"), std::string::npos);
  }
  // Any method gets the page; without a nonce it is served unchanged.
  Response post = Get(h, "POST", "/desk");
  EXPECT_EQ(post.status, 200);
  EXPECT_NE(post.body.find("<script>start()"), std::string::npos);

  // The cache time depends on the folder. Files under immutable may be kept for 31536000 seconds,
  // or 365 days, so their content must not change under the same name. Fonts get 604800 seconds,
  // or 7 days.
  struct Case {
    const char* path;
    int status;
    const char* cache;
    const char* type;
  } files[] = {
      {"/_app/immutable/chunks/abc123.js", 200, "public, max-age=31536000, immutable",
       "text/javascript; charset=utf-8"},
      {"/fonts/noto-sans-tamil.woff2", 200, "public, max-age=604800", "font/woff2"},
      {"/favicon.svg", 200, "", "image/svg+xml"},
      {"/service-worker.js", 200, "", "text/javascript; charset=utf-8"},
  };
  for (const auto& c : files) {
    Response r = Get(h, "GET", c.path);
    EXPECT_EQ(r.status, c.status) << c.path;
    EXPECT_EQ(r.headers.Get("Cache-Control"), c.cache) << c.path;
    EXPECT_EQ(r.headers.Get("Content-Type"), c.type) << c.path;
    EXPECT_TRUE(r.headers.Has("Last-Modified")) << c.path;
  }
  EXPECT_EQ(Get(h, "GET", "/favicon.svg").body, "<svg/>");

  // The index file has one address, its folder, and a request by file name is sent there. The
  // Location is relative, so it also holds behind a path prefix.
  Response index = Get(h, "GET", "/index.html");
  EXPECT_EQ(index.status, 301);
  EXPECT_EQ(index.headers.Get("Location"), "./");
  // A folder asked for without its final slash is redirected to the name with one. Otherwise
  // relative links in the listing would resolve against the parent.
  Response folder = Get(h, "GET", "/_app");
  EXPECT_EQ(folder.status, 301);
  EXPECT_EQ(folder.headers.Get("Location"), "_app/");
  Response listing = Get(h, "GET", "/_app/immutable/");
  EXPECT_EQ(listing.status, 200);
  EXPECT_NE(listing.body.find("<a href=\"chunks/\">chunks/</a>"), std::string::npos) << listing.body;

  Request ranged = Make("GET", "/favicon.svg");
  // Both ends of a range are inclusive and count from 0: bytes 1 to 3 of the six in "<svg/>" are
  // "svg".
  ranged.headers.Add("Range", "bytes=1-3");
  Response part = Call(h, ranged);
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, "svg");
  EXPECT_EQ(part.headers.Get("Content-Range"), "bytes 1-3/6");

  // Positions too large for any number: past the end, or the whole file.
  struct RangeCase {
    const char* range;
    int status;
    const char* content_range;
    const char* body;
  } ranges[] = {
      {"bytes=99999999999999999999999-", 416, "bytes */6", "invalid range: failed to overlap\n"},
      {"bytes=99999999999999999999999-99999999999999999999999", 416, "bytes */6",
       "invalid range: failed to overlap\n"},
      {"bytes=0-99999999999999999999999", 206, "bytes 0-5/6", "<svg/>"},
      {"bytes=-99999999999999999999999", 206, "bytes 0-5/6", "<svg/>"},
      {"bytes=3-1", 200, "", "<svg/>"},  // unreadable: the whole file
  };
  // The huge numbers must not wrap around while being read. As a start they lie past the end and
  // give 416, as an end they are cut to the last byte, 5, and as a suffix length they cover all
  // six bytes. The reversed range is ignored, so its reply is an ordinary 200.
  for (const auto& c : ranges) {
    Request req = Make("GET", "/favicon.svg");
    req.headers.Add("Range", c.range);
    Response r = Call(h, req);
    EXPECT_EQ(r.status, c.status) << c.range;
    EXPECT_EQ(r.headers.Get("Content-Range"), c.content_range) << c.range;
    EXPECT_EQ(r.body, c.body) << c.range;
  }

  // A redirect carries a short query along, never a long one.
  Request short_query = Make("GET", "/index.html");
  short_query.raw_query = "next=desk";
  EXPECT_EQ(Call(h, short_query).headers.Get("Location"), "./?next=desk");
  Request long_query = Make("GET", "/index.html");
  // The redirect itself must still work. The query is left out as a whole, not cut short.
  long_query.raw_query = std::string(70000, 'q');
  Response moved = Call(h, long_query);
  EXPECT_EQ(moved.status, 301);
  EXPECT_EQ(moved.headers.Get("Location"), "./");

  Request cond = Make("GET", "/favicon.svg");
  // Sends back the date the handler gave out itself, so the test does not depend on the machine's
  // clock. HTTP dates carry whole seconds, so a fraction in the file's time must not make it look
  // newer.
  cond.headers.Add("If-Modified-Since", Get(h, "GET", "/favicon.svg").headers.Get("Last-Modified"));
  EXPECT_EQ(Call(h, cond).status, 304);
}

TEST_F(SPA, EmbeddedFilesAndNotBuilt) {
  static const EmbeddedFile kFiles[] = {
      {"_app/immutable/entry/start.js", "go()"},
      {"index.html", "<script>boot()</script>"},
  };
  // The set points at the array and does not check the count, so the 2 must follow when entries
  // are added or removed. Both are static and outlive the handler.
  static const EmbeddedSet kSet{kFiles, 2};
  Handler h = SPAHandler(EmbeddedTree(&kSet));
  Response page = Get(h, "GET", "/lab/42", "yes");
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("<script nonce=\""), std::string::npos);
  Response js = Get(h, "GET", "/_app/immutable/entry/start.js");
  EXPECT_EQ(js.body, "go()");
  // Embedded entries carry a path and content but no time, so there is no date to send.
  EXPECT_FALSE(js.headers.Has("Last-Modified"));
  // No entry names this folder. It exists only as the start of a file's path, and still redirects
  // like a real one.
  EXPECT_EQ(Get(h, "GET", "/_app/immutable").status, 301);

  static const EmbeddedSet kEmpty{nullptr, 0};
  // A null set and a set without entries are treated alike: the answer is a 503 in plain text
  // instead of a crash or an empty page.
  for (const EmbeddedSet* set : {static_cast<const EmbeddedSet*>(nullptr), &kEmpty}) {
    Response r = Get(SPAHandler(EmbeddedTree(set)), "GET", "/desk");
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(r.headers.Get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(r.headers.Get("X-Content-Type-Options"), "nosniff");
    // Searching backwards from position 0 can match only at the start, so this checks the
    // beginning of the body and leaves the rest free.
    EXPECT_EQ(r.body.rfind("The Corvantile interface is not built. ", 0), 0u) << r.body;
    EXPECT_EQ(r.body.back(), '\n');
  }
}

TEST(CleanPath, Lexical) {
  EXPECT_EQ(CleanPath("/"), "/");
  EXPECT_EQ(CleanPath(""), "/");
  // A ".." at the root has nothing to remove and is dropped, so the result cannot climb above "/".
  EXPECT_EQ(CleanPath("/../../secret"), "/secret");
  // The empty part and the "." vanish, and ".." takes c away, leaving a, b and d. The final slash
  // is lost as well, so the result no longer tells whether a folder was asked for.
  EXPECT_EQ(CleanPath("/a//b/./c/../d/"), "/a/b/d");
}

}  // namespace
}  // namespace corv::http
