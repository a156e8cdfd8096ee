#!/usr/bin/env python3
"""Hostile clients against the real service: what slow, large, greedy or
stalled clients cost it in threads and memory, and that none of them stops
it. Each check prints its figure, its bound and PASS or FAIL.

    python3 tests/stress/hostile_clients.py [--short] [--only NAME,...]

Checks: slow, slow-capped, big-heads, form-bodies, big-listing, descriptors,
non-reading, pipelined, huge-body, huge-head, disconnects, held-listings,
descriptor-bursts, quiet-after-burst.
"""
import multiprocessing
import os
import resource
import socket
import sqlite3
import struct
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import stresslib as sl  # noqa: E402

MiB = 1 << 20
FORM = "Content-Type: application/x-www-form-urlencoded"
# Threads the service may use however many clients wait: its workers (two
# per core it may run on) and its fixed threads (the accept loop, the
# lingering close, the committer and its completer, the store's
# idle-connection timer).
WORKERS_PER_CORE = 2
FIXED_THREADS = 5
THREAD_BOUND = WORKERS_PER_CORE * len(os.sched_getaffinity(0)) + FIXED_THREADS

FULL = dict(heads=5000, bodies=1000, samples=1000, slow_seconds=20, big_heads=50, forms=8,
            listing_notes=10, fd_limit=64, non_readers=100, non_reader_requests=8,
            pipelined=100_000, huge_body=1 << 30, huge_head=10_000_000,
            disconnects=2000, disconnect_rounds=5, held_clients=150, held_memory=1 << 30,
            fd_bursts=[(256, 150, 3), (1024, 800, 1)], burst_notes=100_000,
            quiet_clients=64)
SHORT = dict(heads=1000, bodies=200, samples=300, slow_seconds=8, big_heads=50, forms=8,
             listing_notes=10, fd_limit=64, non_readers=40, non_reader_requests=8,
             pipelined=50_000, huge_body=256 * MiB, huge_head=10_000_000,
             disconnects=2000, disconnect_rounds=5, held_clients=40, held_memory=1 << 30,
             fd_bursts=[(256, 150, 3)], burst_notes=20_000, quiet_clients=32)


def seed(service, user, count, text="probe note"):
    for i in range(count):
        status, _, _ = sl.fetch(f"/new?user={user}&data={text.replace(' ', '+')}+{i}")
        if status != 200:
            raise RuntimeError(f"seeding /new answered {status}")


def insert_rows(db_path, rows):
    db = sqlite3.connect(db_path, timeout=30)
    db.executemany("INSERT INTO notes VALUES(?, ?, ?)", rows)
    db.commit()
    db.close()


# ---------------------------------------------------------------- slow clients

HEAD_START = b"GET /get?user=slow HTTP/1.1\r\nHost: stress\r\nX-Slow: "
BODY_START = (b"POST /new HTTP/1.1\r\nHost: stress\r\n" + FORM.encode() +
              b"\r\nContent-Length: 1000000\r\n\r\nuser=slow&data=")


def trickler(start, count, ready, stop, results):
    """Opens `count` connections, sends `start` on each, then one more byte on
    each every 100 ms until told to stop. Reports (opened, closed by peer)."""
    socks, failed = [], 0
    for _ in range(count):
        try:
            sock = sl.connect(timeout=10)
            sock.sendall(start)
            sock.setblocking(False)
            socks.append(sock)
        except OSError:
            failed += 1
    ready.set()
    opened, closed = len(socks), 0
    tick = time.monotonic()
    while True:
        tick += 0.1
        if stop.wait(max(0.0, tick - time.monotonic())):
            break
        live = []
        for sock in socks:
            try:
                sock.send(b"a")
                live.append(sock)
            except BlockingIOError:
                live.append(sock)
            except OSError:
                closed += 1
                sock.close()
        socks = live
    for sock in socks:
        sock.close()
    results.put((opened, closed + failed))


def start_tricklers(ctx, kind_counts, stop, results):
    """Splits each kind over processes of at most 2,500 connections."""
    procs, events = [], []
    for start, count in kind_counts:
        while count > 0:
            share = min(count, 2500)
            ready = ctx.Event()
            proc = ctx.Process(target=trickler, args=(start, share, ready, stop, results),
                               daemon=True)
            proc.start()
            procs.append(proc)
            events.append(ready)
            count -= share
    return procs, events


def wait_descriptors(service, bound, seconds=20):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline and service.descriptors() > bound:
        time.sleep(0.1)


