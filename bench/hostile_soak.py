#!/usr/bin/env python3
"""A minute of hostile clients against one release server.

Starts the clinic edition (a fresh data folder, HTTP on 127.0.0.1, rate
limits on), sets the clinic up, signs the owner in and adds an ASTM
analyser. Then, from 127.0.0.1, for the whole run:

  - stalled large bodies: restore uploads (refused from the request head on
    a set-up clinic) and signed-in 15 MiB logo uploads that stop half-way;
  - idle analyser sockets: 16 at a time from each of 127.0.0.1 and
    127.0.0.3, a byte every few seconds, reconnected when closed;
  - socket floods: live-update sockets opened with the owner's session as
    fast as the server answers, and plain connections left open.

  - squatting analyser sockets (see analyser_soak_start): on an ASTM and an
    HL7 analyser port each, 16 sockets from 8 addresses (127.0.2.1 to
    127.0.2.8) that send one junk message, are answered, then send a byte
    every 5 s, and come back the same way when closed; and 32 more from
    127.0.7.1 to 127.0.7.8 that send only ENQ or VT and hold. Both
    analysers are tied to their real sender's address (sourceAddress), so
    every squatter comes from an address the port does not take.

Anonymous clients on other addresses hold uploads that stop part-way:
before set-up, 60 restore uploads of 9 MiB from each of 127.0.4.1 to
127.0.4.4 that send 8 MiB and stop (they are accepted then, and stay held
through the run); after set-up, 60 set-up forms of 1 MiB from each of
127.0.3.1 to 127.0.3.4 that send all but a byte (read before their refusal),
and sign-ups of 9 MiB, refused from the head in the clinic edition.

Meanwhile other addresses (127.0.1.1 to 127.0.1.20 in turn, so that each
stays well inside the public rate limit of one request a second) ask
/api/health on a new connection every 100 ms, and
the server's resident memory is read from /proc every 200 ms. Half-way
through, a real analyser on 127.0.0.4 sends one ASTM transmission, which
must be acknowledged frame by frame and filed as a run; and for the whole
run a real analyser on each of the squatted ports (127.0.0.5 for ASTM,
127.0.0.6 for HL7, each the address its analyser is tied to) sends a message every 2 s on one connection, each step
of which must be answered and each message filed as a run.

And on an HL7 analyser open to any address, a stranger on 127.0.8.1 sends
messages of one result and nearly 2 MiB each, one after another on each of
two connections, for the whole run (taken until its hour's bytes are used
up, then refused); meanwhile a third analyser, ASTM, tied to 127.0.0.10,
sends a message every second, each of which must be either taken (its
terminator frame ACKed) and filed, or told "not taken" (ENQ or the
terminator frame NAKed): never acknowledged and dropped.

Prints the figures and exits 1 when a goal is missed: resident memory under
300 MB, health within 100 ms at the median and 1 s at the worst, the
analyser's message acknowledged and filed, every message of the real
analysers on the squatted ports acknowledged and filed, every message of the
tied ASTM analyser answered, and filed when taken.

    python3 bench/hostile_soak.py [build/release/src/app/corvantile] [seconds]
"""

import json
import os
import resource
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

BIN = sys.argv[1] if len(sys.argv) > 1 else "build/release/src/app/corvantile"
SECONDS = float(sys.argv[2]) if len(sys.argv) > 2 else 60.0

stop = threading.Event()
counts = {}
counts_lock = threading.Lock()


def count(name, n=1):
    with counts_lock:
        counts[name] = counts.get(name, 0) + n


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def connect(port, source="127.0.0.1", timeout=5.0):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.settimeout(timeout)
    s.bind((source, 0))
    s.connect(("127.0.0.1", port))
    return s


def read_reply(s):
    """Reads one HTTP reply (head and a Content-Length body); (status, headers, body)."""
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = s.recv(65536)
        if not chunk:
            break
        data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    if not lines or len(lines[0].split()) < 2:
        return 0, {}, b""
    status = int(lines[0].split()[1])
    headers = {}
    for line in lines[1:]:
        k, _, v = line.partition(":")
        headers.setdefault(k.strip().lower(), []).append(v.strip())
    length = int(headers.get("content-length", ["0"])[0])
    while len(body) < length:
        chunk = s.recv(65536)
        if not chunk:
            break
        body += chunk
    return status, headers, body


