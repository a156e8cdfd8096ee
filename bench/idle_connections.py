#!/usr/bin/env python3
"""Idle keep-alive connections: what they cost the service, and whether a new
connection is still answered as fast while they are open.

Starts build/release/notesd in a scratch directory (port 3000, loopback only),
measures its resident memory and the latency of /get on fresh connections,
opens N idle keep-alive connections (each has served one request), and
measures both again.

    python3 bench/idle_connections.py [--idle 10000] [--samples 2000]
"""
import argparse
import os
import resource
import socket
import sqlite3
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
REQUEST = b"GET /get?user=bench&max=5 HTTP/1.1\r\nHost: x\r\n\r\n"


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def threads(pid):
    return len(os.listdir(f"/proc/{pid}/task"))


def read_reply(sock):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(65536)
        if not chunk:
            raise RuntimeError("connection closed")
        data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    length = 0
    for line in head.split(b"\r\n"):
        if line.lower().startswith(b"content-length:"):
            length = int(line.split(b":")[1])
    while len(body) < length:
        body += sock.recv(65536)
    return head


def fresh_get_latencies(samples):
    latencies = []
    for _ in range(samples):
        start = time.perf_counter()
        sock = socket.create_connection(("127.0.0.1", 3000))
        sock.sendall(REQUEST)
        read_reply(sock)
        latencies.append(time.perf_counter() - start)
        sock.close()
    latencies.sort()
    return latencies


def percentile(sorted_values, p):
    return sorted_values[min(len(sorted_values) - 1, int(len(sorted_values) * p))]


def wait_listening():
    for _ in range(400):
        try:
            socket.create_connection(("127.0.0.1", 3000)).close()
            return
        except OSError:
            time.sleep(0.025)
    raise RuntimeError("service did not start")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--idle", type=int, default=10000)
    parser.add_argument("--samples", type=int, default=2000)
    args = parser.parse_args()

    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    if hard < args.idle + 100:
        sys.exit(f"descriptor limit {hard} is too low for {args.idle} connections")

    workdir = tempfile.mkdtemp(prefix="notesd-bench-")
    os.mkdir(os.path.join(workdir, "db"))
    db = sqlite3.connect(os.path.join(workdir, "db", "notes.db"))
    db.executescript(open(os.path.join(ROOT, "db", "schema.sql")).read())
    db.executemany("INSERT INTO notes VALUES(?, 'bench', ?)",
                   [(f"id{i}", f"note {i}") for i in range(5)])
    db.commit()
    db.close()

    binary = os.path.join(ROOT, "build", "release", "notesd")
    service = subprocess.Popen([binary], cwd=workdir, stdout=subprocess.DEVNULL,
                               preexec_fn=lambda: resource.setrlimit(
                                   resource.RLIMIT_NOFILE, (hard, hard)))
    try:
        wait_listening()
        fresh_get_latencies(200)  # warm up
        base_rss = rss_kib(service.pid)
        base = fresh_get_latencies(args.samples)

        idle = []
        for _ in range(args.idle):
            sock = socket.create_connection(("127.0.0.1", 3000))
            sock.sendall(REQUEST)
            read_reply(sock)
            idle.append(sock)
        time.sleep(0.5)
        idle_rss = rss_kib(service.pid)
        loaded = fresh_get_latencies(args.samples)

        added = idle_rss - base_rss
        print(f"idle connections:        {args.idle}")
        print(f"service threads:         {threads(service.pid)}")
        print(f"resident memory:         {base_rss} KiB -> {idle_rss} KiB "
              f"(+{added} KiB, {added * 1024 / args.idle:.0f} bytes each)")
        for name, values in (("without idle", base), ("with idle", loaded)):
            print(f"fresh /get {name:13s} p50 {percentile(values, 0.5) * 1e6:7.0f} us"
                  f"   p99 {percentile(values, 0.99) * 1e6:7.0f} us")
        print(f"p99 ratio:               {percentile(loaded, 0.99) / percentile(base, 0.99):.2f}")
        for sock in idle:
            sock.close()
    finally:
        service.kill()
        service.wait()


if __name__ == "__main__":
    main()
