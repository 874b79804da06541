/*
 * Sends one GET over a non-blocking socket and reads just enough of the reply to get its status
 * code. A deadline fixed on entry is passed to each wait, so connecting, sending and receiving
 * draw on one time budget instead of each having its own. Failures along the way end in 0 rather
 * than an error.
 */
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/http_probe.h"

namespace corv::platform {

namespace {

using Clock = std::chrono::steady_clock;

// Clamped at 0 because poll takes a negative timeout as "wait for ever".
int Remaining(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

bool WaitFor(int fd, short events, Clock::time_point deadline) {
  while (true) {
    // The time left is worked out anew on each turn, so repeated signals cannot stretch the wait.
    // A true result may also mean an error or hang-up on fd, which the caller's next socket call
    // reports.
    pollfd p{fd, events, 0};
    int n = poll(&p, 1, Remaining(deadline));
    if (n > 0) return true;
    if (n == 0 || errno != EINTR) return false;
  }
}

// Connects to one address within the deadline; -1 when it cannot.
int Connect(const addrinfo* ai, Clock::time_point deadline) {
  int fd = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
  if (fd < 0) return -1;
  if (connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
    int err = 0;
    socklen_t len = sizeof err;
    // A non-blocking connect normally reports EINPROGRESS. The socket turns writable when the
    // attempt ends, whether it worked or not, so SO_ERROR has to be read to tell which.
    if (errno != EINPROGRESS || !WaitFor(fd, POLLOUT, deadline) ||
        getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
      close(fd);
      return -1;
    }
  }
  return fd;
}

}  // namespace

int ProbeHTTP(const std::string& url, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  const std::string scheme = "http://";
  if (url.rfind(scheme, 0) != 0) return 0;
  const std::string rest = url.substr(scheme.size());
  const size_t slash = rest.find('/');
  // "localhost:8080/api/health" splits into host "localhost", port "8080" and path "/api/health".
  // Without a slash, npos makes substr take the whole rest.
  const std::string authority = rest.substr(0, slash);
  const std::string path = slash == std::string::npos ? "/" : rest.substr(slash);
  const size_t colon = authority.rfind(':');
  const std::string host = authority.substr(0, colon);
  const std::string port = colon == std::string::npos ? "80" : authority.substr(colon + 1);

  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0) return 0;
  int fd = -1;
  for (addrinfo* ai = found; ai && fd < 0 && Remaining(deadline) > 0; ai = ai->ai_next)
    fd = Connect(ai, deadline);
  freeaddrinfo(found);
  if (fd < 0) return 0;

  const std::string request =
      "GET " + path + " HTTP/1.1\r\nHost: " + authority + "\r\nConnection: close\r\n\r\n";
  size_t sent = 0;
  while (sent < request.size()) {
    if (!WaitFor(fd, POLLOUT, deadline)) break;
    // MSG_NOSIGNAL turns a connection closed by the peer into an error return instead of a SIGPIPE
    // that would end the process.
    ssize_t n = send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno != EAGAIN && errno != EINTR) break;
    if (n > 0) sent += static_cast<size_t>(n);
  }
  std::string head;
  // Skipped unless the whole request went out; the size bound stops a peer that never ends its
  // first line.
  while (sent == request.size() && head.find("\r\n") == std::string::npos && head.size() < 1024) {
    if (!WaitFor(fd, POLLIN, deadline)) break;
    char buf[256];
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      break;
    }
    head.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  // "HTTP/1.1 200 OK"
  if (head.rfind("HTTP/", 0) != 0 || head.find("\r\n") == std::string::npos) return 0;
  const size_t space = head.find(' ');
  // Three characters must follow the space. In "HTTP/1.1 200 OK" the space is at 8 and the code at
  // 9 to 11.
  if (space == std::string::npos || space + 4 > head.size()) return 0;
  const std::string code = head.substr(space + 1, 3);
  for (char c : code) {
    if (c < '0' || c > '9') return 0;
  }
  return std::atoi(code.c_str());
}

}  // namespace corv::platform
