// The live-update WebSocket (GET /api/ws): streams the hub's events meant
// for the signed-in person to an open page of the web client.
//
// The route's handler (behind the sign-in gate) gives up the request's
// clinic binding, checks the Origin (LiveOriginAllowed) and answers with
// Response::upgrade = AcceptLiveSocket(...). On the taken-over connection the
// socket then:
//   - completes the WebSocket handshake (no subprotocol, no compression;
//     a request that is no WebSocket handshake is answered by the WebSocket
//     server itself and logged as "could not open a live connection");
//   - registers with the hub under the clinic, staff id and role given;
//   - reads and discards whatever the browser sends (that is also where the
//     browser's pongs arrive) until a read fails;
//   - writes each event of its queue as one text message, and every
//     ping_every sends a ping whose pong must come within write_timeout;
//     a write (or ping) that takes longer than write_timeout ends it.
// However it ends (the browser left, a write or pong timed out, its queue
// closed because the hub shut down, or ctx ended), it stops its timer,
// unregisters from the hub and closes the connection at once, without a
// closing handshake.
//
// An open socket keeps its connection's place in the edge's per-address
// connection cap, and its place among the sockets of its session, staff
// member and clinic (realtime::SocketPlaces, taken by the route before the
// upgrade); both are given back when it ends.
//
// Threads: everything of one socket runs on the connection's strand; the
// hub wakes it by posting there. Holds no database connection.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "base/ctx.h"
#include "base/log.h"
#include "domain/values.h"
#include "http/message.h"
#include "realtime/hub.h"

namespace corv::http {

struct LiveSocketOptions {
  std::shared_ptr<realtime::Hub> hub;
  int64_t clinic_id = 0;  // 0 in the clinic edition
  int64_t staff_id = 0;
  domain::Role role;
  std::shared_ptr<Logger> log;
  // Checked at every ping: the socket ends once ctx has ended.
  Ctx ctx;
  std::chrono::milliseconds ping_every{std::chrono::seconds(30)};
  std::chrono::milliseconds write_timeout{std::chrono::seconds(10)};
  // The socket's place (realtime::SocketPlaces::Take), held until the
  // socket ends.
  std::shared_ptr<void> place;
};

// The upgrade function that serves one live-update socket.
UpgradeFn AcceptLiveSocket(LiveSocketOptions opts);

// Whether a live-update socket may be opened for this request: in
// development mode any origin; otherwise only a request from this server's
// own origin, as SameOrigin (origin.h) decides for the edition. *why gets
// the refusal's text.
bool LiveOriginAllowed(const Request& req, bool hosted, bool dev_mode, std::string* why);

}  // namespace corv::http