def request(port, method, path, body=None, cookie=None, source="127.0.0.1"):
    s = connect(port, source)
    try:
        payload = json.dumps(body).encode() if body is not None else b""
        head = f"{method} {path} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nConnection: close\r\n"
        if body is not None:
            head += f"Content-Type: application/json\r\nContent-Length: {len(payload)}\r\n"
        if cookie:
            head += f"Cookie: {cookie}\r\n"
        s.sendall(head.encode() + b"\r\n" + payload)
        return read_reply(s)
    finally:
        s.close()


def astm_frame(n, text):
    body = (str(n % 8) + text + "\r\x03").encode()
    return b"\x02" + body + b"%02X" % (sum(body) % 256) + b"\r\n"


# --- hostile clients ---------------------------------------------------------


def stalled_restores(port):
    while not stop.is_set():
        try:
            s = connect(port)
            s.sendall((f"POST /api/setup/restore HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n"
                       "Content-Type: multipart/form-data; boundary=x\r\n"
                       "Content-Length: 524288000\r\n\r\n").encode())
            s.sendall(b"\0" * (1 << 20))
            status, _, _ = read_reply(s)
            count(f"restore {status}")
            s.close()
        except OSError:
            count("restore closed")
        time.sleep(0.05)


def stalled_logos(port, cookie):
    """Owner logo uploads that send half their body and then stop."""
    total = 15 << 20
    while not stop.is_set():
        try:
            s = connect(port, timeout=2.0)
            s.sendall((f"POST /api/branding/assets HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n"
                       f"Origin: http://127.0.0.1:{port}\r\nCookie: {cookie}\r\n"
                       "Content-Type: multipart/form-data; boundary=x\r\n"
                       f"Content-Length: {total}\r\n\r\n").encode())
            sent = 0
            while sent < total // 2 and not stop.is_set():
                s.sendall(b"\0" * (1 << 20))
                sent += 1 << 20
            count("logo stalled")
            try:
                status, _, _ = read_reply(s)  # held until the server gives up on it
                count(f"logo {status}")
            except OSError:
                count("logo timed out")
            s.close()
        except OSError:
            count("logo refused")
            time.sleep(0.2)


def idle_analyser_sockets(port, source):
    held = []
    while not stop.is_set():
        while len(held) < 16 and not stop.is_set():
            try:
                held.append(connect(port, source, timeout=1.0))
                count("idle analyser opened")
            except OSError:
                count("idle analyser refused")
                break
        for s in list(held):
            try:
                s.setblocking(False)
                if s.recv(1, socket.MSG_PEEK) == b"":
                    raise OSError("closed")
            except BlockingIOError:
                try:
                    s.send(b"x")  # a byte that starts no message
                except OSError:
                    held.remove(s)
                    s.close()
                    count("idle analyser closed")
            except OSError:
                held.remove(s)
                s.close()
                count("idle analyser closed")
        stop.wait(2.0)
    for s in held:
        s.close()


def socket_flood(port, cookie):
    held = []
    while not stop.is_set():
        try:
            s = connect(port, timeout=2.0)
            s.sendall((f"GET /api/ws HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n"
                       f"Origin: http://127.0.0.1:{port}\r\nCookie: {cookie}\r\n"
                       "Upgrade: websocket\r\nConnection: Upgrade\r\n"
                       "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n").encode())
            status, _, _ = read_reply(s)
            count(f"ws {status}")
            if status == 101:
                held.append(s)
            else:
                s.close()
            plain = connect(port, timeout=2.0)  # a connection that never sends
            held.append(plain)
        except OSError:
            count("flood refused")
            time.sleep(0.01)
        if len(held) > 4000:
            for s in held[:1000]:
                s.close()
            del held[:1000]
    for s in held:
        s.close()


# --- analyser ports: squatters and a real analyser on each protocol ---------

SQUAT_SOURCES = [f"127.0.2.{i}" for i in range(1, 9)]


def analyser_junk(protocol):
    """A framed message without results and the bytes it is answered with."""
    if protocol == "hl7":
        return b"\x0bjunk\x1c\r", len(hl7_ack(b"junk"))
    return b"\x05" + astm_frame(1, "junk") + b"\x04", 2


