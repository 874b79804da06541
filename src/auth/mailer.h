// E-mail: one plain-text message to one address, sent over SMTP, or only
// recorded in the log when no mail server is configured.
//
// Callers hold a Mailer and never know which of the two is behind it. There
// is no queue and no retry: each Send opens its own connection, speaks the
// whole SMTP conversation and closes it again.
//
// The SMTP conversation: connect (10 s, and never past the caller's
// deadline), greet as "localhost" (EHLO, HELO when EHLO is refused), switch
// to TLS (1.2 at least, the server's certificate checked for the configured
// host) when the server offers STARTTLS, sign in with PLAIN when a user name
// is set, MAIL FROM, RCPT TO, DATA, QUIT. The conversation after the
// connection has kMailConversationLimit, or less when the caller's deadline
// comes first. Credentials are sent only over TLS or to a server named as
// the local machine ("localhost", a loopback address); otherwise signing in
// fails before anything is sent.
//
// Nothing from outside changes the conversation: an address that
// text::MailboxUsable refuses (a control character, a space, "<" or ">")
// is refused before the connection is opened, and the subject and sender name are written as RFC 2047
// encoded-words whenever they hold anything but printable ASCII and tabs.
//
// Errors: every failure of the SMTP sender names its step, with the cause
// after ": " ("connecting to the mail server: ...", "starting the mail
// session: ...", "securing the mail session: ...", "signing in to the mail
// server: ...", "addressing the message: ...", "addressing the recipient:
// ...", "writing the message: ...", "finishing the message: ...", or the
// QUIT's own error).
//
// Threads: senders hold only read-only settings; any number of threads may
// call Send at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/ctx.h"
#include "base/error.h"
#include "base/log.h"

namespace corv::auth {

inline constexpr auto kMailConnectTimeout = std::chrono::seconds(10);
inline constexpr auto kMailConversationLimit = std::chrono::seconds(30);

struct MailConfig {
  std::string host;
  int64_t port = 587;
  std::string username;
  std::string password;   // never logged
  std::string from;       // the sender's bare address
  std::string from_name;  // the sender's display name

  // A host and a sender address are both set.
  bool Configured() const { return !host.empty() && !from.empty(); }
};

class Mailer {
 public:
  virtual ~Mailer() = default;
  // Success only when the message was handed over (the server accepted it
  // and the session ended with QUIT), or, without a mail server, logged.
  virtual Error Send(const Ctx& ctx, std::string_view to, std::string_view subject,
                     std::string_view body) = 0;
};

// The SMTP sender when cfg is Configured; otherwise the sender that logs a
// warning "no mail server is configured, so this message was not sent"
// with to and subject (never the body) and answers success.
std::shared_ptr<Mailer> NewMailer(const MailConfig& cfg, std::shared_ptr<Logger> log);

// The message as it goes after DATA (before dot-stuffing), lines ending in
// CR LF: From, To, Subject, MIME-Version, Content-Type, Auto-Submitted,
// X-Auto-Response-Suppress, an empty line, then the body with each line
// feed written as CR LF (a lone CR is dropped).
std::string MailMessage(const MailConfig& cfg, std::string_view to, std::string_view subject,
                        std::string_view body);

// text unchanged when it is printable ASCII and tabs; otherwise RFC 2047
// "Q" encoded-words in utf-8, each at most 75 characters, separated by a
// space, never splitting a character.
std::string EncodeHeaderWord(std::string_view text);

}  // namespace corv::auth
