/*
 * Drives a real WebSocket connection from a test in blocking style. Dial connects, upgrades and
 * hands the stream to a Client, whose Read runs the stream's io_context for a bounded time;
 * nothing happens on the connection between reads. Reads of one client share the stream and its
 * buffer, and one that times out closes the socket. Handshake stands apart: it sends the upgrade
 * as plain HTTP, so that a refusal can be read.
 */
#include "realtime/ws_client.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <utility>  // before Boost.Asio under C++20

namespace corv::testws {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;

const Error ErrTimeout = Error::Sentinel("no message in time");

// Members are destroyed in reverse order, so ioc must stay first: the stream is built on it and
// has to go before it.
struct Client::Impl {
  asio::io_context ioc;
  websocket::stream<beast::tcp_stream> ws{ioc};
  beast::flat_buffer buf;
};

Client::Client(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Client::~Client() { Close(); }

Result<std::unique_ptr<Client>> Client::Dial(int port, const std::string& path,
                                             const std::map<std::string, std::string>& headers) {
  auto impl = std::make_unique<Impl>();
  boost::system::error_code ec;
  asio::ip::tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port));
  beast::get_lowest_layer(impl->ws).socket().connect(ep, ec);
  if (ec) return Error::New("connect: " + ec.message());
  // The decorator changes the upgrade request while handshake builds it, so it must be set before
  // that call. It is stored in the stream, hence the copy of headers.
  impl->ws.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
    for (const auto& [k, v] : headers) req.set(k, v);
  }));
  websocket::response_type res;
  std::string host = "127.0.0.1:" + std::to_string(port);
  // A Host given by the caller is also used as the handshake's host, so the two agree.
  if (auto it = headers.find("Host"); it != headers.end()) host = it->second;
  impl->ws.handshake(res, host, path, ec);
  if (ec) {
    return Error::New("handshake: " + ec.message());
  }
  return std::unique_ptr<Client>(new Client(std::move(impl)));
}

std::pair<int, std::string> Client::Handshake(int port, const std::string& path,
                                              const std::map<std::string, std::string>& headers) {
  namespace bhttp = boost::beast::http;
  asio::io_context ioc;
  beast::tcp_stream stream(ioc);
  boost::system::error_code ec;
  stream.socket().connect(
      asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)), ec);
  // Status 0 means that no reply came; the text is then the system's message.
  if (ec) return {0, ec.message()};
  bhttp::request<bhttp::empty_body> req(bhttp::verb::get, path, 11);
  req.set(bhttp::field::host, "127.0.0.1:" + std::to_string(port));
  req.set(bhttp::field::connection, "Upgrade");
  req.set(bhttp::field::upgrade, "websocket");
  req.set(bhttp::field::sec_websocket_version, "13");
  req.set(bhttp::field::sec_websocket_key, "dGhlIHNhbXBsZSBub25jZQ==");
  // set replaces a field of the same name, so the caller's headers win over the defaults above.
  for (const auto& [k, v] : headers) req.set(k, v);
  bhttp::write(stream, req, ec);
  if (ec) return {0, ec.message()};
  beast::flat_buffer buf;
  bhttp::response_parser<bhttp::string_body> parser;
  bhttp::read_header(stream, buf, parser, ec);
  if (ec) return {0, ec.message()};
  int status = parser.get().result_int();
  // A 101 reply has no body and what follows it is WebSocket data, so only other replies are read
  // to their end.
  if (status != 101) bhttp::read(stream, buf, parser, ec);
  return {status, parser.get().body()};
}

Result<std::string> Client::Read(std::chrono::milliseconds timeout) {
  Impl& s = *impl_;
  bool done = false;
  boost::system::error_code result;
  // The handler writes to this call's locals, and it runs inside run_for on the calling thread, so
  // no lock is needed.
  s.ws.async_read(s.buf, [&](const boost::system::error_code& ec, size_t) {
    done = true;
    result = ec;
  });
  // A context that ran out of work stays stopped, and without restart the next run_for would
  // return at once.
  s.ioc.restart();
  // run_for returns early when the read finishes, so timeout is an upper bound.
  s.ioc.run_for(timeout);
  if (!done) {
    // Give up on this read: closing is the only clean way to end it. The
    // wait for the aborted read is bounded too, so a stream that tries to
    // say goodbye to a silent server cannot hang the test.
    boost::system::error_code ignored;
    beast::get_lowest_layer(s.ws).socket().close(ignored);
    s.ioc.restart();
    s.ioc.run_for(std::chrono::seconds(2));
    return ErrTimeout;
  }
  if (result) return Error::New("read: " + result.message());
  std::string text = beast::buffers_to_string(s.buf.data());
  // The read appends to buf, so a message left here would stand in front of the next one.
  s.buf.consume(s.buf.size());
  return text;
}

void Client::Close() {
  if (!impl_) return;
  boost::system::error_code ignored;
  // Closes the TCP socket directly, without a WebSocket close frame. A second call is harmless
  // because the error is ignored.
  beast::get_lowest_layer(impl_->ws).socket().close(ignored);
}

}  // namespace corv::testws