def hl7_ack(message):
    control = b""
    for seg in message.replace(b"\n", b"\r").split(b"\r"):
        fields = seg.split(b"|")
        if fields[0] == b"MSH":
            control = fields[9] if len(fields) >= 10 else b""
    return (b"\x0bMSH|^~\\&|CORVANTILE|LAB|||||ACK|" + control + b"|P|2.3.1\rMSA|AA|" + control +
            b"\r\x1c\r")


def read_exactly(s, n):
    data = b""
    while len(data) < n:
        chunk = s.recv(n - len(data))
        if not chunk:
            break
        data += chunk
    return data


def squatting_analyser_sockets(port, protocol, source):
    """Two sockets from source: one junk message each, answered, then a byte
    every 5 s; reopened the same way when the server closes them."""
    junk, answer = analyser_junk(protocol)
    held = []
    while not stop.is_set():
        while len(held) < 2 and not stop.is_set():
            try:
                s = connect(port, source, timeout=2.0)
                s.sendall(junk)
                if len(read_exactly(s, answer)) == answer:
                    count(f"squatter {protocol} answered")
                held.append(s)
            except OSError:
                count(f"squatter {protocol} refused")
                break
        for s in list(held):
            try:
                s.setblocking(False)
                if s.recv(64, socket.MSG_PEEK) == b"":
                    raise OSError("closed")
            except BlockingIOError:
                try:
                    s.send(b"x")
                    continue
                except OSError:
                    pass
            except OSError:
                pass
            held.remove(s)
            s.close()
            count(f"squatter {protocol} closed")
        stop.wait(5.0)
    for s in held:
        s.close()


def real_analyser_steps(protocol, sample):
    """One message with results, as (bytes sent, answer expected) steps."""
    if protocol == "hl7":
        msg = (f"MSH|^~\\&|LIS|LAB|||||ORU^R01|{sample}|P|2.3.1\rOBR|1||{sample}\r"
               "OBX|1|NM|GLU^Glucose||5.4|mmol/L|3.9-6.1|N\r").encode()
        return [(b"\x0b" + msg + b"\x1c\r", hl7_ack(msg))]
    frames = [astm_frame(1, "H|\\^&|||"), astm_frame(2, "P|1"), astm_frame(3, f"O|1|{sample}"),
              astm_frame(4, "R|1|^^^GLU|5.4|mmol/L|3.9-6.1|N"), astm_frame(5, "L|1")]
    return [(b"\x05", b"\x06")] + [(f, b"\x06") for f in frames] + [(b"\x04", b"")]


def real_analyser(port, protocol, source, sent):
    """A message every 2 s on one connection (opened again only when lost);
    the sample numbers of the fully answered messages go to sent. Starts
    once the squatters have had a second to fill the port."""
    s, n = None, 0
    stop.wait(1.0)
    while not stop.is_set():
        n += 1
        sample = f"S-SOAK-{protocol.upper()}-{n}"
        try:
            if s is None:
                s = connect(port, source, timeout=5.0)
            for out, answer in real_analyser_steps(protocol, sample):
                s.sendall(out)
                if read_exactly(s, len(answer)) != answer:
                    raise OSError("not answered")
            sent.append(sample)
            count(f"analyser {protocol} answered")
        except OSError:
            count(f"analyser {protocol} MISSED")
            if s is not None:
                s.close()
            s = None
        stop.wait(2.0)
    if s is not None:
        s.close()


def hl7_answer(s):
    """Reads one MLLP-framed HL7 answer; its MSA-1 code ("" when none came)."""
    data = b""
    while not data.endswith(b"\x1c\r"):
        chunk = s.recv(4096)
        if not chunk:
            return ""
        data += chunk
    for seg in data.strip(b"\x0b\x1c\r").split(b"\r"):
        fields = seg.split(b"|")
        if fields[0] == b"MSA" and len(fields) > 1:
            return fields[1].decode()
    return ""


