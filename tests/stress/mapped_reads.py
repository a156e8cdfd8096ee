#!/usr/bin/env python3
"""A page of the database that cannot be read while the service reads the
file through its memory mapping: the file cut short under it by another
process.

    python3 tests/stress/mapped_reads.py [--short]

The service must never answer with wrong bytes and never lose a write it
acknowledged. What it does instead is what this check shows: reading a
mapped page past the new end of the file raises SIGBUS, which the service
does not handle, so the process ends by that signal (the unit restarts it).
Each round, on a file of scattered notes:

1. start the service, list every user (so the mapping is made and used),
   and add notes through /new, each acknowledged by its reply;
2. cut the file to a part of its length, keeping the cut bytes;
3. list every user again: every 200 reply must be exactly that user's notes,
   and the process either ends, by SIGBUS or the fatal stop, or goes on;
4. put the cut bytes back (as a disk's read error that clears), start the
   service again: every note, the acknowledged ones included, is listed
   exactly, and PRAGMA integrity_check says ok.
"""
import argparse
import os
import random
import shutil
import signal
import sqlite3
import sys
import tempfile
import time
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import stresslib as sl  # noqa: E402


def note_text(rng):
    """40 to 200 bytes, now and then with bytes the list text escapes."""
    length = rng.randint(40, 200)
    text = "".join(rng.choice("abcdefghij klmnop") for _ in range(length))
    if rng.random() < 0.3:
        text = text[:10] + rng.choice(['"', "\\", "<", "&", "\n", "\u00e9"]) + text[11:]
    return text


def fill(db_path, users, notes, rng):
    """Notes added one at a time for random users, so each user's rows lie
    scattered over the file; returns {user: [(id, text), ...]} in stored
    order."""
    expected = {f"m{u}": [] for u in range(users)}
    order = [u for u in range(users) for _ in range(notes)]
    rng.shuffle(order)
    db = sqlite3.connect(db_path, isolation_level=None)
    db.execute("BEGIN")
    for n, u in enumerate(order):
        user = f"m{u}"
        pair = (f"note-{n}", note_text(rng))
        db.execute("INSERT INTO notes VALUES(?, ?, ?)", (pair[0], user, pair[1]))
        expected[user].append(pair)
    db.execute("COMMIT")
    db.execute("PRAGMA wal_checkpoint(TRUNCATE)")
    db.close()
    return expected


def json_string(text):
    """The note list text's form of one string (the cases fill() makes)."""
    out = ['"']
    for c in text:
        out.append({'"': '\\"', "\\": "\\\\", "<": "\\u003c", "&": "\\u0026",
                    "\n": "\\n"}.get(c, c))
    out.append('"')
    return "".join(out)


def listing(pairs):
    body = ",".join(f"[{json_string(i)},{json_string(t)}]" for i, t in pairs)
    return ("[" + body + "]").encode()


def get(user, sock_holder):
    """One /get on a kept-alive connection: (status, body), or None when the
    service is gone (the connection closed or reset without a reply)."""
    try:
        if sock_holder[0] is None:
            sock_holder[0] = sl.connect(timeout=10)
            sock_holder[1] = sl.Reader(sock_holder[0])
        sock_holder[0].sendall(sl.request_bytes("GET", f"/get?user={user}&max=-1"))
        status, _, body = sock_holder[1].reply()
        return status, body
    except (OSError, sl.ReplyError):
        if sock_holder[0] is not None:
            sock_holder[0].close()
        sock_holder[0] = None
        return None


def check_all(expected, res, name):
    """Lists every user; the count of exact listings and the mismatches."""
    holder = [None, None]
    wrong = []
    for user, pairs in expected.items():
        got = get(user, holder)
        if got is None or got != (200, listing(pairs)):
            wrong.append(user)
    if holder[0] is not None:
        holder[0].close()
    return res.check(name, not wrong, f"{len(expected) - len(wrong)} of {len(expected)} users "
                     f"listed exactly{'; wrong: ' + ', '.join(wrong[:5]) if wrong else ''}",
                     "every user exactly")


