// A real SMTP server for the tests: Debian's aiosmtpd (smtp_sink.py)
// started on 127.0.0.1 on a free port, recording what it receives.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "auth/mailer.h"
#include "testkit/testkit.h"

namespace corv::authtest {

struct SinkOptions {
  bool starttls = false;  // offers STARTTLS with a certificate for 127.0.0.1 and localhost
  std::string user;       // accepted sign-in, when set
  std::string password;
  double delay_seconds = 0;  // before accepting each message's data
};

struct ReceivedMail {
  std::string from;
  std::vector<std::string> to;
  std::string data;  // as received after DATA, CR LF kept

  // The value of the first header of that name, or empty.
  std::string Header(const std::string& name) const;
  // What follows the empty line.
  std::string Body() const;
};

class SMTPSink {
 public:
  explicit SMTPSink(SinkOptions o = {});
  int port() const { return port_; }
  // The certificate the sink shows with STARTTLS (its own, self-signed).
  std::string cert_file() const { return dir_.Join("cert.pem"); }
  // A mail configuration for this sink (host 127.0.0.1, sender
  // clinic@corvantile.test).
  auth::MailConfig Config() const;

  // Messages received so far, and sign-in attempts as {login, password, tls}.
  std::vector<ReceivedMail> Mails() const;
  std::vector<std::map<std::string, std::string>> Auths() const;
  // Waits until at least n messages arrived (or 20 s passed).
  std::vector<ReceivedMail> WaitForMails(size_t n) const;

 private:
  testkit::TempDir dir_;
  int port_ = 0;
  std::unique_ptr<testkit::Child> child_;
};

// The link in a password e-mail's body ("https://.../reset?token=..."),
// or empty; and its token.
std::string LinkIn(const ReceivedMail& m);
std::string TokenIn(const ReceivedMail& m);

}  // namespace corv::authtest
