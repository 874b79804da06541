/*
 * Delivers template messages over HTTP with libcurl and builds click-to-chat links. NewSender
 * chooses between a sender that posts to the Cloud API and one that only logs and refuses. A post
 * takes its JSON from TemplateBody, collects the reply through callbacks into a Transfer that
 * lives for that one request, and then sorts the outcome into a message id, a temporary error or
 * one wrapping ErrRefused. That last distinction is what callers act on, so new failure paths must
 * pick a side deliberately.
 */
#include "service/messages/whatsapp.h"

#include <curl/curl.h>

#include <mutex>

#include "base/json.h"
#include "service/common/phone.h"

namespace corv::service {

const Error ErrRefused = Error::Sentinel("WhatsApp refused this message");

namespace {

// Stands in as the reason when the reply carries no error message of its own. A code not listed is
// given by number, as in "status 418".
std::string StatusText(long status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 409: return "Conflict";
    case 413: return "Request Entity Too Large";
    case 422: return "Unprocessable Entity";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "status " + std::to_string(status);
  }
}

// Escapes every byte but the unreserved ones; a space as plus when asked.
std::string Escape(std::string_view s, bool space_as_plus) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // Bytes are read as unsigned because the high half is used as an index into hex; a negative char
  // would index before the table. The UTF-8 letter é, bytes C3 A9, becomes %C3%A9.
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ' && space_as_plus) {
      // Plus means a space only in a query string, so the path segment in Send asks for %20
      // instead.
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

// libcurl's global setup should run once, before any handle is made; call_once keeps that true
// when several threads send their first message together.
void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Handed to both callbacks as their user pointer. It holds only a pointer to the context, so it
// must not outlive the Send call that made it.
struct Transfer {
  const Ctx* ctx;
  std::string body;
};

size_t OnData(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * n;
  // Keeps no more than the cap: with 65,000 bytes held and 1,000 arriving, 536 are added. The full
  // length is still returned, because libcurl treats a smaller count as a write error and aborts
  // the transfer.
  if (t->body.size() < kMaxReplyBytes) t->body.append(data, std::min(len, kMaxReplyBytes - t->body.size()));
  return len;  // the rest is read and dropped
}

int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  // A nonzero result makes libcurl stop with CURLE_ABORTED_BY_CALLBACK, which is how a cancelled
  // context ends a request before its timeout.
  return static_cast<Transfer*>(user)->ctx->Done() ? 1 : 0;
}

class CloudSender : public Sender {
 public:
  explicit CloudSender(WhatsAppConfig c) : c_(std::move(c)) {
    // Trailing slashes are removed once here, because Send adds its own before the phone number
    // id.
    if (c_.api_base.empty()) c_.api_base = kDefaultWhatsAppAPI;
    while (!c_.api_base.empty() && c_.api_base.back() == '/') c_.api_base.pop_back();
  }

