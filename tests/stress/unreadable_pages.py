#!/usr/bin/env python3
"""A page of the database that cannot be read while the service runs: the
file cut short under it by another process, and a read error of the disk.

    python3 tests/stress/unreadable_pages.py [--short]

The service must never answer with wrong bytes and never lose a write it
acknowledged. A page it cannot read ends it, and the unit restarts it: by
the fatal stop (one line, exit status 1) when the page came through a read
call, by SIGBUS when it came through the store's memory mapping of the file
(after its one line, in the fatal stop's form); or it serves on from what its caches hold,
every byte right. Each round, on a file of scattered notes:

1. start the service, list every user (so the mapping is made and used),
   and add notes through /new, each acknowledged by its reply;
2. cut the file to a part of its length, keeping the cut bytes;
3. list every user again: every 200 reply must be exactly that user's notes,
   and the process either ends by the fatal stop or goes on serving (what
   its page caches hold is still right);
4. put the cut bytes back (as a disk's read error that clears), start the
   service again: every note, the acknowledged ones included, is listed
   exactly, and PRAGMA integrity_check says ok.

Then the same with the file on a FUSE mount (failing_fs.py) whose reads of
the file past a point fail with EIO, the pages not yet read dropped from the
system's cache so that the next listing must read them; the error clears
before the restart. Without fusepy that half is skipped, and said so.
"""
import argparse
import os
import random
import shutil
import signal
import sqlite3
import subprocess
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


SIGBUS_LINE = "unreadable database page (SIGBUS): the file was cut or its disk failed"


def allowed_ending(code, service):
    """Serving on; the fatal stop (status 1 and its line), after a read call
    failed; or SIGBUS after its line, when a mapped page could not be read.
    Any other end (another signal, another status, a fatal stop or SIGBUS
    without its line) is a fault."""
    return (code is None
            or (code == -signal.SIGBUS and SIGBUS_LINE in service.last_log())
            or (code == 1 and bool(service.last_log())))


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


def restart_and_check(service, expected, res, name):
    """After the fault is undone: a restart serves every acknowledged note
    and the file passes its integrity check."""
    service.start()
    check_all(expected, res, f"{name}/after-restart")
    service.kill()
    res.check(f"{name}/integrity", sl.integrity(service.db_path) == "ok",
              sl.integrity(service.db_path), "ok")


