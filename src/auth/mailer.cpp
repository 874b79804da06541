/*
 * Sends a plain-text message over SMTP, or logs a warning in its place when no mail server is
 * configured; NewMailer makes that choice. SMTPMailer::Send opens a Conn of its own for each
 * message and keeps a fixed order: connect, greeting, EHLO, TLS when offered, sign-in, envelope,
 * data, QUIT. Conn's socket is non-blocking, so reads and writes that cannot proceed go through
 * Wait, which applies the deadline and the context. MailMessage builds headers and body, and
 * DotStuffed prepares the result for the wire.
 */
#include "auth/mailer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "base/text.h"

namespace corv::auth {

namespace {

using MailClock = Ctx::Clock;

// The text of the latest OpenSSL error, or fallback.
std::string TLSErrorText(const char* fallback) {
  // ERR_get_error takes the oldest entry of the thread's error queue; the rest is cleared so that
  // a later call does not report a leftover.
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return fallback;
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

bool IPLiteral(const std::string& host) {
  unsigned char buf[sizeof(in6_addr)];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

// The configured host names this machine: credentials may go to it in clear.
bool LocalMachine(const std::string& host) {
  if (text::EqualFoldASCII(host, "localhost")) return true;
  in_addr v4{};
  // Every IPv4 address whose first byte is 127 counts, not just the usual one. Names other than
  // localhost are not looked up, so one that merely resolves to this machine does not count.
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

std::string Base64(std::string_view bytes) {
  // Four characters for each started group of three bytes, plus the NUL that EVP_EncodeBlock
  // writes: 4 bytes need 4 * 2 + 1 = 9, and the resize cuts that to 8.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                      reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

// One SMTP reply: its code and its lines' texts joined by line feeds.
struct Reply {
  int code = 0;
  std::string text;
  std::vector<std::string> lines;
};

Error Unexpected(const Reply& r) { return Error::New(std::to_string(r.code) + " " + r.text); }

// One connection to the mail server, plain or (after StartTLS) secured.
// Every wait ends at the deadline or when ctx ends.
class Conn {
 public:
  // Keeps a reference to ctx, so ctx must outlive the connection.
  Conn(const Ctx& ctx, MailClock::time_point deadline) : ctx_(ctx), deadline_(deadline) {}
  ~Conn() {
    if (ssl_) SSL_free(ssl_);
    if (tls_) SSL_CTX_free(tls_);
    if (fd_ >= 0) ::close(fd_);
  }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  Error Dial(const std::string& host, int64_t port);
  // Applies to later waits; Send uses it to give the conversation its own time limit once
  // connected.
  void Extend(MailClock::time_point deadline) { deadline_ = deadline; }
  Error StartTLS(const std::string& host);
  // Already true before the handshake is done. Send returns at once when StartTLS fails, so it
  // relies on this only after a finished handshake.
  bool secured() const { return ssl_ != nullptr; }

  Error Write(std::string_view data);
  Result<Reply> ReadReply();
  // Writes line and CR LF, then reads the reply; an error unless its code
  // is one of want (a 2xx or 3xx family by its first digit when want is a
  // single digit).
  Result<Reply> Command(std::string_view line, std::initializer_list<int> want);
  Result<Reply> Expect(std::initializer_list<int> want);

 private:
  Error Wait(short events);
  Result<size_t> ReadSome(char* buf, size_t n);

  const Ctx& ctx_;
  MailClock::time_point deadline_;
  int fd_ = -1;
  SSL_CTX* tls_ = nullptr;
  SSL* ssl_ = nullptr;
  std::string buf_;
};

// Sleeps in slices of at most 100 ms, because poll knows nothing of ctx: with 2500 ms left it
// polls for 100, then checks ctx and the clock again. The earlier of the connection's and the
// context's deadline counts.
Error Conn::Wait(short events) {
  for (;;) {
    if (Error e = ctx_.Err()) return e;
    auto now = MailClock::now();
    auto until = std::min(deadline_, ctx_.Deadline());
    if (now >= until) return Error::New("i/o timeout");
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count();
    pollfd p{fd_, events, 0};
    int n = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left, 100)));
    if (n > 0) return Error();
    if (n < 0 && errno != EINTR) return Error::New(std::string("poll: ") + std::strerror(errno));
  }
}

// Tries the addresses in the resolver's order and keeps the first that connects; they share one
// deadline. If none does, the last failure is returned.
Error Conn::Dial(const std::string& host, int64_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  const std::string service = std::to_string(port);
  int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
  if (rc != 0) return Error::New("lookup " + host + ": " + gai_strerror(rc));
  Error last = Error::New("no address for " + host);
  for (addrinfo* a = list; a; a = a->ai_next) {
    int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) {
      last = Error::New(std::string("socket: ") + std::strerror(errno));
      continue;
    }
    // Set before the outcome is known because Wait polls fd_. The failing branches put -1 back, so
    // the destructor does not close the same number twice.
    fd_ = fd;
    if (::connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
      if (errno != EINPROGRESS) {
        last = Error::New(std::string("connect: ") + std::strerror(errno));
        ::close(fd);
        fd_ = -1;
        continue;
      }
      if (Error e = Wait(POLLOUT)) {
        last = e;
        ::close(fd);
        fd_ = -1;
        if (ctx_.Done()) break;
        continue;
      }
      // Writable means only that the attempt is over; SO_ERROR tells whether it succeeded, 0
      // meaning connected.
      int so = 0;
      socklen_t len = sizeof so;
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &so, &len);
      if (so != 0) {
        last = Error::New(std::string("connect: ") + std::strerror(so));
        ::close(fd);
        fd_ = -1;
        continue;
      }
    }
    ::freeaddrinfo(list);
    return Error();
  }
  ::freeaddrinfo(list);
  return last;
}

// Certificate checking and the expected host are set up before SSL_connect, since the handshake
// applies them. After a failure the destructor frees what was made.
Error Conn::StartTLS(const std::string& host) {
  tls_ = SSL_CTX_new(TLS_client_method());
  if (!tls_) return Error::New(TLSErrorText("no TLS context"));
  SSL_CTX_set_min_proto_version(tls_, TLS1_2_VERSION);
  SSL_CTX_set_verify(tls_, SSL_VERIFY_PEER, nullptr);
  if (SSL_CTX_set_default_verify_paths(tls_) != 1) return Error::New(TLSErrorText("no trusted certificates"));
  ssl_ = SSL_new(tls_);
  if (!ssl_) return Error::New(TLSErrorText("no TLS session"));
  // Server name indication carries host names only, so an IP address is just matched against the
  // certificate.
  if (IPLiteral(host)) {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_), host.c_str());
  } else {
    SSL_set_tlsext_host_name(ssl_, host.c_str());
    SSL_set1_host(ssl_, host.c_str());
  }
  SSL_set_fd(ssl_, fd_);
  for (;;) {
    int rc = SSL_connect(ssl_);
    if (rc == 1) return Error();
    int why = SSL_get_error(ssl_, rc);
    if (why == SSL_ERROR_WANT_READ || why == SSL_ERROR_WANT_WRITE) {
      CORV_RETURN_IF_ERROR(Wait(why == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT));
      continue;
    }
    long verify = SSL_get_verify_result(ssl_);
    if (verify != X509_V_OK) {
      ERR_clear_error();
      return Error::New(std::string("certificate not trusted: ") + X509_verify_cert_error_string(verify));
    }
    return Error::New(TLSErrorText("handshake failed"));
  }
}

