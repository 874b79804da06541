// The mail sender against a real SMTP server (aiosmtpd) on 127.0.0.1: the
// message as it arrives, STARTTLS with the certificate checked, when
// credentials may be sent, and the step each failure names.
#include "auth/mailer.h"

#include <gtest/gtest.h>
#include <netdb.h>
#include <unistd.h>

#include <mutex>

#include "auth/smtp_sink.h"
#include "base/text.h"

namespace corv::auth {
namespace {

using authtest::SinkOptions;
using authtest::SMTPSink;

// Decodes what EncodeHeaderWord writes, to check it round-trips.
std::string DecodeWords(const std::string& header) {
  std::string out;
  // Splitting on single spaces drops the gaps between encoded words, which are not part of the
  // text; a space of the text itself arrives as '_'.
  for (const auto& word : text::Split(header, " ")) {
    // RFC 2047 allows an encoded word at most 75 characters, charset and delimiters included.
    EXPECT_LE(word.size(), 75u) << word;
    EXPECT_TRUE(text::HasPrefix(word, "=?utf-8?q?") && text::HasSuffix(word, "?=")) << word;
    std::string_view q(word);
    // The prefix takes 10 characters and the suffix 2: "=?utf-8?q?=C3=A9?=" has 18, which leaves
    // the six of "=C3=A9".
    q = q.substr(10, q.size() - 12);
    for (size_t i = 0; i < q.size(); ++i) {
      if (q[i] == '_') {
        out += ' ';
      } else if (q[i] == '=' && i + 2 < q.size() + 1) {
        // Each escape gives one byte, not one character, so "=C3=A9" adds two bytes that together
        // make é. The index moves over the two digits here and the loop steps past the last.
        out += static_cast<char>(std::stoi(std::string(q.substr(i + 1, 2)), nullptr, 16));
        i += 2;
      } else {
        out += q[i];
      }
    }
  }
  return out;
}

TEST(MailerTest, MessageArrivesWithItsHeadersEncodedSubjectAndCRLFLines) {
  SMTPSink sink;
  auto mail = NewMailer(sink.Config(), Logger::Discard());
  const std::string subject = "You have been added to श्री गणेश नेत्र चिकित्सालय एवं अनुसंधान केंद्र on Corvantile";
  // An Error converts to true when something failed, hence ASSERT_FALSE. The body has bare LF line
  // ends and a line that starts with a dot, which SMTP needs doubled in transit and the server
  // strips again.
  ASSERT_FALSE(mail->Send(Ctx(), "asha@north.example", subject, "Asha,\n\n.hidden dot\nlast line\n"));
  ASSERT_FALSE(mail->Send(Ctx(), "asha@north.example", "Set a new Corvantile password", "x\n"));

  // Stops here when fewer arrive, because got[0] and got[1] are indexed below.
  auto got = sink.WaitForMails(2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].from, "clinic@corvantile.test");
  EXPECT_EQ(got[0].to, std::vector<std::string>{"asha@north.example"});
  EXPECT_EQ(got[0].Header("From"), "Corvantile <clinic@corvantile.test>");
  EXPECT_EQ(got[0].Header("To"), "asha@north.example");
  EXPECT_EQ(got[0].Header("MIME-Version"), "1.0");
  EXPECT_EQ(got[0].Header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(got[0].Header("Auto-Submitted"), "auto-generated");
  EXPECT_EQ(got[0].Header("X-Auto-Response-Suppress"), "All");
  // Header() gives "" for a header that is absent, so this expects no Date from the sender.
  EXPECT_EQ(got[0].Header("Date"), "");
  std::string encoded = got[0].Header("Subject");
  // A Devanagari code point is three UTF-8 bytes, nine characters once escaped. One word has 75 -
  // 12 = 63 characters of payload, room for seven of them.
  EXPECT_GT(text::Split(encoded, " ").size(), 1u) << "a long subject takes several words";
  EXPECT_EQ(DecodeWords(encoded), subject);
  EXPECT_EQ(got[0].Body(), "Asha,\r\n\r\n.hidden dot\r\nlast line\r\n");
  EXPECT_EQ(got[1].Header("Subject"), "Set a new Corvantile password");
}

TEST(MailerTest, HeaderWordsEncodeOnlyWhatIsNotPlainASCII) {
  struct Case {
    std::string in;
    std::string want;  // empty: encoded, checked by round trip
  };
  // The first case must come back unchanged although it holds characters that mean something
  // inside an encoded word. The last is long and has its only non-ASCII character at the end, so
  // it must be split as well as encoded.
  const std::vector<Case> cases = {
      {"Plain subject, with tab\tand = ? _", "Plain subject, with tab\tand = ? _"},
      {"Line\r\nBcc: someone@else.example", ""},
      {"Café = 5 ₹", ""},
      {std::string(200, 'a') + "é", ""},
  };
  for (const auto& c : cases) {
    std::string got = EncodeHeaderWord(c.in);
    if (!c.want.empty()) {
      EXPECT_EQ(got, c.want);
      continue;
    }
    // A raw line break would end the Subject and turn "Bcc: ..." into a header of its own.
    EXPECT_EQ(got.find_first_of("\r\n"), std::string::npos) << got;
    EXPECT_EQ(DecodeWords(got), c.in);
  }
}

TEST(MailerTest, StartTLSChecksTheCertificateBeforeSigningIn) {
  SMTPSink sink({.starttls = true, .user = "relay", .password = "relay-secret"});
  MailConfig cfg = sink.Config();
  cfg.username = "relay";
  cfg.password = "relay-secret";

  {
    // OpenSSL takes its default trusted certificates from this variable. An empty file trusts
    // nobody, so the handshake must fail; the block ends the setting before the next one is made.
    testkit::ScopedEnv trust("SSL_CERT_FILE", "/dev/null");
    Error e = NewMailer(cfg, nullptr)->Send(Ctx(), "asha@north.example", "s", "b\n");
    EXPECT_TRUE(text::HasPrefix(e.message(), "securing the mail session: ")) << e.message();
  }
  EXPECT_TRUE(sink.Auths().empty()) << "no credentials before the certificate is trusted";

  testkit::ScopedEnv trust("SSL_CERT_FILE", sink.cert_file());
  for (const char* host : {"127.0.0.1", "localhost"}) {
    cfg.host = host;
    Error e = NewMailer(cfg, nullptr)->Send(Ctx(), "asha@north.example", "s", "b\n");
    EXPECT_FALSE(e) << host << ": " << e.message();
  }
  // Two, not three: the send that failed its certificate check delivered nothing.
  EXPECT_EQ(sink.WaitForMails(2).size(), 2u);
  auto auths = sink.Auths();
  ASSERT_EQ(auths.size(), 2u);
  EXPECT_EQ(auths[0].at("login"), "relay");
  EXPECT_EQ(auths[0].at("tls"), "true");
}

// A name of this machine other than "localhost" that resolves to a loopback
// address: the sender treats it as a remote server.
std::string LoopbackHostName() {
  // Zero filled and passed one byte short, so the name stays terminated even if gethostname cuts
  // it.
  char name[256] = {0};
  if (gethostname(name, sizeof name - 1) != 0 || std::string(name) == "localhost") return "";
  addrinfo hints{};
  // IPv4 only, which makes the cast to sockaddr_in below valid.
  hints.ai_family = AF_INET;
  addrinfo* list = nullptr;
  if (getaddrinfo(name, nullptr, &hints, &list) != 0) return "";
  bool loopback =
      list && (ntohl(reinterpret_cast<sockaddr_in*>(list->ai_addr)->sin_addr.s_addr) >> 24) == 127;
  freeaddrinfo(list);
  return loopback ? name : "";
}

TEST(MailerTest, CredentialsGoInClearOnlyToThisMachine) {
  // No STARTTLS is offered, so whatever the sender passes on travels in clear.
  SMTPSink sink({.user = "relay", .password = "relay-secret"});
  MailConfig cfg = sink.Config();
  cfg.username = "relay";
  cfg.password = "relay-secret";

  // Skipped where the machine's name is unsuitable. Otherwise the same sink is reached under
  // another name, and the send must stop at sign-in with neither credentials nor mail received.
  if (std::string remote = LoopbackHostName(); !remote.empty()) {
    cfg.host = remote;
    Error e = NewMailer(cfg, nullptr)->Send(Ctx(), "asha@north.example", "s", "b\n");
    EXPECT_TRUE(text::HasPrefix(e.message(), "signing in to the mail server: ")) << e.message();
    EXPECT_TRUE(sink.Auths().empty());
    EXPECT_TRUE(sink.Mails().empty());
  }

  cfg.host = "127.0.0.1";
  ASSERT_FALSE(NewMailer(cfg, nullptr)->Send(Ctx(), "asha@north.example", "s", "b\n"));
  auto auths = sink.Auths();
  ASSERT_EQ(auths.size(), 1u);
  EXPECT_EQ(auths[0].at("tls"), "false");
  EXPECT_EQ(auths[0].at("password"), "relay-secret");
}

TEST(MailerTest, EachFailureNamesItsStep) {
  SMTPSink sink;
  // Nothing is started on this port, so connecting to it fails.
  const int closed = testkit::FreePort();
  struct Case {
    std::string host;
    int64_t port;
    std::string to;
    std::string want_prefix;
  };
  // An IPv6 address is bracketed in the message to keep it apart from the port. The last two
  // recipients carry line breaks, which sent as they are would begin a new SMTP command; there
  // only the step is checked, not a reply code.
  const std::vector<Case> cases = {
      {"127.0.0.1", closed, "a@b.example",
       "connecting to the mail server: dial 127.0.0.1:" + std::to_string(closed)},
      {"::1", closed, "a@b.example", "connecting to the mail server: dial [::1]:" + std::to_string(closed)},
      {"127.0.0.1", sink.port(), "reject@b.example", "addressing the recipient: 550"},
      {"127.0.0.1", sink.port(), "a@b.example>\r\nRCPT TO:<c@d.example", "addressing the recipient: "},
      {"127.0.0.1", sink.port(), "a@b.example\nX", "addressing the recipient: "},
  };
  for (const auto& c : cases) {
    MailConfig cfg = sink.Config();
    cfg.host = c.host;
    cfg.port = c.port;
    Error e = NewMailer(cfg, nullptr)->Send(Ctx(), c.to, "s", "b\n");
    EXPECT_TRUE(text::HasPrefix(e.message(), c.want_prefix)) << c.to << ": " << e.message();
  }
  EXPECT_TRUE(sink.Mails().empty());
}

TEST(MailerTest, WithoutSenderAddressTheMessageIsOnlyLogged) {
  // The log callback appends under this lock, so lines logged from different threads cannot mix.
  std::mutex mu;
  std::string lines;
  auto log = std::make_shared<Logger>([&](std::string_view l) {
    std::lock_guard<std::mutex> lock(mu);
    lines += l;
  });
  // A host without a sender address still counts as not configured.
  MailConfig cfg;
  cfg.host = "127.0.0.1";
  EXPECT_FALSE(cfg.Configured());
  // Sending reports success here: the missing server is logged, not returned as an error.
  ASSERT_FALSE(NewMailer(cfg, log)->Send(Ctx(), "asha@north.example", "Set a new Corvantile password",
                                         "secret link https://x/reset?token=abc\n"));
  EXPECT_NE(lines.find("no mail server is configured, so this message was not sent"), std::string::npos);
  EXPECT_NE(lines.find("asha@north.example"), std::string::npos);
  EXPECT_NE(lines.find("Set a new Corvantile password"), std::string::npos);
  // The body may hold a reset link, so the log gets the recipient and subject but not the text.
  EXPECT_EQ(lines.find("token"), std::string::npos) << lines;
}

}  // namespace
}  // namespace corv::auth