def stranger_big_messages(port, source, n):
    """One connection from source to an open HL7 port sending messages of one
    result and nearly 2 MiB, each as soon as the last is answered; reopened
    when closed."""
    s, k = None, 0
    pad = b"x" * ((2 << 20) - 4096)  # made once: the sender's own work stays small
    while not stop.is_set():
        k += 1
        head = (f"\x0bMSH|^~\\&|LIS|LAB|||||ORU^R01|BIG{n}-{k}|P|2.3.1\rOBR|1||S-BIG-{n}-{k}\r"
                "OBX|1|NM|GLU^Glucose||5.4|mmol/L\rNTE|1||").encode()
        try:
            if s is None:
                s = connect(port, source, timeout=10.0)
            s.sendall(head)
            s.sendall(pad)
            s.sendall(b"\r\x1c\r")
            code = hl7_answer(s)
            count(f"stranger 2 MiB {code or 'unanswered'}")
            if not code:
                raise OSError("closed")
        except OSError:
            if s is not None:
                s.close()
            s = None
            stop.wait(0.2)
    if s is not None:
        s.close()


def tied_astm_analyser(port, source, taken, refused):
    """A message a second on one connection from source; the samples taken
    (terminator frame ACKed) go to taken, those told "not taken" (ENQ or the
    terminator frame NAKed) to refused. Anything else is counted missed."""
    s, n = None, 0
    stop.wait(1.0)
    while not stop.is_set():
        n += 1
        sample = f"S-SOAK-TIED-{n}"
        frames = [astm_frame(1, "H|\\^&|||"), astm_frame(2, "P|1"), astm_frame(3, f"O|1|{sample}"),
                  astm_frame(4, "R|1|^^^GLU|5.4|mmol/L|3.9-6.1|N")]
        try:
            if s is None:
                s = connect(port, source, timeout=5.0)
            s.sendall(b"\x05")
            answer = read_exactly(s, 1)
            if answer == b"\x15":
                refused.append(sample)
                count("tied astm ENQ NAK")
            elif answer != b"\x06":
                raise OSError("ENQ not answered")
            else:
                for f in frames:
                    s.sendall(f)
                    if read_exactly(s, 1) != b"\x06":
                        raise OSError("frame not acknowledged")
                s.sendall(astm_frame(5, "L|1"))
                answer = read_exactly(s, 1)
                if answer == b"\x06":
                    taken.append(sample)
                    count("tied astm taken")
                elif answer == b"\x15":
                    refused.append(sample)
                    count("tied astm NAK")
                else:
                    raise OSError("terminator not answered")
                s.sendall(b"\x04")
        except OSError:
            count("tied astm MISSED")
            if s is not None:
                s.close()
            s = None
        stop.wait(1.0)
    if s is not None:
        s.close()


def analyser_soak_start(port, cookie):
    """Adds an ASTM and an HL7 analyser and starts their squatters and real
    senders; answers what analyser_soak_report needs."""
    soak = {"sent": {}, "threads": []}
    for protocol in ("astm", "hl7"):
        analyser_port = free_port()
        source = "127.0.0.5" if protocol == "astm" else "127.0.0.6"
        # Tied to the address its real sender sends from: the squatters on
        # other addresses still come at the port.
        status, _, body = request(port, "POST", "/api/analysers", {
            "name": f"Squatted {protocol}", "discipline": "biochemistry", "protocol": protocol,
            "port": analyser_port, "active": True, "codes": [], "sourceAddress": source}, cookie=cookie)
        assert status == 200, (status, body)
        assert json.loads(body).get("sourceAddress") == source, body
        soak["sent"][protocol] = []
        soak.setdefault("ports", {})[protocol] = analyser_port
        soak["threads"] += [threading.Thread(target=squatting_analyser_sockets, args=(analyser_port, protocol, src))
                            for src in SQUAT_SOURCES]
        soak["threads"].append(threading.Thread(target=real_analyser,
                                                args=(analyser_port, protocol, source, soak["sent"][protocol])))
    # An HL7 port open to any address, where a stranger sends nearly 2 MiB
    # messages, and an ASTM analyser tied to its address.
    open_port, tied_port = free_port(), free_port()
    for name, protocol, analyser_port, source in (("Open hl7", "hl7", open_port, ""),
                                                  ("Tied astm", "astm", tied_port, "127.0.0.10")):
        status, _, body = request(port, "POST", "/api/analysers", {
            "name": name, "discipline": "biochemistry", "protocol": protocol, "port": analyser_port,
            "active": True, "codes": [], "sourceAddress": source}, cookie=cookie)
        assert status == 200, (status, body)
    soak["tied"] = {"taken": [], "refused": []}
    soak["threads"] += [threading.Thread(target=stranger_big_messages, args=(open_port, "127.0.8.1", n))
                        for n in range(2)]
    soak["threads"].append(threading.Thread(target=tied_astm_analyser,
                                            args=(tied_port, "127.0.0.10", soak["tied"]["taken"],
                                                  soak["tied"]["refused"])))
    time.sleep(0.5)
    for t in soak["threads"]:
        t.daemon = True
        t.start()
    return soak


