// Password links by e-mail (hosted edition): the forgotten-password e-mail
// and the invitation of a newly added staff member, each carrying a
// one-hour link issued by Service::BeginReset.
//
// Links are built only from the configured public host:
// "https://<public host>/reset?token=<token>" (the token is URL-safe
// base64 and needs no escaping). Without a usable public host no link is
// issued or sent, and the log says so ("no public host is configured, so
// no password link was sent"). The request's Host header is never used.
//
// A forgotten password is handled after the route has answered: Forgot
// only queues the address, and one worker thread of this object looks the
// address up, binds to its clinic, starts the reset and sends the e-mail.
// So the reply, and the time it takes, are the same whether or not the
// address has an account. The queue holds at most kMaxWaitingLinks
// requests; more are dropped with a warning. Invitations are sent during
// the owner's request.
//
// Links, tokens and passwords are never logged.
//
// Threads: Forgot and Invite may be called from any thread. The
// destructor stops the worker: the request in hand is cancelled and the
// rest dropped.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "auth/mailer.h"
#include "auth/service.h"
#include "base/ctx.h"
#include "base/log.h"
#include "store/db.h"

namespace corv::auth {

inline constexpr size_t kMaxWaitingLinks = 100;
// The time one forgotten-password request may take in the worker.
inline constexpr auto kForgotLimit = std::chrono::seconds(60);

class PasswordLinks {
 public:
  // mail null: the sender that only logs. public_host as configured.
  PasswordLinks(std::shared_ptr<store::DB> db, std::shared_ptr<Service> auth, std::shared_ptr<Mailer> mail,
                std::string public_host, std::shared_ptr<Logger> log);
  ~PasswordLinks();
  PasswordLinks(const PasswordLinks&) = delete;
  PasswordLinks& operator=(const PasswordLinks&) = delete;

  // The link for a token; none when the public host is blank or is not a
  // bare host name with an optional port.
  std::optional<std::string> Link(std::string_view token) const;

  // Queues a forgotten-password request for a normalised, non-empty
  // address; returns at once. Later, in the worker: no active clinic has
  // the address, no public host, or BeginReset refuses: nothing is sent. A
  // failure to bind is logged ("could not bind a reset to its clinic"),
  // and so is a failed e-mail ("could not send a reset email", with the
  // address, not the link).
  void Forgot(std::string email, std::string ip);

  // Issues a link for the staff member on ctx (bound to their clinic) and
  // e-mails the invitation; true when a link was issued, whether or not
  // the e-mail could be sent ("could not send a staff invitation" is
  // logged then). False without an address, without a public host, or
  // when BeginReset refuses ("could not issue a staff invitation" is
  // logged, with the staff id).
  bool Invite(const Ctx& ctx, int64_t staff_id, std::string_view ip);

 private:
  struct Request {
    std::string email;
    std::string ip;
  };
  void Run();
  void HandleForgot(const Request& r);
  // Logs why no link can be made when there is no public host.
  bool CanLink(std::initializer_list<Attr> attrs) const;

  std::shared_ptr<store::DB> db_;
  std::shared_ptr<Service> auth_;
  std::shared_ptr<Mailer> mail_;
  std::string public_host_;
  std::shared_ptr<Logger> log_;

  Ctx root_;  // cancelled by the destructor
  Canceller stop_;
  std::mutex mu_;
  std::condition_variable wake_;
  std::deque<Request> waiting_;
  bool stopping_ = false;
  std::thread worker_;
};

// The e-mails' subjects and bodies (lines ending in a line feed).
std::string ResetSubject();
std::string ResetBody(std::string_view name, std::string_view link);
// clinic_name trimmed, or "your clinic" when blank.
std::string InviteSubject(std::string_view clinic_name);
std::string InviteBody(std::string_view name, std::string_view clinic_name, std::string_view link);

}  // namespace corv::auth
