#!/usr/bin/env python3
"""kill -9 at a random moment while many clients add notes, round after round
on the same database file.

    python3 tests/stress/crash_writes.py [--short] [--rounds N] [--seed S]

Each round starts the service on the file the last round left, runs writers
that each send /new after /new on a keep-alive connection, and kills the
service with SIGKILL after a random time. Then, with the service gone:
PRAGMA integrity_check must say ok, and every note whose /new reply was fully
received, in this round or any before, must be in the table exactly once
with its user and text.
"""
import argparse
import json
import multiprocessing
import os
import random
import shutil
import signal
import sqlite3
import sys
import tempfile
import threading
import time
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import stresslib as sl  # noqa: E402


def writer(number, round_no, deadline, acked, in_flight):
    """Adds notes until the service goes away. A note counts as acknowledged
    only once its whole reply (status line, head and the 36-byte id) is in."""
    seq = 0
    sock = None
    try:
        sock = sl.connect(timeout=5)
        reader = sl.Reader(sock)
        while time.monotonic() < deadline:
            seq += 1
            user = f"crash-{number % 4}"
            data = f"r{round_no}-w{number}-{seq}"
            form = urllib.parse.urlencode({"user": user, "data": data})
            if seq % 2:
                request = sl.request_bytes("GET", f"/new?{form}")
            else:
                request = sl.request_bytes("POST", "/new", form.encode())
            in_flight.append((user, data))
            sock.sendall(request)
            status, _, body = reader.reply()
            if status != 200 or len(body) != 36:
                raise sl.ReplyError(f"status {status}, body {body[:60]!r}")
            in_flight.pop()
            acked.append((body.decode(), user, data))
    except (OSError, sl.ReplyError):
        pass  # the kill cuts every connection; that ends this writer
    finally:
        if sock is not None:
            sock.close()


def writer_process(first, count, round_no, deadline, path):
    acked = [[] for _ in range(count)]
    flying = [[] for _ in range(count)]
    threads = [threading.Thread(target=writer,
                                args=(first + i, round_no, deadline, acked[i], flying[i]))
               for i in range(count)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    with open(path, "w") as f:
        json.dump({"acked": [a for part in acked for a in part],
                   "in_flight": [x for part in flying for x in part]}, f)


def main():
    sl.enter_namespace()
    parser = argparse.ArgumentParser()
    parser.add_argument("--short", action="store_true")
    parser.add_argument("--rounds", type=int)
    parser.add_argument("--writers", type=int)
    parser.add_argument("--seed", type=int, default=int(time.time()))
    args = parser.parse_args()
    rounds = args.rounds or (5 if args.short else 20)
    writers = args.writers or (16 if args.short else 32)
    rng = random.Random(args.seed)
    res = sl.Results()
    res.note("crash", f"{rounds} rounds, {writers} writers, seed {args.seed}")

    workdir = tempfile.mkdtemp(prefix="notesd-crash-")
    service = sl.Service(workdir=workdir)
    ctx = multiprocessing.get_context("fork")
    all_acked = {}
    survived = 0
    lost_total = 0
    try:
        for round_no in range(rounds):
            try:
                service.start()
            except RuntimeError as error:
                res.check(f"crash/round-{round_no}/start", False, str(error),
                          "starts on the file the last kill left")
                break
            kill_after = rng.uniform(0.2, 2.5)
            deadline = time.monotonic() + kill_after + 15
            procs = []
            per_proc = 8
            for first in range(0, writers, per_proc):
                path = os.path.join(workdir, f"acked-{first}.json")
                proc = ctx.Process(target=writer_process,
                                   args=(first, min(per_proc, writers - first), round_no,
                                         deadline, path))
                proc.start()
                procs.append((proc, path))
            time.sleep(kill_after)
            was_alive = service.alive()
            os.kill(service.pid, signal.SIGKILL)
            service.process.wait()
            acked, in_flight = [], []
            for proc, path in procs:
                proc.join(60)
                if os.path.exists(path):
                    part = json.load(open(path))
                    acked += [tuple(a) for a in part["acked"]]
                    in_flight += [tuple(x) for x in part["in_flight"]]
                    os.remove(path)
            for note, user, data in acked:
                all_acked[note] = (user, data)

            check = sl.integrity(service.db_path)
            db = sqlite3.connect(service.db_path, timeout=30)
            rows = {}
            for note, user, data in db.execute("SELECT id, user, data FROM notes"):
                rows.setdefault(note, []).append((user, data))
            stored_texts = {d for got in rows.values() for _, d in got}
            db.close()
            missing = [n for n, want in all_acked.items() if rows.get(n) != [want]]
            doubled = sum(1 for got in rows.values() if len(got) > 1)
            landed = sum(1 for _, data in in_flight if data in stored_texts)
            ok = check == "ok" and not missing and not doubled and was_alive
            survived += ok
            lost_total += len(missing)
            res.check(f"crash/round-{round_no}", ok,
                      f"killed after {kill_after:.2f} s: {len(acked)} acknowledged, "
                      f"{len(missing)} of {len(all_acked)} acknowledged so far missing, "
                      f"{doubled} ids twice, {landed} of {len(in_flight)} in flight stored, "
                      f"integrity {check}"
                      + ("" if was_alive else f"; died before the kill: {service.death_text()}"),
                      "integrity ok, 0 missing")
        res.note("crash", f"{survived} of {rounds} rounds survived, {lost_total} "
                 f"acknowledged notes lost of {len(all_acked)}")
    finally:
        service.close()
        shutil.rmtree(workdir, ignore_errors=True)
    res.finish()


if __name__ == "__main__":
    main()
