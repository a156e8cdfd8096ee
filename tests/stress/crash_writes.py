#!/usr/bin/env python3
"""kill -9 at a random moment while many clients add, replace and remove
notes, round after round on the same database file.

    python3 tests/stress/crash_writes.py [--short] [--rounds N] [--writers N] [--seed S]

Each round starts the service on the file the last round left, runs writers
that each send, on a keep-alive connection, /new, and /replace and /remove of
notes they made, and kills the service with SIGKILL after a random time.
Then, with the service gone: PRAGMA integrity_check must say ok; every note
is as the last acknowledged write to it left it (in this round or any
before): there once with its user and text, or gone after a /remove; a write
in flight at the kill is wholly applied or absent (a replaced note holds its
old text or its new one, a removed one is there or not, a new one is there
once or not at all); and no id is there twice.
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


def writer(number, round_no, deadline, seed, out):
    """Writes until the service goes away. A write counts as acknowledged
    only once its whole reply is in (the 36-byte id of a /new, "OK")."""
    rng = random.Random(seed)
    seq = 0
    sock = None
    user = f"crash-{number % 4}"
    own = []  # ids made by this writer and not removed
    state = out["state"]  # id -> text, or None once removed
    try:
        sock = sl.connect(timeout=5)
        reader = sl.Reader(sock)
        while time.monotonic() < deadline:
            seq += 1
            data = f"r{round_no}-w{number}-{seq}"
            choice = rng.random()
            if own and choice < 0.25:
                note = rng.choice(own)
                out["pending"] = ["replace", note, state[note], data]
                form = urllib.parse.urlencode({"user": user, "id": note, "data": data})
                expected = b"OK"
                path = "/replace"
            elif own and choice < 0.4:
                note = own.pop(rng.randrange(len(own)))
                out["pending"] = ["remove", note, state[note], None]
                form = urllib.parse.urlencode({"user": user, "id": note})
                expected = b"OK"
                path = "/remove"
            else:
                note = None
                out["pending"] = ["new", None, None, data]
                form = urllib.parse.urlencode({"user": user, "data": data})
                expected = None
                path = "/new"
            if seq % 2:
                request = sl.request_bytes("GET", f"{path}?{form}")
            else:
                request = sl.request_bytes("POST", path, form.encode())
            sock.sendall(request)
            status, _, body = reader.reply()
            if status != 200 or (len(body) != 36 if expected is None else body != expected):
                raise sl.ReplyError(f"status {status}, body {body[:60]!r}")
            kind = out["pending"][0]
            out["pending"] = None
            if kind == "new":
                note = body.decode()
                own.append(note)
                state[note] = data
            elif kind == "replace":
                state[note] = data
            else:
                state[note] = None
            out["users"][note] = user
    except (OSError, sl.ReplyError):
        pass  # the kill cuts every connection; that ends this writer
    finally:
        if sock is not None:
            sock.close()


def writer_process(first, count, round_no, deadline, seed, path):
    outs = [{"state": {}, "users": {}, "pending": None} for _ in range(count)]
    threads = [threading.Thread(target=writer,
                                args=(first + i, round_no, deadline, seed + first + i, outs[i]))
               for i in range(count)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    with open(path, "w") as f:
        json.dump(outs, f)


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
    expected = {}  # id -> (user, text, or None once removed)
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
            seed = rng.randrange(1 << 30)
            for first in range(0, writers, per_proc):
                path = os.path.join(workdir, f"acked-{first}.json")
                proc = ctx.Process(target=writer_process,
                                   args=(first, min(per_proc, writers - first), round_no,
                                         deadline, seed, path))
                proc.start()
                procs.append((proc, path))
            time.sleep(kill_after)
            was_alive = service.alive()
            os.kill(service.pid, signal.SIGKILL)
            service.process.wait()
            acked = 0
            pending = []
            for proc, path in procs:
                proc.join(60)
                if os.path.exists(path):
                    for out in json.load(open(path)):
                        for note, text in out["state"].items():
                            # The state a writer last had acknowledged.
                            expected[note] = (out["users"][note], text)
                            acked += 1
                        if out["pending"] is not None:
                            pending.append(out["pending"])
                    os.remove(path)

            check = sl.integrity(service.db_path)
            db = sqlite3.connect(service.db_path, timeout=30)
            rows = {}
            for note, user, data in db.execute("SELECT id, user, data FROM notes"):
                rows.setdefault(note, []).append((user, data))
            db.close()
            # What each note may hold: its acknowledged state, or either side
            # of the write in flight on it.
            allowed = {note: {text} for note, (_, text) in expected.items()}
            flying_new = []
            for kind, note, before, after in pending:
                if kind == "new":
                    flying_new.append(after)
                else:
                    allowed[note] = {before, after}
            wrong = []
            for note, texts in allowed.items():
                got = rows.get(note, [])
                user = expected[note][0]
                if len(got) > 1 or (got and (got[0][0] != user or got[0][1] not in texts)) or \
                        (not got and None not in texts):
                    wrong.append(note)
            doubled = sum(1 for got in rows.values() if len(got) > 1)
            stored_texts = [d for got in rows.values() for _, d in got]
            landed = sum(1 for data in flying_new if data in stored_texts)
            new_twice = sum(1 for data in flying_new if stored_texts.count(data) > 1)
            applied = sum(1 for kind, note, before, after in pending
                          if kind != "new" and [r[1] for r in rows.get(note, [])] == (
                              [after] if after is not None else []))
            # What the kill left of a write in flight is the truth from here on.
            for kind, note, before, after in pending:
                if kind != "new":
                    got = rows.get(note, [])
                    expected[note] = (expected[note][0], got[0][1] if got else None)
            ok = check == "ok" and not wrong and not doubled and not new_twice and was_alive
            survived += ok
            lost_total += len(wrong)
            res.check(f"crash/round-{round_no}", ok,
                      f"killed after {kill_after:.2f} s: {acked} notes written this round, "
                      f"{len(wrong)} of {len(expected)} not as acknowledged, {doubled} ids twice, "
                      f"in flight: {landed} of {len(flying_new)} new stored, {applied} of "
                      f"{len(pending) - len(flying_new)} replace/remove applied, "
                      f"integrity {check}"
                      + ("" if was_alive else f"; died before the kill: {service.death_text()}"),
                      "integrity ok, every note as acknowledged, in-flight writes whole or absent")
        res.note("crash", f"{survived} of {rounds} rounds survived, {lost_total} "
                 f"notes not as acknowledged of {len(expected)}")
    finally:
        service.close()
        shutil.rmtree(workdir, ignore_errors=True)
    res.finish()


if __name__ == "__main__":
    main()