Error Conn::Write(std::string_view data) {
  while (!data.empty()) {
    if (ssl_) {
      int n = SSL_write(ssl_, data.data(), static_cast<int>(std::min<size_t>(data.size(), 1 << 20)));
      if (n > 0) {
        data.remove_prefix(static_cast<size_t>(n));
        continue;
      }
      int why = SSL_get_error(ssl_, n);
      // data is unchanged here, so the next round repeats SSL_write with the same arguments, as
      // OpenSSL requires. A TLS write may have to wait for input, hence the two directions.
      if (why == SSL_ERROR_WANT_READ || why == SSL_ERROR_WANT_WRITE) {
        CORV_RETURN_IF_ERROR(Wait(why == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT));
        continue;
      }
      return Error::New(TLSErrorText("write failed"));
    }
    // MSG_NOSIGNAL turns a write to a closed connection into an error; otherwise SIGPIPE would by
    // default end the program.
    ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (n > 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
      CORV_RETURN_IF_ERROR(Wait(POLLOUT));
      continue;
    }
    return Error::New(std::string("write: ") + std::strerror(errno));
  }
  return Error();
}

// Gives at least one byte or an error, never 0: the end of the stream is an error too, so
// ReadReply cannot spin on a closed connection.
Result<size_t> Conn::ReadSome(char* buf, size_t n) {
  for (;;) {
    if (ssl_) {
      int got = SSL_read(ssl_, buf, static_cast<int>(n));
      if (got > 0) return static_cast<size_t>(got);
      int why = SSL_get_error(ssl_, got);
      if (why == SSL_ERROR_WANT_READ || why == SSL_ERROR_WANT_WRITE) {
        CORV_RETURN_IF_ERROR(Wait(why == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT));
        continue;
      }
      if (why == SSL_ERROR_ZERO_RETURN) return Error::New("the server closed the connection");
      return Error::New(TLSErrorText("the server closed the connection"));
    }
    ssize_t got = ::recv(fd_, buf, n, 0);
    if (got > 0) return static_cast<size_t>(got);
    if (got == 0) return Error::New("the server closed the connection");
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
      CORV_RETURN_IF_ERROR(Wait(POLLIN));
      continue;
    }
    return Error::New(std::string("read: ") + std::strerror(errno));
  }
}

