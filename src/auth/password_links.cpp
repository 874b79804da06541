/*
 * Issues password links and mails them along two paths. A forgotten-password request goes through
 * a mutex-guarded queue to one worker thread, which finds the clinic, binds to it, starts the
 * reset and sends the message; an invitation takes similar steps on the caller's thread and
 * context, already bound. Both check the public host before a reset is started, so no token is
 * issued that could not be put in a link. The destructor ends the worker before the members it
 * uses go away.
 */
#include "auth/password_links.h"

#include <functional>
#include <tuple>

#include "base/text.h"
#include "store/provision.h"

namespace corv::auth {

namespace {

// A host name or address with an optional port: nothing that could add a
// path, a user or a query to the link.
bool BareHost(std::string_view host) {
  if (host.empty()) return false;
  for (char c : host) {
    // Colons and brackets let a port or a bracketed IPv6 address through. A slash, "@", "?" and
    // "#" are not in the list, nor is any byte outside ASCII, and one such character refuses the
    // whole host.
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
              c == '-' || c == ':' || c == '[' || c == ']';
    if (!ok) return false;
  }
  return true;
}

std::string ClinicLabel(std::string_view clinic_name) {
  std::string name = text::TrimSpace(clinic_name);
  return name.empty() ? "your clinic" : name;
}

}  // namespace

std::string ResetSubject() { return "Set a new Corvantile password"; }

// The text promises an hour, but the link's lifetime is set where the reset is begun, so the two
// have to be changed together. The same holds for InviteBody.
std::string ResetBody(std::string_view name, std::string_view link) {
  return std::string(name) +
         ",\n\n"
         "Somebody asked to set a new password for your Corvantile account. If that was\n"
         "you, open this link within the hour:\n\n" +
         std::string(link) +
         "\n\n"
         "If it was not you, nothing has changed and you can ignore this. Your current\n"
         "password still works.\n";
}

std::string InviteSubject(std::string_view clinic_name) {
  return "You have been added to " + ClinicLabel(clinic_name) + " on Corvantile";
}

std::string InviteBody(std::string_view name, std::string_view clinic_name, std::string_view link) {
  return std::string(name) + ",\n\nYou have been added to " + ClinicLabel(clinic_name) +
         " on Corvantile. To start, choose a password from this\n"
         "link within the hour:\n\n" +
         std::string(link) +
         "\n\n"
         "You will sign in with this email address and that password. If the link has\n"
         "expired, use \"Forgot your password?\" on the sign-in page to get a new one.\n\n"
         "If you were not expecting this, you can ignore it: nothing happens until a\n"
         "password is chosen.\n";
}

PasswordLinks::PasswordLinks(std::shared_ptr<store::DB> db, std::shared_ptr<Service> auth,
                             std::shared_ptr<Mailer> mail, std::string public_host,
                             std::shared_ptr<Logger> log)
    : db_(std::move(db)),
      auth_(std::move(auth)),
      mail_(std::move(mail)),
      public_host_(text::TrimSpace(public_host)),
      log_(log ? std::move(log) : Logger::Discard()) {
  if (!mail_) mail_ = NewMailer(MailConfig{}, log_);
  std::tie(root_, stop_) = Ctx().WithCancel();
  // Started last, because Run uses the queue, the context and the mailer at once from the other
  // thread; all of them must be in place by now.
  worker_ = std::thread([this] { Run(); });
}

PasswordLinks::~PasswordLinks() {
  {
    // The flag is set under the mutex so that the worker cannot test it, miss the change and then
    // sleep through the notification. The lock is given up before the join, since the worker needs
    // it to wake and return.
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
    waiting_.clear();
  }
  wake_.notify_all();
  // Cancels the root context, from which the request in hand derives its own, so the join need not
  // wait out that request's full time limit.
  stop_();
  worker_.join();
}

std::optional<std::string> PasswordLinks::Link(std::string_view token) const {
  if (!BareHost(public_host_)) return std::nullopt;
  return "https://" + public_host_ + "/reset?token=" + std::string(token);
}

bool PasswordLinks::CanLink(std::initializer_list<Attr> attrs) const {
  if (BareHost(public_host_)) return true;
  log_->Warn(public_host_.empty() ? "no public host is configured, so no password link was sent"
                                  : "the public host is not a bare host name, so no password link was sent",
             attrs);
  return false;
}

void PasswordLinks::Forgot(std::string email, std::string ip) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Only waiting requests count, not the one the worker has already taken out: with 99 waiting a
    // new one is queued, with 100 it is dropped.
    if (waiting_.size() >= kMaxWaitingLinks) {
      log_->Warn("too many password requests are waiting, so this one was dropped");
      return;
    }
    waiting_.push_back({std::move(email), std::move(ip)});
  }
  wake_.notify_one();
}