def one_round(round_no, args, rng, res):
    workdir = tempfile.mkdtemp(prefix="notesd-unreadable-")
    service = sl.Service(workdir=workdir)
    try:
        expected = fill(service.db_path, args.users, args.notes, rng)
        size = os.path.getsize(service.db_path)
        service.start()
        check_all(expected, res, f"unreadable/round-{round_no}/before")

        # Acknowledged writes: in the WAL, not yet in the main file.
        acked = add_notes(expected, args.writes, rng)
        res.check(f"unreadable/round-{round_no}/acknowledged", acked == args.writes,
                  f"{acked} of {args.writes} /new acknowledged", "all")

        # Another process cuts the file: keep what it cut, to put it back.
        cut = (int(size * rng.uniform(0.3, 0.8)) // 4096) * 4096
        with open(service.db_path, "r+b") as f:
            f.seek(cut)
            tail = f.read()
            f.truncate(cut)
        res.note(f"unreadable/round-{round_no}", f"file of {size:,} bytes cut to {cut:,}")

        # A fatal stop comes at the listing that meets the cut, so a short
        # wait tells it. A long one would let the idle store connections
        # close, the last of them checkpointing the WAL into the cut file;
        # putting the old bytes back below would then undo those pages, a
        # fault of this emulation and not of the service.
        code, wrong, served = list_after_fault(service, expected, rng, settle=1.0)
        res.check(f"unreadable/round-{round_no}/no-wrong-bytes", not wrong,
                  f"{served} replies after the cut"
                  + (f"; wrong: {wrong[:3]}" if wrong else ""), "every reply exact")
        # The connections' page caches may still hold every page a listing
        # needs: serving on is fine as long as every byte is right.
        how = service.death_text() if code is not None else "still running"
        res.check(f"unreadable/round-{round_no}/outcome", allowed_ending(code, service), how,
                  "the fatal stop, SIGBUS, or serving on")
        service.kill()

        # The bytes come back; a restart serves every note.
        with open(service.db_path, "r+b") as f:
            f.seek(cut)
            f.write(tail)
        restart_and_check(service, expected, res, f"unreadable/round-{round_no}")
        return code
    finally:
        service.close()
        shutil.rmtree(workdir, ignore_errors=True)


def fuse_python():
    """An interpreter that has fusepy (Debian's python3-fusepy), or None."""
    for python in (sys.executable, "/usr/bin/python3"):
        try:
            if subprocess.run([python, "-c", "import fusepy"], capture_output=True,
                              timeout=30).returncode == 0:
                return python
        except OSError:
            pass
    return None


def add_notes(expected, count, rng):
    """/new for random users; the number acknowledged (their notes go into
    `expected`)."""
    acked = 0
    users = list(expected)
    for _ in range(count):
        user = rng.choice(users)
        text = note_text(rng)
        form = urllib.parse.urlencode({"user": user, "data": text})
        try:
            status, _, body = sl.fetch("/new", "POST", form.encode())
        except (OSError, sl.ReplyError):
            break
        if status == 200 and len(body) == 36:
            expected[user].append((body.decode(), text))
            acked += 1
    return acked


def io_error_round(round_no, args, rng, res, python):
    """The same on a FUSE mount whose reads of db/notes.db past an offset
    fail with EIO while BACKING/.fail exists: a read error of the disk. The
    pages the service has not read yet are dropped from the system's cache
    first, so that its next listing must read them."""
    name = f"unreadable/io-error-{round_no}"
    top = tempfile.mkdtemp(prefix="notesd-eio-")
    backing, mount = os.path.join(top, "backing"), os.path.join(top, "mnt")
    os.makedirs(os.path.join(backing, "db"))
    os.mkdir(mount)
    sl.make_database(backing)
    expected = fill(os.path.join(backing, "db", "notes.db"), args.users, args.notes, rng)
    fs = subprocess.Popen([python, os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                                "failing_fs.py"), backing, mount, "db/notes.db"],
                          stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    service = None
    try:
        deadline = time.monotonic() + 30
        while not os.path.ismount(mount):
            if fs.poll() is not None or time.monotonic() > deadline:
                res.note(name, "SKIPPED: no FUSE mount here: "
                         + fs.stderr.read().decode(errors="replace").strip()[-200:])
                return None
            time.sleep(0.05)
        service = sl.Service(workdir=mount)
        service.start()
        acked = add_notes(expected, args.writes, rng)
        res.check(f"{name}/acknowledged", acked == args.writes,
                  f"{acked} of {args.writes} /new acknowledged"
                  + ("" if service.alive() else f"; {service.death_text()}"), "all")
        size = os.path.getsize(service.db_path)
        fail_from = (int(size * rng.uniform(0.1, 0.5)) // 4096) * 4096
        with open(os.path.join(backing, ".fail"), "w") as f:
            f.write(str(fail_from))
        fd = os.open(service.db_path, os.O_RDONLY)
        os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
        os.close(fd)
        res.note(name, f"reads of the {size:,}-byte file past {fail_from:,} fail with EIO")
        code, wrong, served = list_after_fault(service, expected, rng)
        res.check(f"{name}/no-wrong-bytes", not wrong,
                  f"{served} replies after the fault" + (f"; wrong: {wrong[:3]}" if wrong else ""),
                  "every reply exact")
        how = service.death_text() if code is not None else "still running"
        res.check(f"{name}/outcome", allowed_ending(code, service), how,
                  "the fatal stop, SIGBUS, or serving on")
        service.kill()
        os.remove(os.path.join(backing, ".fail"))
        restart_and_check(service, expected, res, name)
        return code
    finally:
        if service is not None:
            service.kill()
        subprocess.run(["umount", mount], capture_output=True)
        try:
            fs.wait(timeout=10)
        except subprocess.TimeoutExpired:
            fs.kill()
            fs.wait()
        shutil.rmtree(top, ignore_errors=True)


def list_after_fault(service, expected, rng, settle=10.0):
    """Lists every user in random order until the service is gone; then
    waits up to `settle` seconds for it to end. (its exit code or None, the wrong replies,
    the replies served)."""
    holder = [None, None]
    served = 0
    wrong = []
    users = list(expected)
    rng.shuffle(users)
    for user in users:
        got = get(user, holder)
        if got is None:
            break
        served += 1
        if got != (200, listing(expected[user])):
            wrong.append(f"{user}: {got[0]} {got[1][:80]!r}")
    if holder[0] is not None:
        holder[0].close()
    deadline = time.monotonic() + settle
    while service.alive() and time.monotonic() < deadline:
        time.sleep(0.02)
    return service.process.poll(), wrong, served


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
    res.note("unreadable", f"{args.rounds} rounds, {args.users} users x {args.notes} notes, "
             f"seed {args.seed}")
    python = fuse_python()
    if python is None:
        res.note("unreadable", "SKIPPED the read errors: no python with fusepy "
                 "(bash scripts/deps.sh --stress installs it)")
    endings = {}
    for round_no in range(args.rounds):
        codes = [("cut", one_round(round_no, args, rng, res))]
        if python is not None:
            codes.append(("io-error", io_error_round(round_no, args, rng, res, python)))
        for kind, code in codes:
            word = ("SIGBUS" if code == -signal.SIGBUS else "serving on" if code is None
                    else f"status {code}")
            endings[f"{kind}: {word}"] = endings.get(f"{kind}: {word}", 0) + 1
    res.note("unreadable", "endings: " + ", ".join(f"{k} x{v}" for k, v in sorted(endings.items())))
    res.finish()


if __name__ == "__main__":
    main()