// Collects lines until one without a hyphen after the code: "250-SIZE" goes on, "250 OK" or a bare
// "250" ends the reply. All its lines must carry the same code.
Result<Reply> Conn::ReadReply() {
  constexpr size_t kMaxReply = 64 << 10;
  Reply r;
  for (;;) {
    size_t eol;
    while ((eol = buf_.find('\n')) == std::string::npos) {
      if (buf_.size() > kMaxReply) return Error::New("the server's reply is too long");
      char chunk[4096];
      CORV_ASSIGN_OR_RETURN(size_t n, ReadSome(chunk, sizeof chunk));
      buf_.append(chunk, n);
    }
    std::string line = buf_.substr(0, eol);
    buf_.erase(0, eol + 1);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.size() < 3 || !text::IsDigits(line.substr(0, 3)) ||
        (line.size() > 3 && line[3] != ' ' && line[3] != '-')) {
      return Error::New("the server's reply is not SMTP: " + text::Quote(line));
    }
    int code = std::stoi(line.substr(0, 3));
    if (r.code != 0 && code != r.code) return Error::New("the server's reply mixes codes");
    r.code = code;
    std::string rest = line.size() > 4 ? line.substr(4) : "";
    r.lines.push_back(rest);
    if (!r.text.empty()) r.text += "\n";
    r.text += rest;
    if (line.size() == 3 || line[3] == ' ') return r;
    if (r.lines.size() > 1000) return Error::New("the server's reply is too long");
  }
}

Result<Reply> Conn::Expect(std::initializer_list<int> want) {
  CORV_ASSIGN_OR_RETURN(Reply r, ReadReply());
  for (int w : want) {
    // With w = 2, code 251 passes because 251 / 100 is 2; with w = 250 only 250 itself does.
    if (r.code == w || (w < 10 && r.code / 100 == w)) return r;
  }
  return Unexpected(r);
}

Result<Reply> Conn::Command(std::string_view line, std::initializer_list<int> want) {
  CORV_RETURN_IF_ERROR(Write(std::string(line) + "\r\n"));
  return Expect(want);
}