void PasswordLinks::Run() {
  for (;;) {
    Request r;
    {
      std::unique_lock<std::mutex> lock(mu_);
      wake_.wait(lock, [&] { return stopping_ || !waiting_.empty(); });
      if (stopping_) return;
      // The request is taken out under the lock but handled after the lock is released, so Forgot
      // can go on queueing while a slow lookup or mail conversation runs.
      r = std::move(waiting_.front());
      waiting_.pop_front();
    }
    HandleForgot(r);
  }
}

void PasswordLinks::HandleForgot(const Request& r) {
  auto [ctx, cancel] = root_.WithTimeout(kForgotLimit);
  struct Cancel {
    Canceller& c;
    ~Cancel() { c(); }
  } cancel_at_end{cancel};

  auto clinic = store::postgres::ClinicForLogin(ctx, *db_, r.email);
  if (!clinic.ok()) return;
  // Besides logging, this check is what makes the unguarded *Link below valid: both test the same
  // host, which is not changed after construction.
  if (!CanLink({{"clinic", *clinic}})) return;
  auto bound = db_->Bind(ctx, *clinic);
  if (!bound.ok()) {
    log_->Error("could not bind a reset to its clinic", {{"error", bound.error()}, {"clinic", *clinic}});
    return;
  }
  // Gives the clinic binding back on every return below. Locals are destroyed in reverse order, so
  // the release runs before cancel_at_end cancels the context.
  struct Release {
    std::function<void()> fn;
    ~Release() { fn(); }
  } release{bound->release};

  auto reset = auth_->BeginReset(bound->ctx, r.email, r.ip);
  if (!reset.ok()) {
    // ErrResetInvalid ends the request without a log entry; any other error is logged with the
    // clinic.
    if (!reset.error().Is(ErrResetInvalid)) {
      log_->Error("could not start a password reset", {{"error", reset.error()}, {"clinic", *clinic}});
    }
    return;
  }
  std::string link = *Link(reset->token);
  if (Error e = mail_->Send(bound->ctx, reset->email, ResetSubject(), ResetBody(reset->name, link))) {
    log_->Error("could not send a reset email", {{"error", e}, {"email", reset->email}});
  }
}

bool PasswordLinks::Invite(const Ctx& ctx, int64_t staff_id, std::string_view ip) {
  auto row = db_->QueryRow(ctx, "SELECT email FROM staff WHERE id = ?", {staff_id});
  // A failed query, an unknown id and an empty address all end here alike, with false and no log
  // entry.
  if (!row.ok() || row->Text(0).empty()) return false;
  if (!CanLink({{"staff", staff_id}})) return false;
  auto reset = auth_->BeginReset(ctx, row->Text(0), ip);
  if (!reset.ok()) {
    log_->Warn("could not issue a staff invitation", {{"error", reset.error()}, {"staff", staff_id}});
    return false;
  }
  std::string clinic_name;
  // A failed lookup does not stop the invitation: the name stays empty and ClinicLabel puts "your
  // clinic" in its place.
  if (auto c = db_->QueryRow(ctx, "SELECT name FROM clinic WHERE id = 1"); c.ok()) clinic_name = c->Text(0);
  std::string link = *Link(reset->token);
  if (Error e = mail_->Send(ctx, reset->email, InviteSubject(clinic_name),
                            InviteBody(reset->name, clinic_name, link))) {
    log_->Error("could not send a staff invitation", {{"error", e}, {"email", reset->email}});
  }
  return true;
}

}  // namespace corv::auth