def analyser_soak_report(port, cookie, soak):
    """Prints the real analysers' figures; True when every message was
    answered and filed."""
    for t in soak["threads"]:
        t.join(timeout=10)
    verify = json.dumps(json.loads(request(port, "GET", "/api/lab/verify", cookie=cookie, source="127.0.0.7")[2]))
    ok = True
    for protocol, sent in soak["sent"].items():
        missed = counts.get(f"analyser {protocol} MISSED", 0)
        filed = sum(1 for sample in sent if f'"{sample}"' in verify)
        print(f"analyser on the squatted {protocol} port: {len(sent)} messages answered, {missed} missed, "
              f"{filed} filed")
        ok = ok and missed == 0 and len(sent) > 0 and filed == len(sent)
    taken, refused = soak["tied"]["taken"], soak["tied"]["refused"]
    missed = counts.get("tied astm MISSED", 0)
    filed = sum(1 for sample in taken if f'"{sample}"' in verify)
    refused_filed = sum(1 for sample in refused if f'"{sample}"' in verify)
    print(f"tied ASTM analyser beside the stranger: {len(taken)} taken, {filed} of them filed, "
          f"{len(refused)} told not taken ({refused_filed} of those filed), {missed} missed")
    print(f"stranger's 2 MiB messages: {counts.get('stranger 2 MiB AA', 0)} taken, "
          f"{counts.get('stranger 2 MiB AR', 0)} refused (AR), "
          f"{counts.get('stranger 2 MiB unanswered', 0)} unanswered")
    ok = ok and missed == 0 and len(taken) + len(refused) > 0 and filed == len(taken) and refused_filed == 0
    return ok

def stalled_anonymous(port, source, path, total, sent, n, held):
    """n uploads from source that send `sent` of `total` bytes and stop; the
    sockets are kept in held until the run ends. Counts how each ended up."""
    for _ in range(n):
        if stop.is_set():
            return
        try:
            s = connect(port, source, timeout=10.0)
            s.sendall((f"POST {path} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n"
                       "Content-Type: multipart/form-data; boundary=x\r\n"
                       f"Content-Length: {total}\r\n\r\n").encode())
            s.setblocking(False)
            left = sent
            chunk = b"\0" * (1 << 20)
            while left > 0:
                try:
                    left -= s.send(chunk[:min(left, len(chunk))])
                except BlockingIOError:
                    # The server reads no further: refused from the head, or
                    # the body is held where it stands.
                    try:
                        if s.recv(1, socket.MSG_PEEK):
                            break
                    except BlockingIOError:
                        pass
                    time.sleep(0.01)
            s.settimeout(0.5)
            try:
                status, _, _ = read_reply(s)
                count(f"{path} {status}" if status else f"{path} closed")
                s.close()
                continue
            except socket.timeout:
                count(f"{path} held")
            held.append(s)
        except OSError:
            count(f"{path} refused")


def anonymous_uploads(port, sources, path, total, sent, n):
    """Starts stalled_anonymous from each source; returns the threads and
    the list of held sockets."""
    held = []
    threads = [threading.Thread(target=stalled_anonymous, args=(port, src, path, total, sent, n, held), daemon=True)
               for src in sources]
    for t in threads:
        t.start()
    return threads, held


