#!/usr/bin/env python3
"""Many clients at once mixing /new, /replace, /remove and /get on shared
users; afterwards the database must agree with every reply.

    python3 tests/stress/mixed_clients.py [--short] [--clients N] [--seconds S]

Each client keeps a log of its requests (what it sent, the reply, when it
started and when the reply was complete). Afterwards:
  - no request went unanswered, none was answered 5xx or anything but 200,
    and the service is still up;
  - every id answered by /new is in the table once, with the last text its
    client gave it, unless that client removed it;
  - each shared note (replaced by many clients at once) is in the table once,
    holding a text that some replace could have left last: one whose reply
    came no earlier than the start of every other replace of it;
  - no other row exists; a /remove under the wrong user removed nothing;
  - every pair a /get listed was a text written under that id for that user;
  - PRAGMA integrity_check says ok.
"""
import argparse
import json
import multiprocessing
import os
import random
import sqlite3
import sys
import tempfile
import threading
import time
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import stresslib as sl  # noqa: E402

USERS = [f"mix-{i}" for i in range(8)]
SHARED_PER_USER = 4
# Operation weights: new, replace own, replace shared, remove own,
# remove under the wrong user or an unknown id, get.
WEIGHTS = [("new", 30), ("replace-own", 12), ("replace-shared", 15), ("remove-own", 10),
           ("remove-foreign", 5), ("get", 28)]


class Client:
    """One client: a keep-alive connection, now and then a fresh one."""

    def __init__(self, number, shared, end, log):
        self.number = number
        self.rng = random.Random(number)
        self.shared = shared
        self.end = end
        self.log = log
        self.sock = None
        self.reader = None
        self.seq = 0
        self.own = {}  # id -> user, the notes this client made and still has

    def text(self):
        self.seq += 1
        return f"c{self.number}-{self.seq} <&> {'é' * self.rng.randrange(3)}+%;="

    def send(self, path, params):
        """Sends one request, GET with a query or POST with a form body, and
        returns (status, body); raises on a lost reply."""
        form = urllib.parse.urlencode(params)
        fresh = self.sock is None or self.rng.random() < 0.1
        if fresh and self.sock is not None:
            self.sock.close()
            self.sock = None
        if self.sock is None:
            self.sock = sl.connect(timeout=30)
            self.reader = sl.Reader(self.sock)
        extra = ["Connection: close"] if fresh and self.rng.random() < 0.5 else []
        if self.rng.random() < 0.5:
            data = sl.request_bytes("GET", f"{path}?{form}", headers=extra)
        else:
            data = sl.request_bytes("POST", path, form.encode(), headers=extra)
        try:
            self.sock.sendall(data)
            status, headers, body = self.reader.reply()
        except Exception:
            self.sock.close()
            self.sock = None
            raise
        if extra or headers.get("connection", "").lower() == "close":
            self.sock.close()
            self.sock = None
        return status, body

    def step(self):
        op = self.rng.choices([w[0] for w in WEIGHTS], [w[1] for w in WEIGHTS])[0]
        if op in ("replace-own", "remove-own") and not self.own:
            op = "new"
        entry = {"op": op, "client": self.number}
        if op == "new":
            entry.update(user=self.rng.choice(USERS), data=self.text())
            params = {"user": entry["user"], "data": entry["data"]}
            path = "/new"
        elif op in ("replace-own", "replace-shared"):
            if op == "replace-own":
                note = self.rng.choice(list(self.own))
                user = self.own[note]
            else:
                note, user = self.rng.choice(self.shared)
            entry.update(user=user, id=note, data=self.text())
            params = {"user": user, "data": entry["data"], "id": note}
            path = "/replace"
        elif op == "remove-own":
            note = self.rng.choice(list(self.own))
            entry.update(user=self.own[note], id=note)
            params = {"user": entry["user"], "id": note}
            path = "/remove"
        elif op == "remove-foreign":
            note, owner = self.rng.choice(self.shared)
            if self.rng.random() < 0.5:
                note = f"no-such-note-{self.rng.randrange(1 << 30)}"
            entry.update(user=self.rng.choice([u for u in USERS if u != owner]), id=note)
            params = {"user": entry["user"], "id": note}
            path = "/remove"
        else:
            entry.update(user=self.rng.choice(USERS), max=self.rng.choice([None, 0, 1, 5, 20]))
            params = {"user": entry["user"]}
            if entry["max"] is not None:
                params["max"] = str(entry["max"])
            path = "/get"
        entry["t0"] = time.monotonic()
        try:
            status, body = self.send(path, params)
        except Exception as error:
            entry.update(t1=time.monotonic(), lost=f"{error.__class__.__name__}: {error}")
            self.log.append(entry)
            return
        entry.update(t1=time.monotonic(), status=status)
        if status == 200:
            if op == "new":
                entry["id"] = body.decode("latin-1")
                self.own[entry["id"]] = entry["user"]
            elif op == "remove-own":
                del self.own[entry["id"]]
            elif op == "get":
                try:
                    entry["pairs"] = json.loads(body.decode("utf-8"))
                except ValueError as error:
                    entry["bad_json"] = str(error)
        else:
            entry["body"] = body[:200].decode("latin-1")
        self.log.append(entry)

    def run(self):
        while time.monotonic() < self.end:
            self.step()
        if self.sock is not None:
            self.sock.close()


