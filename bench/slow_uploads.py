#!/usr/bin/env python3
"""Slow uploads held open against a server on loopback.

Opens COUNT connections to 127.0.0.1:PORT, sends on each the head of a POST
whose Content-Length is more than the uploads can send in SECONDS, and then
feeds every body at RATE bytes per second until it is stopped (SIGTERM or
SIGINT) or SECONDS have passed, whichever comes first. Whatever a server sends
back meanwhile is read and dropped, so an echo that streams does not stall
the sender. Prints one "key value" line per figure:

    connected     uploads connected and sent their head (printed as soon as
                  all are, so a caller can start its load after this line)
    open          uploads the server had not closed when they were stopped
    slowest_bps   body rate of the slowest upload still open, bytes/s

Each upload ends by being closed, its body unfinished. Everything is
bounded: COUNT and SECONDS have ceilings, each connect by a timeout, and the
sockets never block once connected.

Usage: slow_uploads.py --port PORT [--count N] [--rate BYTES_PER_S]
                       [--seconds S]
"""

import argparse
import signal
import socket
import sys
import time

MAX_COUNT = 1024
MAX_SECONDS = 3600
TICK = 0.05          # seconds between two rounds of sends
CHUNK = bytes(range(256)) * 64   # 16 KiB of body to send from


class Upload:
    def __init__(self, sock, length):
        self.sock = sock
        self.length = length    # the Content-Length announced
        self.sent = 0           # body bytes sent
        self.closed = None      # why the server ended it, once it has

    def feed(self, due):
        """Sends body bytes up to DUE (never past the announced length)."""
        want = min(due, self.length - 1) - self.sent
        while want > 0:
            try:
                n = self.sock.send(CHUNK[:min(want, len(CHUNK))])
            except BlockingIOError:
                return    # the server reads slower than we send; try next tick
            except OSError as error:
                self.closed = f"send failed: {error}"
                return
            self.sent += n
            want -= n

    def drain(self):
        """Reads and drops what the server sent; notes a close."""
        while True:
            try:
                data = self.sock.recv(65536)
            except BlockingIOError:
                return
            except OSError as error:
                self.closed = f"receive failed: {error}"
                return
            if not data:
                self.closed = "closed by the server"
                return


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--count", type=int, default=32)
    parser.add_argument("--rate", type=int, default=1024,
                        help="body bytes per second on each upload")
    parser.add_argument("--seconds", type=float, default=60.0,
                        help="the uploads stop by themselves after this long")
    parser.add_argument("--path", default="/upload")
    args = parser.parse_args()
    if not 0 < args.count <= MAX_COUNT:
        parser.error(f"--count must be 1 to {MAX_COUNT}")
    if not 0 < args.seconds <= MAX_SECONDS:
        parser.error(f"--seconds must be above 0 and at most {MAX_SECONDS}")
    if args.rate <= 0:
        parser.error("--rate must be positive")

    stop = []
    for sig in (signal.SIGTERM, signal.SIGINT):
        signal.signal(sig, lambda *_: stop.append(True))

    # Twice what the uploads can send in their time, plus a margin: no body
    # ever completes, so each upload holds its request open to the end.
    length = int(args.rate * args.seconds * 2) + 65536
    head = (f"POST {args.path} HTTP/1.1\r\n"
            f"Host: 127.0.0.1:{args.port}\r\n"
            "Content-Type: application/octet-stream\r\n"
            f"Content-Length: {length}\r\n\r\n").encode("ascii")

    end = time.monotonic() + args.seconds
    uploads = []
    try:
        for _ in range(args.count):
            if stop or time.monotonic() > end:
                break
            try:
                sock = socket.create_connection(("127.0.0.1", args.port), timeout=5.0)
                sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
                sock.sendall(head)
            except OSError as error:
                print(f"slow_uploads.py: connect or head failed: {error}", file=sys.stderr)
                continue
            sock.setblocking(False)
            uploads.append(Upload(sock, length))
        print(f"connected {len(uploads)}", flush=True)
        if not uploads:
            print("open 0", flush=True)
            return 1

        start = time.monotonic()
        while not stop and time.monotonic() < end:
            due = int(args.rate * (time.monotonic() - start)) + 1
            for upload in uploads:
                if upload.closed is None:
                    upload.drain()
                if upload.closed is None:
                    upload.feed(due)
            time.sleep(TICK)

        elapsed = max(time.monotonic() - start, 1e-3)
        for upload in uploads:
            if upload.closed is None:
                upload.drain()
        still = [u for u in uploads if u.closed is None]
        print(f"open {len(still)}", flush=True)
        if still:
            print(f"slowest_bps {min(u.sent for u in still) / elapsed:.0f}", flush=True)
        reasons = {}
        for upload in uploads:
            if upload.closed is not None:
                reasons[upload.closed] = reasons.get(upload.closed, 0) + 1
        for reason, n in reasons.items():
            print(f"slow_uploads.py: {n} uploads ended early: {reason}", file=sys.stderr)
    finally:
        for upload in uploads:
            upload.sock.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
