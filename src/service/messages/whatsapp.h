// WhatsApp delivery: template messages through the WhatsApp Cloud API, the
// stand-in sender used when no Business account is set up, and the
// click-to-chat link of link mode.
//
// A sender's failure is either permanent or temporary. Permanent failures
// (WhatsApp answered with a refusal, or there is no account) are or wrap
// ErrRefused, and the caller gives the message up; everything else (no
// reply, 429, 5xx) is worth trying again later. Callers test with Is(),
// never by the text.
//
// The access token is used only for the Authorization header of the one
// request; it is never logged and never part of an error's text.
//
// Senders keep no state between calls; Send may be called from any thread.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/ctx.h"
#include "base/error.h"
#include "base/log.h"

namespace corv::service {

// "WhatsApp refused this message"
extern const Error ErrRefused;

// The Cloud API's own endpoint, used when no base address is configured.
inline constexpr std::string_view kDefaultWhatsAppAPI = "https://graph.facebook.com/v22.0";
// WhatsApp's click-to-chat endpoint.
inline constexpr std::string_view kClickToChat = "https://wa.me";
// The most of a reply body that is read.
inline constexpr size_t kMaxReplyBytes = 64 << 10;

struct WhatsAppConfig {
  std::string api_base;  // empty: kDefaultWhatsAppAPI
  std::string phone_number_id;
  std::string token;
  std::chrono::milliseconds timeout{std::chrono::seconds(10)};  // the whole request
};

// One approved template with its body parameters in order.
struct Template {
  std::string name;
  std::string language;
  std::vector<std::string> params;
};

class Sender {
 public:
  virtual ~Sender() = default;
  // Sends to the recipient's number ("91" and ten digits); the provider's
  // message id on success.
  virtual Result<std::string> Send(const Ctx& ctx, const std::string& to, const Template& t) = 0;
};

// The Cloud API sender when both the phone number id and the token are
// set; otherwise a sender that logs a warning (recipient and template
// only) and refuses with "<ErrRefused>: no WhatsApp Business account is set
// up".
std::unique_ptr<Sender> NewSender(WhatsAppConfig config, std::shared_ptr<Logger> log);

// The request body of a template message, keys in alphabetical order.
std::string TemplateBody(const std::string& to, const Template& t);

// kClickToChat, "/", IndianNumber(phone) (empty when none), "?text=" and the
// text encoded as a query component (space as "+", every byte but ASCII
// letters, digits and -_.~ as %XX).
std::string LinkURL(std::string_view phone, std::string_view text);

}  // namespace corv::service