def worker(first, count, shared, end, path):
    logs = [[] for _ in range(count)]
    threads = [threading.Thread(target=Client(first + i, shared, end, logs[i]).run)
               for i in range(count)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    with open(path, "w") as f:
        json.dump([e for log in logs for e in log], f)


def verify(res, entries, seeds, db_path):
    lost = [e for e in entries if "lost" in e]
    fives = [e for e in entries if e.get("status", 0) >= 500]
    other = [e for e in entries if "status" in e and e["status"] != 200]
    res.check("mixed/replies", not lost and not other,
              f"{len(lost)} lost, {len(fives)} 5xx, {len(other)} not 200 of {len(entries)}"
              + (f"; first: {(lost or other)[0]}" if lost or other else ""), "0 lost, all 200")

    # What the table must hold.
    written = {}  # (user, id) -> every text written under it
    for note, user, text in seeds:
        written.setdefault((user, note), set()).add(text)
    own_last = {}  # id -> (user, text) or None once removed
    shared_reps = {note: [] for note, _, _ in seeds}
    ordered = sorted((e for e in entries if e.get("status") == 200), key=lambda e: e["t0"])
    for e in ordered:
        if e["op"] in ("new", "replace-own", "replace-shared"):
            written.setdefault((e["user"], e["id"]), set()).add(e["data"])
    per_client = {}
    for e in entries:
        per_client.setdefault(e["client"], []).append(e)
    for log in per_client.values():
        for e in log:  # a client's own log is in the order it sent
            if e.get("status") != 200:
                continue
            if e["op"] in ("new", "replace-own"):
                own_last[e["id"]] = (e["user"], e["data"])
            elif e["op"] == "remove-own":
                own_last[e["id"]] = None
            elif e["op"] == "replace-shared":
                shared_reps[e["id"]].append(e)

    db = sqlite3.connect(db_path, timeout=30)
    rows = {}
    for note, user, text in db.execute("SELECT id, user, data FROM notes"):
        rows.setdefault(note, []).append((user, text))
    db.close()

    mismatches = []
    for note, want in own_last.items():
        got = rows.pop(note, [])
        if want is None and got:
            mismatches.append(f"removed {note} still has {got}")
        elif want is not None and got != [want]:
            mismatches.append(f"{note}: want {[want]}, table has {got}")
    seed_text = {note: (user, text) for note, user, text in seeds}
    for note, reps in shared_reps.items():
        user = seed_text[note][0]
        if reps:
            last_start = max(r["t0"] for r in reps)
            allowed = {r["data"] for r in reps if r["t1"] >= last_start}
        else:
            allowed = {seed_text[note][1]}
        got = rows.pop(note, [])
        if len(got) != 1 or got[0][0] != user or got[0][1] not in allowed:
            mismatches.append(f"shared {note}: table has {got}, allowed {sorted(allowed)[:4]}")
    for note, got in rows.items():
        mismatches.append(f"row under unknown id {note}: {got}")
    res.check("mixed/table", not mismatches,
              f"{len(mismatches)} mismatches over {len(own_last)} own and "
              f"{len(shared_reps)} shared ids"
              + (f"; first: {mismatches[0]}" if mismatches else ""), "0")

    bad_lists = []
    for e in entries:
        if e["op"] != "get" or e.get("status") != 200:
            continue
        if "bad_json" in e:
            bad_lists.append(f"not JSON: {e['bad_json']}")
            continue
        pairs = e["pairs"]
        limit = 100 if e["max"] is None else e["max"]
        if len(pairs) > limit:
            bad_lists.append(f"{len(pairs)} pairs for max {limit}")
        for pair in pairs:
            ok = (isinstance(pair, list) and len(pair) == 2 and
                  pair[1] in written.get((e["user"], pair[0]), ()))
            if not ok:
                bad_lists.append(f"{e['user']} listed {pair!r}")
                break
    gets = sum(1 for e in entries if e["op"] == "get")
    res.check("mixed/listings", not bad_lists,
              f"{len(bad_lists)} bad of {gets} listings"
              + (f"; first: {bad_lists[0]}" if bad_lists else ""), "0")
    check = sl.integrity(db_path)
    res.check("mixed/integrity", check == "ok", f"integrity_check: {check}", "ok")


def main():
    sl.enter_namespace()
    parser = argparse.ArgumentParser()
    parser.add_argument("--short", action="store_true")
    parser.add_argument("--clients", type=int)
    parser.add_argument("--seconds", type=float)
    args = parser.parse_args()
    clients = args.clients or (16 if args.short else 64)
    seconds = args.seconds or (8.0 if args.short else 30.0)
    res = sl.Results()
    with sl.Service() as service:
        service.start()
        seeds = []
        for user in USERS:
            for i in range(SHARED_PER_USER):
                text = f"seed {user} {i}"
                status, _, body = sl.fetch("/new?" + urllib.parse.urlencode(
                    {"user": user, "data": text}))
                if status != 200:
                    sys.exit(f"seeding answered {status}")
                seeds.append((body.decode(), user, text))
        shared = [(note, user) for note, user, _ in seeds]

        procs_n = min(8, clients)
        per = [clients // procs_n + (i < clients % procs_n) for i in range(procs_n)]
        outdir = tempfile.mkdtemp(prefix="notesd-mixed-")
        ctx = multiprocessing.get_context("fork")
        end = time.monotonic() + seconds
        procs, first = [], 0
        for i, count in enumerate(per):
            path = os.path.join(outdir, f"log{i}.json")
            procs.append((ctx.Process(target=worker,
                                      args=(first, count, shared, end, path)), path))
            first += count
        start = time.monotonic()
        with sl.Sampler(service, interval=0.2) as sampler:
            for proc, _ in procs:
                proc.start()
            for proc, _ in procs:
                proc.join(seconds + 120)
        took = time.monotonic() - start
        entries = []
        for proc, path in procs:
            if os.path.exists(path):
                entries += json.load(open(path))
                os.remove(path)
            else:
                entries.append({"op": "worker", "client": -1, "lost": "worker left no log",
                                "t0": 0, "t1": 0})
        os.rmdir(outdir)

        counts = {}
        for e in entries:
            counts[e["op"]] = counts.get(e["op"], 0) + 1
        res.note("mixed", f"{clients} clients for {seconds:.0f} s: {len(entries)} requests "
                 f"({len(entries) / took:.0f}/s) " +
                 ", ".join(f"{k} {v}" for k, v in sorted(counts.items())))
        res.note("mixed", f"service peak {sampler.peak_threads} threads, "
                 f"{sl.mib(sampler.peak_rss)} resident")
        alive = service.alive()
        res.check("mixed/alive", alive, "up" if alive else service.death_text(), "stays up")
        verify(res, entries, seeds, service.db_path)
    res.finish()


if __name__ == "__main__":
    main()
