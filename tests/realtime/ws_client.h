// A small blocking WebSocket client for the tests (over Beast, kept out of
// this header). One client per socket; used from one thread.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>

#include "base/error.h"

namespace corv::testws {

class Client {
 public:
  ~Client();
  // Connects to 127.0.0.1:port and asks for path with these extra request
  // headers. A refused handshake gives an error.
  static Result<std::unique_ptr<Client>> Dial(int port, const std::string& path,
                                              const std::map<std::string, std::string>& headers);
  // Sends a WebSocket handshake request and returns the reply's HTTP status
  // (101 when accepted; the connection is then dropped) and its body.
  static std::pair<int, std::string> Handshake(int port, const std::string& path,
                                               const std::map<std::string, std::string>& headers);
  // The next text message, or an error when none comes within timeout
  // (ErrTimeout) or the connection ends. Pings are answered only while a
  // Read runs. After ErrTimeout the client is spent: prefer waiting for a
  // later message that must come, over waiting for one that must not.
  Result<std::string> Read(std::chrono::milliseconds timeout);
  void Close();

  struct Impl;

 private:
  explicit Client(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

extern const Error ErrTimeout;

}  // namespace corv::testws
