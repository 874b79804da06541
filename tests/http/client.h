// A small blocking HTTP/1.1 client for the tests: plain sockets to
// 127.0.0.1, one request at a time, keep-alive kept until the server closes.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace corv::testhttp {

struct Reply {
  int status = 0;  // 0 when no reply could be read
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool closed = false;  // the server closed the connection after the reply

  // The first value of a header (names without regard to case), or empty.
  std::string Header(const std::string& name) const;
  std::vector<std::string> Headers(const std::string& name) const;
  bool Has(const std::string& name) const;
};

using HeaderList = std::vector<std::pair<std::string, std::string>>;

class Client {
 public:
  explicit Client(int port, std::string host = "127.0.0.1");
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends one request on the kept connection (opening one when needed) and
  // reads its reply; status 0 when the connection failed.
  Reply Do(const std::string& method, const std::string& target, const HeaderList& headers = {},
           const std::string& body = "", int timeout_ms = 40000);
  Reply Get(const std::string& target, const HeaderList& headers = {}) { return Do("GET", target, headers); }

  // Raw access: writes bytes, reads one reply.
  bool Send(const std::string& bytes);
  Reply Read(bool head = false, int timeout_ms = 40000);
  // True when the server has closed the connection (reads EOF within ms).
  bool ServerClosed(int timeout_ms);
  bool connected() const { return fd_ >= 0; }
  void Close();
  // Later connections leave from this local address (another loopback
  // address such as 127.0.0.2 plays another client).
  void BindFrom(std::string source) { source_ = std::move(source); }
  // Later connections get a send buffer of this size: a large request then
  // waits for the server to read it, as on a slow network.
  void SendBuffer(int bytes) { sndbuf_ = bytes; }

 private:
  bool Connect();
  int port_;
  std::string host_;
  std::string source_;
  int sndbuf_ = 0;
  int fd_ = -1;
  std::string buf_;
};

// One request on a fresh connection.
Reply Fetch(int port, const std::string& method, const std::string& target, const HeaderList& headers = {},
            const std::string& body = "");

}  // namespace corv::testhttp