// The data as it goes on the wire: a line starting with "." gets one more,
// and the end marker follows.
std::string DotStuffed(std::string_view message) {
  std::string out;
  out.reserve(message.size() + 16);
  bool line_start = true;
  for (char c : message) {
    // A line ".x" goes out as "..x" and the receiver takes the extra dot off; without it a line
    // holding a single dot would end the message early.
    if (line_start && c == '.') out += '.';
    out += c;
    line_start = c == '\n';
  }
  if (!text::HasSuffix(out, "\r\n")) out += "\r\n";
  out += ".\r\n";
  return out;
}

class SMTPMailer : public Mailer {
 public:
  explicit SMTPMailer(MailConfig cfg) : cfg_(std::move(cfg)) {}

  Error Send(const Ctx& ctx, std::string_view to, std::string_view subject, std::string_view body) override {
    if (!text::MailboxUsable(cfg_.from))
      return Error::New("addressing the message: the sender address is not usable");
    if (!text::MailboxUsable(to)) return Error::New("addressing the recipient: the address is not usable");
    const std::string server = cfg_.host.find(':') != std::string::npos
                                   ? "[" + cfg_.host + "]:" + std::to_string(cfg_.port)
                                   : cfg_.host + ":" + std::to_string(cfg_.port);

    Conn c(ctx, MailClock::now() + kMailConnectTimeout);
    if (Error e = c.Dial(cfg_.host, cfg_.port)) {
      return Error::Wrap(e, "connecting to the mail server: dial " + server);
    }
    c.Extend(MailClock::now() + kMailConversationLimit);

    // Greeting, then EHLO (HELO when refused).
    std::vector<std::string> extensions;
    Error started = c.Expect({220}).error();
    if (!started) {
      auto ehlo = c.Command("EHLO localhost", {250});
      if (ehlo.ok()) {
        extensions = ehlo->lines;
      } else {
        // This path leaves the extension list empty, so no TLS is started and a configured sign-in
        // goes ahead only when the host is this machine.
        started = c.Command("HELO localhost", {250}).error();
      }
    }
    if (started) return Error::Wrap(started, "starting the mail session");

    // Skips entry 0, the server's greeting, and compares the first word of the others, ignoring
    // case: "SIZE 1000" offers SIZE. The min keeps an empty list in range.
    auto offers = [&](std::string_view name) {
      return std::any_of(extensions.begin() + std::min<size_t>(1, extensions.size()), extensions.end(),
                         [&](const std::string& l) {
                           std::string word = l.substr(0, l.find(' '));
                           return text::EqualFoldASCII(word, name);
                         });
    };
    // Once offered, TLS is binding: a failure ends the sending and does not fall back to clear
    // text. EHLO is repeated because SMTP starts over after the handshake.
    if (offers("STARTTLS")) {
      Error e = c.Command("STARTTLS", {220}).error();
      if (!e) e = c.StartTLS(cfg_.host);
      if (!e) e = c.Command("EHLO localhost", {250}).error();
      if (e) return Error::Wrap(e, "securing the mail session");
    }

    if (!cfg_.username.empty()) {
      if (!c.secured() && !LocalMachine(cfg_.host)) {
        return Error::New(
            "signing in to the mail server: the server does not offer TLS, so the password is not sent");
      }
      std::string plain;
      // PLAIN takes three fields parted by NUL; the first, the identity to act as, stays empty.
      plain += '\0';
      plain += cfg_.username;
      plain += '\0';
      plain += cfg_.password;
      std::string line = "AUTH PLAIN " + Base64(plain);
      OPENSSL_cleanse(plain.data(), plain.size());
      Error e = c.Command(line, {235}).error();
      // Cleared before e is looked at, so the early return cannot skip it.
      OPENSSL_cleanse(line.data(), line.size());
      if (e) return Error::Wrap(e, "signing in to the mail server");
    }

    if (Error e = c.Command("MAIL FROM:<" + cfg_.from + ">", {250}).error()) {
      return Error::Wrap(e, "addressing the message");
    }
    // 251 also means accepted: the recipient is not local and the server will forward.
    if (Error e = c.Command("RCPT TO:<" + std::string(to) + ">", {250, 251}).error()) {
      return Error::Wrap(e, "addressing the recipient");
    }
    Error e = c.Command("DATA", {354}).error();
    // The text gets no reply of its own; the 250 expected next answers the end marker.
    if (!e) e = c.Write(DotStuffed(MailMessage(cfg_, to, subject, body)));
    if (e) return Error::Wrap(e, "writing the message");
    if (Error fin = c.Expect({250}).error()) return Error::Wrap(fin, "finishing the message");
    return c.Command("QUIT", {221}).error();
  }