def check_slow(res, p, capped):
    label = "slow-capped" if capped else "slow"
    cap = None
    if capped:
        cap = sl.PidsCap(200)
        if cap.path is None:
            res.note(label, f"SKIPPED: no pids cgroup could be made ({cap.why})")
            return
        res.note(label, f"service in a {cap.kind} group with pids.max 200")
    try:
        with sl.Service(cap=cap) as service:
            service.start()
            seed(service, "probe", 5)
            sl.fresh_get_latencies(100)
            quarter = p["slow_seconds"] / 4
            base_fds = service.descriptors()
            with sl.Sampler(service):
                before, before_fail = sl.fresh_get_latencies(p["samples"] // 2, seconds=quarter)
            ctx = multiprocessing.get_context("fork")
            stop, results = ctx.Event(), ctx.Queue()
            procs, events = start_tricklers(
                ctx, [(HEAD_START, p["heads"]), (BODY_START, p["bodies"])], stop, results)
            with sl.Sampler(service) as sampler:
                for event in events:
                    event.wait(120)
                opened_after = time.monotonic() - sampler._start
                time.sleep(1.0)
                # Keep sampling for the whole trickle, not just a burst.
                loaded, loaded_fail = sl.fresh_get_latencies(
                    p["samples"], seconds=p["slow_seconds"],
                    deadline=time.monotonic() + p["slow_seconds"] + 10)
            stop.set()
            opened = closed = 0
            for _ in procs:
                o, c = results.get(timeout=60)
                opened, closed = opened + o, closed + c
            for proc in procs:
                proc.join(30)
            alive = service.alive()
            # The unloaded run brackets the loaded one, half before and half
            # after, so that a shared machine's drift cancels out. "After"
            # starts once the service has closed the trickled connections.
            wait_descriptors(service, base_fds + 16)
            time.sleep(0.5)
            after, after_fail = sl.fresh_get_latencies(
                p["samples"] // 2, seconds=quarter, deadline=time.monotonic() + quarter + 10)
            base, base_fail = sorted(before + after), before_fail + after_fail
            res.note(label, f"{p['heads']} head and {p['bodies']} body trickles for "
                     f"{p['slow_seconds']} s: {opened} connections open, {closed} refused "
                     f"or cut by the service")
            res.check(f"{label}/alive", alive, "up" if alive else service.death_text(),
                      "stays up")
            phase = ("while the connections opened" if sampler.peak_at <= opened_after
                     else "during the trickle")
            res.check(f"{label}/threads", sampler.peak_threads <= THREAD_BOUND,
                      f"peak {sampler.peak_threads} threads at {sampler.peak_at:.1f} s, "
                      f"{phase} (opened by {opened_after:.1f} s); {len(sampler.seen)} "
                      f"distinct threads seen", f"<= {THREAD_BOUND}")
            b99, l99 = sl.percentile(base, 0.99), sl.percentile(loaded, 0.99)
            ratio = l99 / b99 if b99 > 0 else float("inf")
            res.check(f"{label}/p99", ratio <= 2.0 and loaded_fail == 0,
                      f"fresh /get p99 {l99 * 1e3:.2f} ms loaded ({len(loaded)} samples, "
                      f"{loaded_fail} failed) vs {b99 * 1e3:.2f} ms unloaded (before "
                      f"{sl.percentile(before, 0.99) * 1e3:.2f}, after "
                      f"{sl.percentile(after, 0.99) * 1e3:.2f}, {base_fail} failed) "
                      f"= {ratio:.2f}x; p50 {sl.percentile(loaded, 0.5) * 1e3:.2f} vs "
                      f"{sl.percentile(base, 0.5) * 1e3:.2f} ms", "<= 2.00x, 0 failed")
            res.note(label, f"peak resident {sl.mib(sampler.peak_rss)}")
            if cap is not None:
                res.note(label, f"pids.events: {cap.events()}")
    finally:
        if cap is not None:
            cap.remove()


# ---------------------------------------------------------------- memory

def check_big_heads(res, p):
    n = p["big_heads"]
    start = (b"POST /new HTTP/1.1\r\nHost: stress\r\n" + FORM.encode() +
             b"\r\nContent-Length: 10\r\n")
    lines = (MiB - len(start) - 2) // 4
    head = start + b"a:\r\n" * lines + b"\r\n"
    with sl.Service() as service:
        service.start()
        sl.fetch("/get?user=warm")
        base = sl.settle_rss(service, 3, 0.5)
        socks = []
        with sl.Sampler(service) as sampler:
            for _ in range(n):
                sock = sl.connect(timeout=60)
                sock.sendall(head)
                socks.append(sock)
            held = sl.settle_rss(service, 20, 1.5)
        alive = service.alive()
        for sock in socks:
            sock.close()
        added = (held - base) * 1024
        total = n * len(head)
        res.check("big-heads/alive", alive, "up" if alive else service.death_text(),
                  "stays up")
        res.check("big-heads/memory", added <= 2 * total,
                  f"{n} x {len(head)}-byte heads stalled: +{added / MiB:.1f} MiB resident "
                  f"({added / total:.2f}x the {total / MiB:.0f} MiB held), "
                  f"peak {sl.mib(sampler.peak_rss)}", f"<= 2x = {2 * total / MiB:.0f} MiB")


def check_form_bodies(res, p):
    n = p["forms"]
    body = b"a&" * (10 * MiB // 2)
    head = (f"POST /new HTTP/1.1\r\nHost: stress\r\n{FORM}\r\n"
            f"Content-Length: {len(body)}\r\n\r\n").encode()
    with sl.Service() as service:
        service.start()
        sl.fetch("/get?user=warm")
        base = sl.settle_rss(service, 3, 0.5)
        barrier = threading.Barrier(n)
        statuses = []

        def post():
            try:
                with sl.connect(timeout=120) as sock:
                    sock.sendall(head)
                    barrier.wait(30)
                    sock.sendall(body)
                    statuses.append(sl.Reader(sock).reply()[0])
            except Exception as error:  # the figure below says what went wrong
                statuses.append(repr(error))

        threads = [threading.Thread(target=post) for _ in range(n)]
        start = time.monotonic()
        with sl.Sampler(service) as sampler:
            for t in threads:
                t.start()
            for t in threads:
                t.join(300)
        took = time.monotonic() - start
        _, hwm = service.memory()
        alive = service.alive()
        added = (max(hwm, sampler.peak_rss) - base) * 1024
        total = n * len(body)
        res.check("form-bodies/replies", alive and statuses == [400] * n,
                  f"replies {sorted(map(str, statuses))} in {took:.1f} s"
                  + ("" if alive else f"; {service.death_text()}"),
                  f"{n} x 400 (no user)")
        res.check("form-bodies/memory", alive and added <= 3 * total,
                  f"{n} x 10 MiB a&a&... at once: peak +{added / MiB:.0f} MiB "
                  f"({added / total:.2f}x the {total / MiB:.0f} MiB sent)",
                  f"<= 3x = {3 * total / MiB:.0f} MiB")


def check_big_listing(res, p):
    n = p["listing_notes"]
    size = 10 * MiB
    with sl.Service() as service:
        ids = [f"big-{i}" for i in range(n)]
        insert_rows(service.db_path, [(i, "big", "<" * size) for i in ids])
        expected = 2 + (n - 1) + sum(7 + len(i) + 6 * size for i in ids)
        service.start()
        sl.fetch("/get?user=warm")
        base = sl.settle_rss(service, 3, 0.5)
        base_anon = service.anon_kib()
        start = time.monotonic()
        # The bound is on what the service itself holds (RssAnon): the pages
        # of a file it may map count in the resident size but are the
        # system's page cache.
        with sl.Sampler(service) as sampler:
            try:
                with sl.connect(timeout=120) as sock:
                    sock.sendall(sl.request_bytes("GET", "/get?user=big"))
                    status, headers, length = sl.Reader(sock).reply(keep_body=False)
                outcome = f"status {status}, {length} body bytes"
                ok = status == 200 and length == expected
            except (OSError, sl.ReplyError) as error:
                outcome, ok = f"no reply ({error})", False
        took = time.monotonic() - start
        _, hwm = service.memory()
        alive = service.alive()
        stored = n * size
        added = (sampler.peak_anon - base_anon) * 1024
        added_rss = (hwm - base) * 1024
        res.check("big-listing/reply", ok and alive, f"{outcome} in {took:.1f} s"
                  + ("" if alive else f"; {service.death_text()}"),
                  f"200 with {expected} bytes")
        res.check("big-listing/memory", alive and added <= 2 * stored,
                  f"/get of {n} x 10 MiB of '<': peak own memory +{added / MiB:.0f} MiB "
                  f"({added / stored:.2f}x the {stored / MiB:.0f} MiB stored; resident "
                  f"with the mapped file +{added_rss / MiB:.0f} MiB)",
                  f"<= 2x = {2 * stored / MiB:.0f} MiB")


# ---------------------------------------------------------------- descriptors

def check_descriptors(res, p):
    limit = p["fd_limit"]
    with sl.Service() as service:
        service.start()
        resource.prlimit(service.pid, resource.RLIMIT_NOFILE, (limit, limit))
        held = service.descriptors()
        spare = limit - held
        socks = []
        for _ in range(spare + 8):
            socks.append(sl.connect(timeout=10))
        time.sleep(0.5)
        # The store has no connection yet: this request must open one.
        first = socks[0]
        try:
            first.sendall(sl.request_bytes("GET", "/new?user=fd&data=at+the+limit"))
            status, _, body = sl.Reader(first).reply()
            outcome = f"status {status}"
            ok = status == 200 and len(body) == 36
        except (OSError, sl.ReplyError) as error:
            outcome, ok = f"no reply ({error.__class__.__name__}: {error})", False
        time.sleep(0.2)
        alive = service.alive()
        res.note("descriptors", f"limit {limit}, {spare + 8} idle connections opened, "
                 f"service held {held} descriptors before")
        res.check("descriptors/store-opens", ok and alive,
                  outcome + ("" if alive else f"; {service.death_text()}"),
                  "200 with a note id, service up")
        last = socks[-1]
        served = "not tried: service is down"
        ok = False
        if alive:
            for sock in socks[1:-1]:
                sock.close()
            start = time.monotonic()
            try:
                last.settimeout(10)
                last.sendall(sl.request_bytes("GET", "/get?user=fd"))
                status, _, _ = sl.Reader(last).reply()
                served = f"status {status} after {time.monotonic() - start:.2f} s"
                ok = status == 200
            except (OSError, sl.ReplyError) as error:
                served = f"no reply ({error})"
        res.check("descriptors/served-after-free", ok and service.alive(), served,
                  "200 once connections close")
        waits = service.stderr_text().count("http: Accept error")
        res.check("descriptors/logged", waits > 0, f"{waits} accept wait lines logged",
                  ">= 1")
        for sock in socks:
            sock.close()


# ---------------------------------------------------------------- non-reading

def check_non_reading(res, p):
    k, m = p["non_readers"], p["non_reader_requests"]
    with sl.Service() as service:
        # Each reply is 1 MiB and each client asks for more than the kernel's
        # socket buffers hold (4 MiB for the sender), so the service cannot
        # hand the replies to the kernel and forget them.
        insert_rows(service.db_path, [(f"w{i}", "wide", "x" * (256 << 10)) for i in range(4)])
        service.start()
        seed(service, "probe", 5)
        request = sl.request_bytes("GET", "/get?user=wide")
        socks = []
        with sl.Sampler(service) as burst:
            for _ in range(k):
                sock = sl.connect(timeout=30, rcvbuf=4096)
                sock.sendall(request * m)
                socks.append(sock)
            # While the replies are being made the workers are busy; once
            # every client's socket is full they must go back to the pool.
            # Wait for the count to stay within the bound for 1.5 s on end.
            deadline = time.monotonic() + 15
            calm_since = time.monotonic()
            while time.monotonic() < deadline and time.monotonic() - calm_since < 1.5:
                if service.threads() > THREAD_BOUND:
                    calm_since = time.monotonic()
                time.sleep(0.05)
        with sl.Sampler(service) as stalled:
            latencies, failures = sl.fresh_get_latencies(100, seconds=2.0)
        alive = service.alive()
        res.check("non-reading/threads", stalled.peak_threads <= THREAD_BOUND,
                  f"{k} clients not reading {m} replies of 1 MiB each: peak "
                  f"{stalled.peak_threads} threads while they stall (peak "
                  f"{burst.peak_threads} while the replies were made)", f"<= {THREAD_BOUND}")
        res.check("non-reading/others-served", alive and failures == 0,
                  f"{failures} of {len(latencies)} fresh /get failed, p99 "
                  f"{sl.percentile(latencies, 0.99) * 1e3:.2f} ms"
                  + ("" if alive else f"; {service.death_text()}"), "0 failed")
        res.note("non-reading", f"peak resident {sl.mib(max(burst.peak_rss, stalled.peak_rss))}")
        complete = 0
        for sock in socks:
            try:
                sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 * MiB)
                reader = sl.Reader(sock)
                for _ in range(m):
                    status, _, length = reader.reply(keep_body=False)
                    complete += status == 200 and length > 4 * (256 << 10)
            except (OSError, sl.ReplyError):
                pass
            sock.close()
        res.check("non-reading/replies", complete == k * m,
                  f"{complete} of {k * m} replies complete once read", "all")


# ---------------------------------------------------------------- holds today

def check_pipelined(res, p):
    n = p["pipelined"]
    with sl.Service() as service:
        service.start()
        seed(service, "pipe", 1)
        base = sl.settle_rss(service, 3, 0.5)
        request = sl.request_bytes("GET", "/get?user=pipe&max=1")
        sock = sl.connect(timeout=60)
        sent = threading.Event()

        def send_all():
            try:
                sock.sendall(request * n)
            except OSError:
                pass
            sent.set()

        sender = threading.Thread(target=send_all, daemon=True)
        with sl.Sampler(service) as sampler:
            sender.start()
            time.sleep(3.0)
            stalled = service.memory()[0]
            count = reply_size = 0
            reader = sl.Reader(sock)
            try:
                for _ in range(n):
                    status, headers, body = reader.reply()
                    count += status == 200
                    reply_size = len(body) + 120
            except (OSError, sl.ReplyError):
                pass
        sock.close()
        added = (sampler.peak_rss - base) * 1024
        replies = n * reply_size
        res.check("pipelined/memory", added <= 4 * MiB,
                  f"{n} requests, replies unread for 3 s: {sl.mib(base)} before, "
                  f"+{added / MiB:.1f} MiB peak (+{(stalled - base) / 1024:.1f} MiB "
                  f"while stalled; the replies come to {replies / MiB:.0f} MiB)", "<= 4 MiB")
        res.check("pipelined/replies", count == n and service.alive(),
                  f"{count} replies of 200 read afterwards", f"{n}")


def check_huge_body(res, p):
    size = p["huge_body"]
    for framing in ("length", "chunked"):
        label = f"huge-body/{framing}"
        with sl.Service() as service:
            service.start()
            sl.fetch("/get?user=warm")
            base = sl.settle_rss(service, 3, 0.5)
            framing_header = (f"Content-Length: {size}" if framing == "length"
                              else "Transfer-Encoding: chunked")
            head = (f"POST /new?user=huge&data=query HTTP/1.1\r\nHost: stress\r\n{FORM}\r\n"
                    f"{framing_header}\r\n\r\n").encode()
            sock = sl.connect(timeout=60)
            pushed = [0]

            def stream():
                block = b"a" * MiB
                if framing == "chunked":
                    block = b"%x\r\n" % MiB + block + b"\r\n"
                try:
                    sock.sendall(head)
                    while pushed[0] < size:
                        sock.sendall(block)
                        pushed[0] += MiB
                    if framing == "chunked":
                        sock.sendall(b"0\r\n\r\n")
                except OSError:
                    pass

            sender = threading.Thread(target=stream, daemon=True)
            start = time.monotonic()
            with sl.Sampler(service) as sampler:
                sender.start()
                try:
                    status, _, body = sl.Reader(sock).reply()
                    outcome = f"status {status}"
                    ok = status == 200 and len(body) == 36
                except (OSError, sl.ReplyError) as error:
                    outcome, ok = f"no reply ({error})", False
                sock.close()
                sender.join(60)
            took = time.monotonic() - start
            _, hwm = service.memory()
            added = (max(hwm, sampler.peak_rss) - base) * 1024
            res.check(f"{label}/reply", ok and service.alive(),
                      f"{outcome} after {took:.1f} s, {pushed[0] / MiB:.0f} MiB sent",
                      "200 with a note id (the query counts)")
            res.check(f"{label}/memory", added <= 32 * MiB,
                      f"{size / MiB:.0f} MiB body: peak +{added / MiB:.1f} MiB",
                      "<= 32 MiB (3x the 10 MiB a form body may hold)")


RAW_431 = (b"HTTP/1.1 431 Request Header Fields Too Large\r\n"
           b"Content-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
           b"431 Request Header Fields Too Large")


def check_huge_head(res, p):
    size = p["huge_head"]
    with sl.Service() as service:
        service.start()
        data = b"GET /get?user=x HTTP/1.1\r\nHost: stress\r\nX-Big: " + b"a" * size
        sock = sl.connect(timeout=10)

        def send():
            try:
                sock.sendall(data)
            except OSError:
                pass

        sender = threading.Thread(target=send, daemon=True)
        start = time.monotonic()
        sender.start()
        got = b""
        try:
            while len(got) < len(RAW_431):
                chunk = sock.recv(4096)
                if not chunk:
                    break
                got += chunk
        except OSError:
            pass
        took = time.monotonic() - start
        sock.close()
        sender.join(10)
        res.check("huge-head/431", got == RAW_431 and took <= 1.0 and service.alive(),
                  f"{'raw 431' if got == RAW_431 else repr(got[:60])} after {took:.3f} s",
                  "raw 431 within 1 s")


def disconnect_batch(head, body, count):
    for batch in range(0, count, 100):
        socks = []
        for i in range(batch, min(count, batch + 100)):
            sock = sl.connect(timeout=10)
            if i % 2:  # every other one leaves with a reset
                sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            sock.sendall(head + body)
            socks.append(sock)
        for sock in socks:
            sock.close()


def wait_threads(service, bound, seconds=10):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline and service.threads() > bound:
        time.sleep(0.1)
    return service.threads()


def trimmed_anon(service, seconds=40):
    """The service's own resident memory (RssAnon, KiB) with malloc's free
    memory handed back: a /get borrows a store connection, and once every
    store connection has closed after its idle while (each close trims
    malloc's free lists) and the figure has stopped falling for a second,
    that is what the service still holds. Returns (KiB, None), or (KiB
    untrimmed, why) when the store kept a connection open past `seconds`."""
    sl.fetch("/get?user=probe&max=1")
    deadline = time.monotonic() + seconds
    while store_descriptors(service) > 0:
        if time.monotonic() >= deadline:
            return service.anon_kib(), (f"{store_descriptors(service)} store descriptors "
                                        f"still open after {seconds} s: not trimmed")
        time.sleep(0.1)
    low, since = service.anon_kib(), time.monotonic()
    while time.monotonic() - since < 1.0 and time.monotonic() < deadline + 5:
        time.sleep(0.1)
        now = service.anon_kib()
        if now < low:
            low, since = now, time.monotonic()
    return low, None


def check_disconnects(res, p):
    n, rounds = p["disconnects"], p["disconnect_rounds"]
    per = n // rounds
    with sl.Service() as service:
        service.start()
        seed(service, "probe", 5)
        base_threads = service.threads()
        # Half the body, with user and data at its start: a service that took
        # a cut body as the whole one would store a note for "cut".
        body = b"user=cut&data=" + b"a" * 49_986
        head = (f"POST /new HTTP/1.1\r\nHost: stress\r\n{FORM}\r\n"
                f"Content-Length: {2 * len(body)}\r\n\r\n").encode()
        # The rounds up to the second pay for what any burst costs once
        # (thread stacks, allocator arenas, the store's connection); from the
        # second to the last they must add nothing. Both ends are measured
        # with malloc's free memory handed back, so what the allocator keeps
        # from one burst to the next is not counted: a leak of the buffer a
        # cut body fills, one per disconnect, adds 50 KiB each.
        settled, after_round, trimmed, why = [], [], {}, []
        with sl.Sampler(service) as sampler:
            for r in range(1, rounds + 1):
                disconnect_batch(head, body, per)
                settled.append(wait_threads(service, THREAD_BOUND))
                after_round.append(sl.settle_rss(service, 3, 0.5))
                if r in (2, rounds):
                    trimmed[r], problem = trimmed_anon(service)
                    if problem:
                        why.append(f"after round {r}: {problem}")
        latencies, failures = sl.fresh_get_latencies(50)
        db = sqlite3.connect(service.db_path, timeout=30)
        cut_rows = db.execute("SELECT count(*) FROM notes WHERE user='cut'").fetchone()[0]
        db.close()
        alive = service.alive()
        res.check("disconnects/served", alive and failures == 0,
                  f"{n} mid-body disconnects, then {failures} of 50 fresh /get failed"
                  + ("" if alive else f"; {service.death_text()}"), "0 failed")
        res.check("disconnects/no-note", cut_rows == 0,
                  f"{cut_rows} notes stored from cut bodies", "0")
        res.check("disconnects/threads", max(settled) <= THREAD_BOUND,
                  f"{settled[-1]} threads after (at most {max(settled)} after a round, "
                  f"peak {sampler.peak_threads}, {base_threads} before)",
                  f"<= {THREAD_BOUND} within 10 s of each round")
        grown = (trimmed[rounds] - trimmed[2]) * 1024
        counted = (rounds - 2) * per
        sent = counted * (len(head) + len(body))
        res.check("disconnects/memory", grown <= sent / 8,
                  f"rounds 3 to {rounds} ({counted} disconnects): {grown / MiB:+.1f} MiB "
                  f"of the service's own resident memory, trimmed "
                  f"({sl.mib(trimmed[2])} after round 2, {sl.mib(trimmed[rounds])} after round "
                  f"{rounds}); resident untrimmed after each round: "
                  + ", ".join(sl.mib(kib) for kib in after_round)
                  + (f"; {'; '.join(why)}" if why else ""),
                  f"<= 1/8 of the {sent / MiB:.0f} MiB they sent; a leaked 50 KiB buffer "
                  f"each would add {counted * len(body) / MiB:.0f} MiB")


# ---------------------------------------------------------------- held listings

BIG_NOTES, BIG_NOTE_SIZE = 30, MiB


def big_note_text(i):
    # One byte that is escaped, then letters: the listing is a little longer
    # than what is stored.
    return "<" + chr(ord("a") + i % 26) * (BIG_NOTE_SIZE - 1)


def add_big_user(db_path):
    db = sqlite3.connect(db_path)
    with db:
        db.executemany("INSERT INTO notes VALUES(?, 'big', ?)",
                       [(f"big-{i:02d}", big_note_text(i)) for i in range(BIG_NOTES)])
        db.executemany("INSERT INTO notes VALUES(?, 'probe', 'p')",
                       [(f"probe-{i}",) for i in range(5)])
    db.close()
    return sl.listing_digest(db_path, "big")


def check_held_listings(res, p):
    """Clients ask for a 30 x 1 MiB listing and never read, the service under
    a memory cgroup: it stays up and small, others are served, and every
    listing that comes arrives whole once read (those stalled while others
    waited for room may have been closed)."""
    k = p["held_clients"]
    cap = sl.MemoryCap(p["held_memory"])
    if cap.path is None:
        res.note("held-listings", f"SKIPPED: no memory cgroup could be made ({cap.why})")
        return
    try:
        with sl.Service(cap=cap) as service:
            expected, length = add_big_user(service.db_path)
            service.start()
            res.note("held-listings", f"service in a {cap.kind} group, memory limit "
                     f"{p['held_memory'] / MiB:.0f} MiB; {k} clients, listing {length / MiB:.1f} MiB")
            unloaded, _ = sl.fresh_get_latencies(p["samples"])
            before = sl.settle_rss(service, 3, 0.5)
            socks = [sl.connect(timeout=120, rcvbuf=64 * 1024) for _ in range(k)]
            with sl.Sampler(service) as stalled:
                for sock in socks:
                    sock.sendall(sl.request_bytes("GET", "/get?user=big&max=-1"))
                # While the listings are being made (up to the ceiling of
                # the temporary files), then once they only wait.
                making, _ = sl.fresh_get_latencies(p["samples"] // 4)
                made_after = sl.wait_quiet_writes(service)
                loaded, failures = sl.fresh_get_latencies(p["samples"])
                time.sleep(2)
            alive = service.alive()
            res.check("held-listings/alive", alive,
                      "up" if alive else f"{service.death_text()}; {cap.events()}",
                      "stays up")
            if not alive:
                return
            # The process's own memory: the pages of the database file it
            # reads through its mapping are the system's page cache, counted
            # in the resident size once for each store connection mapping
            # them.
            res.check("held-listings/memory", stalled.peak_anon <= 150 * 1024,
                      f"peak {sl.mib(stalled.peak_anon)} of its own resident while {k} listings "
                      f"wait ({sl.mib(stalled.peak_rss)} with the mapped file's pages; "
                      f"{sl.mib(before)} before); cgroup: {cap.events()}", "<= 150 MiB")
            p99_unloaded = sl.percentile(unloaded, 0.99)
            p99_loaded = sl.percentile(loaded, 0.99)
            res.check("held-listings/others-served",
                      failures == 0 and p99_loaded <= 2 * max(p99_unloaded, 0.001),
                      f"{failures} of {len(loaded)} fresh /get failed; p99 "
                      f"{p99_loaded * 1000:.2f} ms against {p99_unloaded * 1000:.2f} ms unloaded "
                      f"(while the listings were made, {made_after:.1f} s: p99 "
                      f"{sl.percentile(making, 0.99) * 1000:.2f} ms)",
                      "0 failed, p99 <= 2x unloaded once the listings wait")
            outcomes = [None] * k

            def read(i):
                try:
                    outcomes[i] = sl.read_digest(socks[i])
                except (OSError, sl.ReplyError) as error:
                    outcomes[i] = (0, str(error), 0)

            with sl.Sampler(service) as reading:
                threads = [threading.Thread(target=read, args=(i,)) for i in range(k)]
                for thread in threads:
                    thread.start()
                for thread in threads:
                    thread.join()
            # Those that waited for room past the ceiling made the stalled
            # ones give way: a closed connection is no reply; every reply
            # that came is the listing byte for byte.
            whole = sum(1 for o in outcomes if o == (200, expected, length))
            closed = sum(1 for o in outcomes if o[0] == 0)
            res.check("held-listings/replies", whole + closed == k and whole > 0 and
                      service.alive(),
                      f"{whole} of {k} listings byte for byte, {closed} closed as stalled; "
                      f"peak {sl.mib(reading.peak_rss)} resident while read",
                      "every reply whole")
            for sock in socks:
                sock.close()
    finally:
        cap.remove()


# ---------------------------------------------------------------- descriptor bursts

def add_many_user(db_path, notes):
    db = sqlite3.connect(db_path)
    with db:
        db.executemany("INSERT INTO notes VALUES(?, 'many', 'n')",
                       [(f"{i:08x}-0000-1000-8000-000000000000",) for i in range(notes)])
    db.close()
    # Each pair is ["<36-byte id>","n"], joined by commas.
    return 2 + notes * (2 + 36 + 3 + 1 + 2) + (notes - 1)


class DescriptorPeak:
    """Samples the service's open descriptors every 10 ms."""

    def __init__(self, service):
        self.service = service
        self.peak = 0
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)

    def _run(self):
        while not self._stop.wait(0.01):
            self.peak = max(self.peak, self.service.descriptors())

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join()


def check_descriptor_bursts(res, p):
    """Keep-alive clients all ask for a whole large listing at once under a
    low descriptor limit: nothing stops, every request is answered, and the
    service never holds more descriptors than the limit."""
    notes = p["burst_notes"]
    for limit, k, rounds in p["fd_bursts"]:
        label = f"descriptor-bursts/{limit}"
        with sl.Service() as service:
            length = add_many_user(service.db_path, notes)
            service.start()
            resource.prlimit(service.pid, resource.RLIMIT_NOFILE, (limit, limit))
            socks = [sl.connect(timeout=120, rcvbuf=256 * 1024) for _ in range(k)]
            answered, wrong = 0, []
            with DescriptorPeak(service) as fds:
                for _ in range(rounds):
                    outcomes = [None] * k

                    def ask(i):
                        try:
                            socks[i].sendall(sl.request_bytes("GET", "/get?user=many&max=-1"))
                            status, _, size = sl.Reader(socks[i]).reply(keep_body=False)
                            outcomes[i] = (status, size)
                        except (OSError, sl.ReplyError) as error:
                            outcomes[i] = (0, str(error))

                    threads = [threading.Thread(target=ask, args=(i,)) for i in range(k)]
                    for thread in threads:
                        thread.start()
                    for thread in threads:
                        thread.join()
                    answered += sum(1 for o in outcomes if o == (200, length))
                    wrong += [o for o in outcomes if o != (200, length)][:3]
                    if not service.alive():
                        break
            alive = service.alive()
            stops = service.stderr_text().count("unable to open")
            res.check(f"{label}/answered", alive and answered == k * rounds and stops == 0,
                      f"{answered} of {k * rounds} listings of {notes} notes whole "
                      f"({k} clients x {rounds} rounds)"
                      + (f"; first wrong: {wrong}" if wrong else "")
                      + ("" if alive else f"; {service.death_text()}"),
                      "all, no fatal stop")
            res.check(f"{label}/descriptors", fds.peak <= limit,
                      f"peak {fds.peak} open", f"<= {limit}")
            for sock in socks:
                sock.close()


# ---------------------------------------------------------------- quiet after a burst

def store_descriptors(service):
    """The service's descriptors of the database file, its WAL and its WAL
    index."""
    count = 0
    try:
        names = os.listdir(f"/proc/{service.pid}/fd")
    except OSError:
        return 0
    for name in names:
        try:
            target = os.readlink(f"/proc/{service.pid}/fd/{name}")
        except OSError:
            continue
        if "notes.db" in target:
            count += 1
    return count


def check_quiet_after_burst(res, p):
    """After a burst of large listings, with no request at all, the store
    closes its extra connections and the memory goes back."""
    k = p["quiet_clients"]
    with sl.Service() as service:
        length = add_many_user(service.db_path, p["burst_notes"])
        service.start()
        for _ in range(3):
            status, _, body = sl.fetch("/get?user=many&max=-1", timeout=30)
            assert status == 200 and len(body) == length
        time.sleep(1)
        before = sl.settle_rss(service, 3, 0.5)
        fds_before = store_descriptors(service)
        outcomes = []

        def ask():
            for _ in range(3):
                try:
                    status, _, size = sl.fetch("/get?user=many&max=-1", timeout=60)
                    outcomes.append(status == 200)
                except (OSError, sl.ReplyError):
                    outcomes.append(False)

        with DescriptorPeak(service):
            threads = [threading.Thread(target=ask) for _ in range(k)]
            with sl.Sampler(service) as burst:
                peak_store = 0
                for thread in threads:
                    thread.start()
                while any(t.is_alive() for t in threads):
                    peak_store = max(peak_store, store_descriptors(service))
                    time.sleep(0.02)
        after_burst = service.memory()[0]
        start = time.monotonic()
        settled_at = None
        while time.monotonic() - start < 40:
            time.sleep(0.5)
            rss = service.memory()[0]
            if store_descriptors(service) <= fds_before and rss <= before + 10 * 1024:
                settled_at = time.monotonic() - start
                break
        rss = service.memory()[0]
        res.check("quiet-after-burst/served", all(outcomes) and len(outcomes) == 3 * k,
                  f"{sum(outcomes)} of {3 * k} listings", "all")
        res.check("quiet-after-burst/connections",
                  settled_at is not None and settled_at <= 30,
                  f"store descriptors {fds_before} before, {peak_store} at the peak, "
                  f"{store_descriptors(service)} "
                  + (f"{settled_at:.1f} s after the burst" if settled_at is not None
                     else "40 s after the burst")
                  + f"; resident {sl.mib(before)} before, {sl.mib(burst.peak_rss)} peak, "
                  f"{sl.mib(after_burst)} at the end of the burst, {sl.mib(rss)} after",
                  f"back to {fds_before} descriptors and within 10 MiB of before, within 30 s, "
                  f"with no request")


CHECKS = {
    "slow": lambda r, p: check_slow(r, p, capped=False),
    "slow-capped": lambda r, p: check_slow(r, p, capped=True),
    "big-heads": check_big_heads,
    "form-bodies": check_form_bodies,
    "big-listing": check_big_listing,
    "descriptors": check_descriptors,
    "non-reading": check_non_reading,
    "pipelined": check_pipelined,
    "huge-body": check_huge_body,
    "huge-head": check_huge_head,
    "disconnects": check_disconnects,
    "held-listings": check_held_listings,
    "descriptor-bursts": check_descriptor_bursts,
    "quiet-after-burst": check_quiet_after_burst,
}


if __name__ == "__main__":
    sl.run_checks(CHECKS, SHORT, FULL)
