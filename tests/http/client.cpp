/*
 * Sends HTTP/1.1 requests over a plain IPv4 socket and parses the replies, for tests that need a
 * hand on the connection itself. Do builds the request text, Send writes it and connects when no
 * socket is open, and Read takes one reply out of the bytes that Fill collects. The socket and the
 * buffer of unread bytes are shared by these calls and dropped together by Close. Read has to
 * follow a Send or an open connection, since without a socket it answers an empty reply at once.
 */
#include "http/client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

namespace corv::testhttp {

std::string Reply::Header(const std::string& name) const {
  for (const auto& [k, v] : headers) {
    if (strcasecmp(k.c_str(), name.c_str()) == 0) return v;
  }
  return "";
}

std::vector<std::string> Reply::Headers(const std::string& name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : headers) {
    if (strcasecmp(k.c_str(), name.c_str()) == 0) out.push_back(v);
  }
  return out;
}

// Tells a header sent with an empty value from one not sent at all, which Header answers alike.
bool Reply::Has(const std::string& name) const {
  for (const auto& [k, v] : headers) {
    if (strcasecmp(k.c_str(), name.c_str()) == 0) return true;
  }
  return false;
}

Client::Client(int port, std::string host) : port_(port), host_(std::move(host)) {}
Client::~Client() { Close(); }

void Client::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  // Unread bytes belong to the closed connection; kept, they would be parsed as the start of the
  // next reply.
  buf_.clear();
}

bool Client::Connect() {
  Close();
  fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd_ < 0) return false;
  int one = 1;
  setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (sndbuf_ > 0) setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &sndbuf_, sizeof sndbuf_);
  if (!source_.empty()) {
    sockaddr_in from{};
    // The port stays zero, so the system picks a free one and only the address is fixed.
    from.sin_family = AF_INET;
    inet_pton(AF_INET, source_.c_str(), &from.sin_addr);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
      Close();
      return false;
    }
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port_));
  inet_pton(AF_INET, host_.c_str(), &a.sin_addr);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    Close();
    return false;
  }
  return true;
}

bool Client::Send(const std::string& bytes) {
  if (fd_ < 0 && !Connect()) return false;
  size_t off = 0;
  while (off < bytes.size()) {
    // MSG_NOSIGNAL makes a write to a closed peer fail with an error, where SIGPIPE would by
    // default end the whole test process. The call may take only part of the bytes, hence the
    // offset.
    ssize_t n = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    off += static_cast<size_t>(n);
  }
  return true;
}

namespace {

// Reads more bytes into buf; false on EOF, error or timeout.
bool Fill(int fd, std::string& buf, std::chrono::steady_clock::time_point until) {
  while (true) {
    // The time left is worked out again on each pass, so interrupted waits do not push the
    // deadline back.
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    char tmp[65536];
    ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    buf.append(tmp, static_cast<size_t>(n));
    return true;
  }
}

}  // namespace

Reply Client::Read(bool head, int timeout_ms) {
  Reply r;
  if (fd_ < 0) return r;
  // One deadline covers head and body together, so a server that trickles bytes cannot stretch the
  // wait.
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  size_t end;
  while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
    if (!Fill(fd_, buf_, until)) {
      Close();
      return r;
    }
  }
  std::string head_text = buf_.substr(0, end);
  // What follows the blank line stays in the buffer: the start of the body, or a further reply
  // already received.
  buf_.erase(0, end + 4);
  size_t line_end = head_text.find("\r\n");
  std::string status_line = head_text.substr(0, line_end);
  // In "HTTP/1.1 200" the code starts at offset 9 and the line is 12 long. Anything shorter has no
  // full code and leaves status 0.
  if (status_line.size() < 12) return r;
  r.status = std::atoi(status_line.c_str() + 9);
  size_t pos = line_end == std::string::npos ? head_text.size() : line_end + 2;
  while (pos < head_text.size()) {
    size_t e = head_text.find("\r\n", pos);
    if (e == std::string::npos) e = head_text.size();
    std::string line = head_text.substr(pos, e - pos);
    size_t colon = line.find(':');
    if (colon != std::string::npos) {
      std::string v = line.substr(colon + 1);
      // For a value of blanks alone the search gives npos, and erase then empties the string.
      v.erase(0, v.find_first_not_of(" \t"));
      r.headers.emplace_back(line.substr(0, colon), v);
    }
    pos = e + 2;
  }
  // These replies have no body even when they state a length, as a HEAD reply may; waiting for one
  // would run into the timeout.
  bool no_body = head || r.status / 100 == 1 || r.status == 204 || r.status == 304;
  std::string cl = r.Header("Content-Length");
  if (!no_body) {
    if (!cl.empty()) {
      size_t n = std::stoull(cl);
      while (buf_.size() < n) {
        if (!Fill(fd_, buf_, until)) break;
      }
      r.body = buf_.substr(0, std::min(n, buf_.size()));
      // Erases only what the body took, so the bytes of a following reply wait for the next Read.
      buf_.erase(0, r.body.size());
    } else {
      while (Fill(fd_, buf_, until)) {
      }
      r.body = std::move(buf_);
      buf_.clear();
      r.closed = true;
    }
  }
  std::string conn = r.Header("Connection");
  if (strcasecmp(conn.c_str(), "close") == 0) r.closed = true;
  if (r.closed) Close();
  return r;
}

bool Client::ServerClosed(int timeout_ms) {
  if (fd_ < 0) return true;
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  std::string extra;
  while (true) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r <= 0) return false;
    char tmp[4096];
    ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    // Late bytes are read and thrown away, so they do not hide the end of the connection behind
    // them.
    if (n <= 0) {
      Close();
      return true;
    }
  }
}

Reply Client::Do(const std::string& method, const std::string& target, const HeaderList& headers,
                 const std::string& body, int timeout_ms) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    // A failure on a new connection is final. A kept one gets a second pass, since the server may
    // have dropped it while it was idle.
    bool fresh = fd_ < 0;
    // The Host header names this server unless the caller names another.
    bool own_host = false;
    for (const auto& [k, v] : headers) own_host = own_host || strcasecmp(k.c_str(), "Host") == 0;
    std::string req = method + " " + target + " HTTP/1.1\r\n";
    if (!own_host) req += "Host: " + host_ + ":" + std::to_string(port_) + "\r\n";
    bool has_length = false;
    for (const auto& [k, v] : headers) {
      req += k + ": " + v + "\r\n";
      if (strcasecmp(k.c_str(), "Content-Length") == 0) has_length = true;
    }
    // POST and PUT state a length of 0 for an empty body. A caller's own Content-Length is sent as
    // given, so a test can state a wrong one.
    if (!has_length && (!body.empty() || method == "POST" || method == "PUT")) {
      req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    }
    req += "\r\n";
    req += body;
    if (!Send(req)) {
      Close();
      if (fresh) return Reply();
      continue;
    }
    Reply r = Read(method == "HEAD", timeout_ms);
    if (r.status == 0 && !fresh) continue;  // a kept connection the server had closed
    return r;
  }
  return Reply();
}

Reply Fetch(int port, const std::string& method, const std::string& target, const HeaderList& headers,
            const std::string& body) {
  Client c(port);
  return c.Do(method, target, headers, body);
}

}  // namespace corv::testhttp
