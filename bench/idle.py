#!/usr/bin/env python3
"""Idle keep-alive connections against a server on loopback.

Times sequential GETs, each on a fresh connection, with no other connection
open; then opens COUNT keep-alive connections, sends one GET on each and reads
its answer, holds them all open, reads the server's resident memory and times
the same GETs again. Prints one "key value" line per figure:

    baseline_ms   median time of one GET with nothing else open
    rss_before_kib  VmRSS of the server before the idle connections
    opened        idle connections open (and answered once)
    rss_kib       VmRSS of the server with them open
    loaded_ms     median time of one GET with them open

Everything is bounded: each socket operation by a timeout, the whole run by
--deadline seconds; the connections are closed at the end.

Usage: idle.py --port PORT --pid SERVER_PID [--count N] [--probes N]
"""

import argparse
import resource
import socket
import statistics
import sys
import time

REQUEST = b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"


def raise_file_limit(needed):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft >= needed:
        return
    try:
        resource.setrlimit(resource.RLIMIT_NOFILE, (max(needed, hard), max(needed, hard)))
    except (ValueError, OSError):
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


def read_answer(sock):
    """Reads one answer with a Content-Length; returns its status code."""
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(4096)
        if not chunk:
            raise ConnectionError("connection closed before the answer's head")
        data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value.strip())
    while len(body) < length:
        chunk = sock.recv(4096)
        if not chunk:
            raise ConnectionError("connection closed in the answer's body")
        body += chunk
    return int(head.split(b" ", 2)[1])


def one_get(port, timeout):
    start = time.perf_counter()
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as sock:
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        sock.sendall(REQUEST)
        status = read_answer(sock)
    elapsed = time.perf_counter() - start
    if status != 200:
        raise ConnectionError(f"GET answered {status}")
    return elapsed * 1000.0


def median_get_ms(port, probes, timeout):
    return statistics.median(one_get(port, timeout) for _ in range(probes))


def vm_kib(pid, field):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise ValueError(f"no {field} for pid {pid}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--pid", type=int, required=True)
    parser.add_argument("--count", type=int, default=10000)
    parser.add_argument("--probes", type=int, default=20)
    parser.add_argument("--hold", type=float, default=2.0,
                        help="seconds to hold the connections before measuring")
    parser.add_argument("--deadline", type=float, default=90.0)
    args = parser.parse_args()

    raise_file_limit(args.count + 256)
    end = time.monotonic() + args.deadline
    timeout = 10.0

    print(f"baseline_ms {median_get_ms(args.port, args.probes, timeout):.3f}", flush=True)
    print(f"rss_before_kib {vm_kib(args.pid, 'VmRSS')}", flush=True)

    idle = []
    try:
        for _ in range(args.count):
            if time.monotonic() > end:
                print("idle.py: deadline reached while opening connections", file=sys.stderr)
                break
            sock = socket.create_connection(("127.0.0.1", args.port), timeout=timeout)
            idle.append(sock)
            sock.sendall(REQUEST)
            if read_answer(sock) != 200:
                raise ConnectionError("idle GET not answered 200")
        print(f"opened {len(idle)}", flush=True)
        time.sleep(args.hold)
        print(f"rss_kib {vm_kib(args.pid, 'VmRSS')}", flush=True)
        print(f"loaded_ms {median_get_ms(args.port, args.probes, timeout):.3f}", flush=True)
        alive = sum(1 for sock in idle if still_open(sock))
        print(f"still_open {alive}", flush=True)
    except OSError as error:
        print(f"opened {len(idle)}", flush=True)
        print(f"idle.py: {error} after {len(idle)} connections", file=sys.stderr)
        return 1
    finally:
        for sock in idle:
            sock.close()
    return 0


def still_open(sock):
    """True when the server has not closed the connection."""
    sock.setblocking(False)
    try:
        return sock.recv(1) != b""
    except BlockingIOError:
        return True
    except OSError:
        return False


if __name__ == "__main__":
    sys.exit(main())
