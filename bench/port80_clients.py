#!/usr/bin/env python3
"""Hostile clients for bench/port80: they open connections, hold them and print the server's
resident memory while they do.

  port80_clients.py half-bodies PORT PID COUNT   COUNT requests that announce 1 MiB and send
                                                 all of it but the last byte (for up to 20 s)
  port80_clients.py idle PORT PID COUNT          COUNT connections that send nothing, then one
                                                 fresh request that must be answered

Prints "rss_kb=N" (and for idle "fresh=ok|failed seconds=S") on one line.
"""
import resource
import socket
import sys
import time

BODY = 1024 * 1024


def rss_kb(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return -1


def connect(port):
    s = socket.socket()
    s.settimeout(10)
    s.connect(("127.0.0.1", port))
    return s


def half_bodies(port, pid, count):
    held = []
    for _ in range(count):
        s = connect(port)
        s.sendall(b"POST /state HTTP/1.1\r\nHost: d\r\nContent-Length: %d\r\n\r\n" % BODY)
        s.setblocking(False)
        held.append([s, memoryview(b"x" * (BODY - 1))])
    # All but the last byte of every body, for as long as the server takes them (a server
    # that reads bodies gets them all; one that does not leaves them in the socket buffers).
    end = time.time() + 20
    while time.time() < end and any(len(left) for _, left in held):
        for entry in held:
            s, left = entry
            try:
                entry[1] = left[s.send(left):] if len(left) else left
            except (BlockingIOError, OSError):
                pass
        time.sleep(0.01)
    time.sleep(1)
    print(f"rss_kb={rss_kb(pid)}")


def idle(port, pid, count):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(hard, count + 256)), hard))
    held = []
    for _ in range(count):
        try:
            held.append(connect(port))
        except OSError:
            break
    time.sleep(1)
    start = time.time()
    fresh = "failed"
    try:
        s = connect(port)
        s.sendall(b"GET /state HTTP/1.1\r\nHost: d\r\nConnection: close\r\n\r\n")
        if s.recv(64).startswith(b"HTTP/1.1 200"):
            fresh = "ok"
    except OSError:
        pass
    print(f"rss_kb={rss_kb(pid)} fresh={fresh} seconds={time.time() - start:.2f}")


if __name__ == "__main__":
    mode, port, pid, count = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
    {"half-bodies": half_bodies, "idle": idle}[mode](port, pid, count)