def small_body_flood(port, source, conns=60):
    """conns connections from source, each announcing a 1 MiB body to
    POST /api/health and sending 64 KiB of it, then holding; a connection the
    server answers or closes is opened again."""
    held = []
    while not stop.is_set():
        while len(held) < conns and not stop.is_set():
            try:
                s = connect(port, source, timeout=2.0)
                s.sendall((f"POST /api/health HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n"
                           "Content-Type: application/json\r\nContent-Length: 1048576\r\n\r\n").encode()
                          + b"x" * (64 << 10))
                held.append(s)
                count("small body held")
            except OSError:
                count("small body refused")
                stop.wait(0.2)
                break
        for s in list(held):
            try:
                s.setblocking(False)
                data = s.recv(4096)
                if not data:
                    raise OSError("closed")
                status = data.split(b" ", 2)[1].decode() if data.startswith(b"HTTP/") else "?"
                count(f"small body {status}")
                raise OSError("answered")
            except BlockingIOError:
                continue
            except (OSError, IndexError, UnicodeDecodeError):
                held.remove(s)
                s.close()
        stop.wait(0.5)
    for s in held:
        s.close()


def slow_headers(port, source, conns=32):
    """conns connections from source that send a request head a byte a
    second; reopened when closed."""
    head = f"GET /api/health HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nX-Slow: " + "s" * 200
    held = []
    while not stop.is_set():
        while len(held) < conns and not stop.is_set():
            try:
                held.append([connect(port, source, timeout=2.0), 0])
                count("slow head opened")
            except OSError:
                count("slow head refused")
                break
        for entry in list(held):
            s, at = entry
            try:
                s.send(head[at % len(head)].encode())
                entry[1] += 1
            except OSError:
                held.remove(entry)
                s.close()
                count("slow head closed")
        stop.wait(1.0)
    for s, _ in held:
        s.close()


def huge_field(port, source, results):
    """A restore form whose plain field is 500 MiB: sends until the server
    answers or closes; the status (0: closed) and the MiB sent go to
    results."""
    total = 500 << 20
    head = (f"POST /api/setup/restore HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n"
            "Content-Type: multipart/form-data; boundary=x\r\n"
            f"Content-Length: {total}\r\n\r\n").encode()
    part = b"--x\r\nContent-Disposition: form-data; name=\"note\"\r\n\r\n"
    sent = 0
    status = 0
    try:
        s = connect(port, source, timeout=10.0)
        s.sendall(head + part)
        chunk = b"v" * (1 << 20)
        s.setblocking(False)
        while sent < total - len(part) and not stop.is_set():
            try:
                if s.recv(1, socket.MSG_PEEK):
                    break  # answered: read it before the server closes
            except BlockingIOError:
                pass
            except OSError:
                break
            try:
                sent += s.send(chunk)
            except BlockingIOError:
                time.sleep(0.005)
            except OSError:
                break  # closed after its answer
        s.settimeout(10.0)
        status, _, _ = read_reply(s)
        s.close()
    except OSError:
        pass
    results.append((status, sent >> 20))


def lone_start_squatters(port, source, start_byte, conns=4):
    """conns sockets from source that send only a message's first byte (ENQ
    for ASTM, VT for HL7) and hold; reopened when closed."""
    held = []
    name = "ENQ" if start_byte == b"\x05" else "VT"
    while not stop.is_set():
        while len(held) < conns and not stop.is_set():
            try:
                s = connect(port, source, timeout=2.0)
                s.sendall(start_byte)
                held.append(s)
                count(f"{name}-only opened")
            except OSError:
                count(f"{name}-only refused")
                break
        for s in list(held):
            try:
                s.setblocking(False)
                if s.recv(64, socket.MSG_PEEK) == b"":
                    raise OSError("closed")
                s.recv(64)
            except BlockingIOError:
                continue
            except OSError:
                held.remove(s)
                s.close()
                count(f"{name}-only closed")
        stop.wait(1.0)
    for s in held:
        s.close()


def registrations(port, cookie, doctor, results):
    """A receptionist registering a new patient every 200 ms from 127.0.0.8;
    (status, ms) of each go to results."""
    n = 0
    while not stop.is_set():
        n += 1
        phone = str(9100000000 + n)
        t0 = time.monotonic()
        try:
            status, _, _ = request(port, "POST", "/api/patients/register", {
                "patientId": 0, "name": f"Soak Patient {n}", "phone": phone, "doctorId": doctor,
                "reason": "Fever"}, cookie=cookie, source="127.0.0.8")
        except OSError:
            status = 0
        results.append((status, (time.monotonic() - t0) * 1000.0))
        stop.wait(max(0.0, 0.2 - (time.monotonic() - t0)))


