// Boost.Asio's and Boost.Beast's compiled parts, built once for the whole
// tree. Every file that includes Asio or Beast is compiled with
// BOOST_ASIO_SEPARATE_COMPILATION and BOOST_BEAST_SEPARATE_COMPILATION (the
// corv_asio library makes them public), so the non-template code of both
// (sockets, the reactor, the HTTP parser, websocket framing, deflate, the
// TLS stream over OpenSSL) is compiled here instead of in each of those
// files.
#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/src.hpp>
#include <utility>  // before Boost.Asio under C++20