  // Posts one message and waits for the reply. Every early return releases the handle and the
  // header list through their owners.
  Result<std::string> Send(const Ctx& ctx, const std::string& to, const Template& t) override {
    GlobalInit();
    // The id is escaped as a single path segment, so a slash in it becomes %2F and cannot alter
    // the path.
    const std::string url = c_.api_base + "/" + Escape(c_.phone_number_id, false) + "/messages";
    const std::string payload = TemplateBody(to, t);
    std::unique_ptr<CURL, void (*)(CURL*)> curl(curl_easy_init(), curl_easy_cleanup);
    if (!curl) return Error::New("reaching WhatsApp: the HTTP client could not start");
    const std::string auth = "Authorization: Bearer " + c_.token;
    curl_slist* headers = curl_slist_append(nullptr, auth.c_str());
    headers = curl_slist_append(headers, "Content-Type: application/json");
    // libcurl uses the list without copying it, so it must stay alive until the transfer is over.
    std::unique_ptr<curl_slist, void (*)(curl_slist*)> held(headers, curl_slist_free_all);

    Transfer tr{&ctx, {}};
    CURL* h = curl.get();
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    // Setting the fields makes this a POST. The body is not copied either, so payload has to
    // outlive the transfer.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, payload.c_str());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(payload.size()));
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(c_.timeout.count()));
    // Keeps libcurl from using signals for timeouts, which would not suit a program with several
    // threads.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnData);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &tr);
    // Progress reporting is off by default, and without this line OnProgress would never be
    // called.
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, OnProgress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &tr);
    CURLcode rc = curl_easy_perform(h);
    if (rc != CURLE_OK) {
      // The cause names the failure, never the address or its headers.
      std::string cause = rc == CURLE_ABORTED_BY_CALLBACK ? ctx.Err().message() : curl_easy_strerror(rc);
      return Error::New("reaching WhatsApp: " + cause);
    }
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);

    std::string id, reason;
    // Every level is checked before use. A reply that is not JSON, or was cut at the cap, leaves
    // id and reason empty, and the status alone explains the failure.
    if (auto parsed = json::Value::Parse(tr.body); parsed.ok() && parsed->is_object()) {
      if (const json::Value* msgs = parsed->Find("messages");
          msgs && msgs->is_array() && !msgs->items().empty()) {
        if (const json::Value* first = msgs->items().front().Find("id"); first && first->is_string()) {
          id = first->text();
        }
      }
      if (const json::Value* err = parsed->Find("error"); err && err->is_object()) {
        if (const json::Value* m = err->Find("message"); m && m->is_string()) reason = m->text();
      }
    }
    // A 2xx status counts as success only if the reply also names the message.
    if (status >= 200 && status <= 299 && !id.empty()) return id;
    if (reason.empty()) reason = StatusText(status);
    // These are left unwrapped so that Is(ErrRefused) fails and the caller may try again: 503 is
    // temporary, while 400 goes on to the refusal below.
    if (status == 429 || status >= 500) {
      return Error::New("WhatsApp is not taking messages right now: " + reason);
    }
    return Error::Wrapped(ErrRefused.message() + ": " + reason, ErrRefused);
  }

 private:
  WhatsAppConfig c_;
};

// Refuses permanently, not temporarily, since trying again cannot help while no account is set up.
class LogSender : public Sender {
 public:
  // A null logger is replaced by a discarding one, so Send can log without a check.
  explicit LogSender(std::shared_ptr<Logger> log) : log_(log ? std::move(log) : Logger::Discard()) {}

  Result<std::string> Send(const Ctx&, const std::string& to, const Template& t) override {
    log_->Warn("no WhatsApp Business account is set up, so this message was not sent",
               {{"to", to}, {"template", t.name}});
    return Error::Wrapped(ErrRefused.message() + ": no WhatsApp Business account is set up", ErrRefused);
  }

 private:
  std::shared_ptr<Logger> log_;
};

}  // namespace

std::unique_ptr<Sender> NewSender(WhatsAppConfig config, std::shared_ptr<Logger> log) {
  if (config.phone_number_id.empty() || config.token.empty())
    return std::make_unique<LogSender>(std::move(log));
  return std::make_unique<CloudSender>(std::move(config));
}

// Builds a single component of type body. Its parameters are matched by position, so t.params must
// follow the order of the template's placeholders; with none, the array is written empty.
std::string TemplateBody(const std::string& to, const Template& t) {
  json::Writer w;
  w.BeginObject().Field("messaging_product", "whatsapp").Key("template").BeginObject();
  w.Key("components").BeginArray().BeginObject().Key("parameters").BeginArray();
  for (const std::string& p : t.params) w.BeginObject().Field("text", p).Field("type", "text").EndObject();
  w.EndArray().Field("type", "body").EndObject().EndArray();
  w.Key("language").BeginObject().Field("code", t.language).EndObject();
  w.Field("name", t.name).EndObject();
  w.Field("to", to).Field("type", "template").EndObject();
  return w.Take();
}

// The text "10% off?" ends the link as "10%25+off%3F".
std::string LinkURL(std::string_view phone, std::string_view text) {
  return std::string(kClickToChat) + "/" + IndianNumber(phone) + "?text=" + Escape(text, true);
}

}  // namespace corv::service