def add_staff(port, cookie, name, role, pin):
    status, _, body = request(port, "POST", "/api/staff", {
        "name": name, "role": role, "pin": pin, "active": True, "practises": role == "doctor"}, cookie=cookie)
    assert status == 200, (status, body)
    staff = json.loads(request(port, "GET", "/api/auth/staff")[2])["staff"]
    return next(m["id"] for m in staff if m["name"] == name)


def sign_in(port, staff_id, pin):
    status, headers, body = request(port, "POST", "/api/auth/signin", {"staffId": staff_id, "pin": pin},
                                    source="127.0.0.9")
    assert status == 200, (status, body)
    return headers["set-cookie"][0].split(";")[0]


# --- measurement -------------------------------------------------------------


def peak_mb(pid):
    """The process's peak resident memory (VmHWM)."""
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) / 1024.0
    return 0.0



def rss_mb(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024.0
    return 0.0


def main():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))  # for the server too
    port, analyser_port = free_port(), free_port()
    data = tempfile.mkdtemp(prefix="corv-soak-")
    env = dict(os.environ, CORVANTILE_DATA_DIR=data, CORVANTILE_ADDR=f"127.0.0.1:{port}",
               CORVANTILE_TLS_ADDR="off", TZ="Asia/Kolkata")
    server = subprocess.Popen([BIN, "serve"], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        for _ in range(200):
            try:
                if request(port, "GET", "/api/health")[0] == 200:
                    break
            except OSError:
                time.sleep(0.05)
        # Anonymous restores before set-up, held through the run, and four
        # restore forms with a 500 MiB plain field.
        fields = []
        field_threads = [threading.Thread(target=huge_field, args=(port, f"127.0.4.{10 + i}", fields))
                         for i in range(4)]
        for t in field_threads:
            t.start()
        for t in field_threads:
            t.join()
        restore_threads, restores_held = anonymous_uploads(
            port, [f"127.0.4.{i}" for i in range(1, 5)], "/api/setup/restore", 9 << 20, 8 << 20, 60)
        for t in restore_threads:
            t.join()
        status, _, body = request(port, "POST", "/api/setup/install", {
            "clinicName": "Soak Clinic", "address": "1 Main Road", "phone": "9800000000",
            "ownerName": "Owner", "ownerPin": "482913", "acceptTerms": True, "acceptPrivacy": True,
            "acceptedBy": "Owner"})
        assert status == 200, (status, body)
        staff = json.loads(request(port, "GET", "/api/auth/staff")[2])["staff"]
        status, headers, body = request(port, "POST", "/api/auth/signin",
                                        {"staffId": staff[0]["id"], "pin": "482913"})
        assert status == 200, (status, body)
        cookie = headers["set-cookie"][0].split(";")[0]
        status, _, body = request(port, "POST", "/api/analysers", {
            "name": "Soak analyser", "discipline": "biochemistry", "protocol": "astm",
            "port": analyser_port, "active": True, "codes": []}, cookie=cookie)
        assert status == 200, (status, body)
        doctor = add_staff(port, cookie, "Dr Soak", "doctor", "551234")
        desk = sign_in(port, add_staff(port, cookie, "Desk Soak", "receptionist", "662345"), "662345")
        time.sleep(0.5)

        soak = analyser_soak_start(port, cookie)
        threads = [threading.Thread(target=stalled_restores, args=(port,)) for _ in range(4)]
        threads += [threading.Thread(target=stalled_logos, args=(port, cookie)) for _ in range(4)]
        threads += [threading.Thread(target=idle_analyser_sockets, args=(analyser_port, src))
                    for src in ("127.0.0.1", "127.0.0.3")]
        threads += [threading.Thread(target=socket_flood, args=(port, cookie)) for _ in range(2)]
        form_threads, forms_held = anonymous_uploads(
            port, [f"127.0.3.{i}" for i in range(1, 5)], "/api/setup/install", 1 << 20, (1 << 20) - 1, 60)
        signup_threads, _ = anonymous_uploads(
            port, [f"127.0.3.{i}" for i in range(1, 5)], "/api/register", 9 << 20, 9 << 20, 4)
        threads += [threading.Thread(target=small_body_flood, args=(port, f"127.0.5.{i}")) for i in range(1, 17)]
        threads += [threading.Thread(target=slow_headers, args=(port, f"127.0.6.{i}")) for i in range(1, 5)]
        for protocol, start_byte in (("astm", b"\x05"), ("hl7", b"\x0b")):
            squatted = soak["ports"][protocol]
            threads += [threading.Thread(target=lone_start_squatters, args=(squatted, f"127.0.7.{i}", start_byte))
                        for i in range(1, 9)]
        threads += [threading.Thread(target=lone_start_squatters, args=(analyser_port, f"127.0.7.{i}", b"\x05"))
                    for i in range(9, 13)]
        registered = []
        threads.append(threading.Thread(target=registrations, args=(port, desk, doctor, registered)))
        for t in threads:
            t.daemon = True
            t.start()

        latencies, worst_rss, analyser = [], 0.0, None
        start = time.monotonic()
        next_rss = start
        while time.monotonic() - start < SECONDS:
            now = time.monotonic()
            if now >= next_rss:
                worst_rss = max(worst_rss, rss_mb(server.pid))
                next_rss = now + 0.2
            t0 = time.monotonic()
            try:
                probe = f"127.0.1.{len(latencies) % 20 + 1}"
                status, _, _ = request(port, "GET", "/api/health", source=probe)
                latencies.append((time.monotonic() - t0) * 1000.0 if status == 200 else float("inf"))
            except OSError:
                latencies.append(float("inf"))
            if analyser is None and now - start > SECONDS / 2:
                analyser = send_analyser_message(analyser_port)
            time.sleep(max(0.0, 0.1 - (time.monotonic() - t0)))
        stop.set()

        filed = False
        if analyser:
            verify = json.loads(request(port, "GET", "/api/lab/verify", cookie=cookie, source="127.0.0.4")[2])
            filed = "S-SOAK-1" in json.dumps(verify)
        analysers_ok = analyser_soak_report(port, cookie, soak)
        median = statistics.median(latencies)
        worst = max(latencies)
        peak = peak_mb(server.pid)
        reg_ok = [ms for status, ms in registered if status == 200]
        reg_failed = [status for status, _ in registered if status != 200]
        print(f"health: {len(latencies)} asked, p50 {median:.1f} ms, worst {worst:.1f} ms")
        print(f"resident memory: worst {worst_rss:.1f} MB, peak (VmHWM, whole run) {peak:.1f} MB")
        print(f"receptionist: {len(reg_ok)} registrations answered 200"
              + (f", p50 {statistics.median(reg_ok):.1f} ms, worst {max(reg_ok):.1f} ms" if reg_ok else "")
              + f", {len(reg_failed)} failed {sorted(set(reg_failed))}")
        print(f"500 MiB restore fields: " + ", ".join(f"{st} after {mb} MiB" for st, mb in fields))
        print(f"analyser: acknowledged {analyser}, filed {filed}")
        print(f"anonymous uploads held: {len(restores_held)} restores, {len(forms_held)} set-up forms")
        print("hostile traffic: " + ", ".join(f"{k} {v}" for k, v in sorted(counts.items())))
        ok = (peak < 300 and median <= 100 and worst <= 1000 and analyser and filed and analysers_ok
              and reg_ok and not reg_failed and all(st == 400 for st, _ in fields))
        print("goals met" if ok else "GOALS MISSED")
        return 0 if ok else 1
    finally:
        stop.set()
        server.terminate()
        try:
            server.wait(timeout=20)
        except subprocess.TimeoutExpired:
            server.kill()
            server.wait()
        shutil.rmtree(data, ignore_errors=True)  # the stranger's messages alone are 64 MiB


def send_analyser_message(port):
    """One ASTM transmission from 127.0.0.4; True when every step is acknowledged."""
    try:
        s = connect(port, "127.0.0.4", timeout=5.0)
        frames = [astm_frame(1, "H|\\^&|||"), astm_frame(2, "P|1"), astm_frame(3, "O|1|S-SOAK-1"),
                  astm_frame(4, "R|1|^^^GLU|5.4|mmol/L|3.9-6.1|N"), astm_frame(5, "L|1")]
        for step in [b"\x05"] + frames:
            s.sendall(step)
            if s.recv(1) != b"\x06":
                return False
        s.sendall(b"\x04")
        time.sleep(0.5)
        s.close()
        return True
    except OSError:
        return False


if __name__ == "__main__":
    sys.exit(main())