 private:
  const MailConfig cfg_;
};

class LogMailer : public Mailer {
 public:
  explicit LogMailer(std::shared_ptr<Logger> log) : log_(log ? std::move(log) : Logger::Discard()) {}

  // Answers success although nothing was sent, so the caller cannot tell from the result. The
  // warning carries the recipient and subject, not the body.
  Error Send(const Ctx&, std::string_view to, std::string_view subject, std::string_view) override {
    log_->Warn("no mail server is configured, so this message was not sent",
               {{"to", to}, {"subject", subject}});
    return Error();
  }

 private:
  std::shared_ptr<Logger> log_;
};

}  // namespace

std::shared_ptr<Mailer> NewMailer(const MailConfig& cfg, std::shared_ptr<Logger> log) {
  if (cfg.Configured()) return std::make_shared<SMTPMailer>(cfg);
  return std::make_shared<LogMailer>(std::move(log));
}

std::string EncodeHeaderWord(std::string_view s) {
  // CR and LF fall outside this range, so a text with a line break is encoded and cannot start a
  // header line of its own.
  bool plain = std::all_of(s.begin(), s.end(), [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    return c == '\t' || (c >= 0x20 && c <= 0x7e);
  });
  if (plain) return std::string(s);

  constexpr std::string_view kOpen = "=?utf-8?q?";
  constexpr std::string_view kClose = "?=";
  // An encoded word may have at most 75 characters; 10 and 2 go to the frame, leaving 63.
  constexpr size_t kRoom = 75 - kOpen.size() - kClose.size();
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  std::string word;
  auto flush = [&] {
    if (!out.empty()) out += ' ';
    out.append(kOpen).append(word).append(kClose);
    word.clear();
  };
  size_t i = 0;
  while (i < s.size()) {
    size_t len = 1;
    if (text::DecodeRune(s, i, &len) == text::kBadRune || len == 0) len = 1;
    std::string piece;
    for (size_t k = i; k < i + len && k < s.size(); ++k) {
      auto c = static_cast<unsigned char>(s[k]);
      if (c == ' ') {
        piece += '_';
      } else if (c > ' ' && c <= '~' && c != '=' && c != '?' && c != '_') {
        piece += static_cast<char>(c);
      } else {
        piece += '=';
        piece += kHex[c >> 4];
        piece += kHex[c & 15];
      }
    }
    // A character is never split between words. "é" becomes =C3=A9, 6 characters: ten make 60, and
    // an eleventh would reach 66, so it opens a new word.
    if (!word.empty() && word.size() + piece.size() > kRoom) flush();
    word += piece;
    i += len;
  }
  if (!word.empty() || out.empty()) flush();
  return out;
}

std::string MailMessage(const MailConfig& cfg, std::string_view to, std::string_view subject,
                        std::string_view body) {
  std::string out;
  out += "From: ";
  if (!cfg.from_name.empty()) {
    out += EncodeHeaderWord(cfg.from_name) + " <" + cfg.from + ">";
  } else {
    out += cfg.from;
  }
  out += "\r\nTo: ";
  out += to;
  out += "\r\nSubject: " + EncodeHeaderWord(subject);
  out +=
      "\r\nMIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\nAuto-Submitted: auto-generated\r\n"
      "X-Auto-Response-Suppress: All\r\n\r\n";
  // Both LF and CR LF line ends come out as CR LF; a CR on its own disappears.
  for (char c : body) {
    if (c == '\r') continue;
    if (c == '\n') {
      out += "\r\n";
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace corv::auth
