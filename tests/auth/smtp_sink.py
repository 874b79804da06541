#!/usr/bin/python3
"""A mail server for the tests, on 127.0.0.1 only.

Each accepted message is appended to the output file as one JSON line
{"from", "to", "data"} (data as received, CR LF kept); each AUTH attempt as
{"auth": login, "password": password, "tls": bool}. Options: --tls CERT KEY
offers STARTTLS; --user NAME --password SECRET accepts that sign-in;
--delay SECONDS waits before accepting a message's data. A recipient whose
address starts with "reject" is refused. Prints "ready" once listening and
runs until it is killed.
"""
import argparse
import asyncio
import json
import ssl
import sys
import threading

from aiosmtpd.controller import Controller
from aiosmtpd.smtp import AuthResult, LoginPassword


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--port", type=int, required=True)
    p.add_argument("--out", required=True)
    p.add_argument("--tls", nargs=2)
    p.add_argument("--user", default="")
    p.add_argument("--password", default="")
    p.add_argument("--delay", type=float, default=0)
    a = p.parse_args()

    def record(entry):
        with open(a.out, "a", encoding="utf-8") as f:
            f.write(json.dumps(entry) + "\n")

    class Handler:
        async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
            if address.startswith("reject"):
                return "550 5.1.1 no such mailbox"
            envelope.rcpt_tos.append(address)
            return "250 OK"

        async def handle_DATA(self, server, session, envelope):
            if a.delay:
                await asyncio.sleep(a.delay)
            record({"from": envelope.mail_from, "to": envelope.rcpt_tos,
                    "data": envelope.original_content.decode("utf-8", "replace")})
            return "250 Message accepted for delivery"

    def authenticator(server, session, envelope, mechanism, auth_data):
        if isinstance(auth_data, LoginPassword):
            login = auth_data.login.decode()
            password = auth_data.password.decode()
            record({"auth": login, "password": password, "tls": session.ssl is not None})
            return AuthResult(success=(login == a.user and password == a.password))
        return AuthResult(success=False)

    kwargs = dict(hostname="127.0.0.1", port=a.port, authenticator=authenticator,
                  auth_require_tls=False, decode_data=False)
    if a.tls:
        ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        ctx.load_cert_chain(a.tls[0], a.tls[1])
        kwargs.update(tls_context=ctx, require_starttls=False)
    controller = Controller(Handler(), **kwargs)
    controller.start()
    print("ready", flush=True)
    try:
        # Waits on a lock, not a clock, until the test ends the process
        # (time.sleep fails under a test clock moved back by libfaketime).
        threading.Event().wait()
    finally:
        controller.stop()


if __name__ == "__main__":
    sys.exit(main())