def one_round(round_no, args, rng, res):
    workdir = tempfile.mkdtemp(prefix="notesd-mapped-")
    service = sl.Service(workdir=workdir)
    try:
        expected = fill(service.db_path, args.users, args.notes, rng)
        size = os.path.getsize(service.db_path)
        service.start()
        check_all(expected, res, f"mapped/round-{round_no}/before")

        # Acknowledged writes: in the WAL, not yet in the main file.
        acked = 0
        for k in range(args.writes):
            user = f"m{rng.randrange(args.users)}"
            text = note_text(rng)
            form = urllib.parse.urlencode({"user": user, "data": text})
            status, _, body = sl.fetch("/new", "POST", form.encode())
            if status == 200 and len(body) == 36:
                expected[user].append((body.decode(), text))
                acked += 1
        res.check(f"mapped/round-{round_no}/acknowledged", acked == args.writes,
                  f"{acked} of {args.writes} /new acknowledged", "all")

        # Another process cuts the file: keep what it cut, to put it back.
        cut = (int(size * rng.uniform(0.3, 0.8)) // 4096) * 4096
        with open(service.db_path, "r+b") as f:
            f.seek(cut)
            tail = f.read()
            f.truncate(cut)
        res.note(f"mapped/round-{round_no}", f"file of {size:,} bytes cut to {cut:,}")

        holder = [None, None]
        served = exact = 0
        wrong = []
        users = list(expected)
        rng.shuffle(users)
        for user in users:
            got = get(user, holder)
            if got is None:
                break
            served += 1
            if got == (200, listing(expected[user])):
                exact += 1
            else:
                wrong.append(f"{user}: {got[0]} {got[1][:80]!r}")
        if holder[0] is not None:
            holder[0].close()
        deadline = time.monotonic() + 10
        while service.alive() and time.monotonic() < deadline:
            time.sleep(0.02)
        code = service.process.poll()
        res.check(f"mapped/round-{round_no}/no-wrong-bytes", not wrong,
                  f"{served} replies after the cut, {exact} exact"
                  + (f"; wrong: {wrong[:3]}" if wrong else ""), "every reply exact")
        # A build that reads through its own page cache may go on serving
        # what it holds; that is fine as long as every byte is right.
        how = service.death_text() if code is not None else "still running"
        res.check(f"mapped/round-{round_no}/outcome",
                  code is None or code == -signal.SIGBUS or code == 1, how,
                  "SIGBUS, the fatal stop, or serving on")
        service.kill()

        # The bytes come back; a restart serves every note.
        with open(service.db_path, "r+b") as f:
            f.seek(cut)
            f.write(tail)
        service.start()
        check_all(expected, res, f"mapped/round-{round_no}/after-restart")
        service.kill()
        res.check(f"mapped/round-{round_no}/integrity", sl.integrity(service.db_path) == "ok",
                  sl.integrity(service.db_path), "ok")
        return code
    finally:
        service.close()
        shutil.rmtree(workdir, ignore_errors=True)


def main():
    sl.enter_namespace()
    parser = argparse.ArgumentParser()
    parser.add_argument("--short", action="store_true")
    parser.add_argument("--rounds", type=int)
    parser.add_argument("--seed", type=int, default=int(time.time()))
    args = parser.parse_args()
    args.rounds = args.rounds or (2 if args.short else 6)
    args.users, args.notes, args.writes = 200, 50, 40
    rng = random.Random(args.seed)
    res = sl.Results()
    res.note("mapped", f"{args.rounds} rounds, {args.users} users x {args.notes} notes, "
             f"seed {args.seed}")
    endings = {}
    for round_no in range(args.rounds):
        code = one_round(round_no, args, rng, res)
        word = ("SIGBUS" if code == -signal.SIGBUS else "serving on" if code is None
                else f"status {code}")
        endings[word] = endings.get(word, 0) + 1
    res.note("mapped", "endings: " + ", ".join(f"{k} x{v}" for k, v in sorted(endings.items())))
    res.finish()


if __name__ == "__main__":
    main()
