// Inside the edge library only: the raw connection that an accepted upgrade
// takes over (see Response::upgrade). Includes Boost.Beast; never include
// this from outside src/http's edge files.
#pragma once

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <utility>  // before Boost.Asio under C++20
#include <memory>
#include <variant>

#include "http/message.h"

namespace corv::http {

struct RawConnection {
  // A connection of the plain listener, or of the TLS listener after its
  // handshake.
  using Stream = std::variant<boost::beast::tcp_stream, boost::beast::ssl_stream<boost::beast::tcp_stream>>;
  Stream stream;
  // Bytes already read past the request's header.
  boost::beast::flat_buffer buffer;
  // The upgrade request as it arrived.
  boost::beast::http::request<boost::beast::http::string_body> request;
  // The connection's place in its client's connection count: whoever takes
  // the connection over keeps it for as long as the connection is open.
  std::shared_ptr<void> place;

  RawConnection(Stream s, boost::beast::flat_buffer b,
                boost::beast::http::request<boost::beast::http::string_body> r)
      : stream(std::move(s)), buffer(std::move(b)), request(std::move(r)) {}
};

}  // namespace corv::http
