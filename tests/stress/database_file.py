#!/usr/bin/env python3
"""What an operator does to the database file while the service writes.

    python3 tests/stress/database_file.py [--short] [--only backup,copy] [--writers N]

backup: a database of about 59 MiB (15 MiB with --short), its rows
scattered as after use, under writers sending /new on keep-alive
connections. notesd-backup copies it while they go on: it must be done
within 5 s, the copy must pass integrity_check and hold every note
acknowledged before it began, and the writers must keep at least half the
rate they had just before it.

copy: another database copied over the live file in place (same inode, as
`cp other.db db/notes.db` does) while writers go on, once with the last
writes still in the WAL and once right after a checkpoint copied all of it
back. The service must stop with "database file db/notes.db was removed or
replaced", and no write sent after the copy and acknowledged may be missing from the
file then at the path.

litestream (where Litestream 0.3.13 is installed, scripts/deps.sh --shards):
the writers for 20 s (8 s with --short) while Litestream replicates the
file with the settings the package ships (its checkpoints and writes run
beside the service's, from another process): the service must not stop.
"""
import argparse
import os
import random
import shutil
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse
import uuid

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import stresslib as sl  # noqa: E402

BACKUP = os.path.join(sl.ROOT, "packaging", "notesd-backup")


class Writers:
    """Threads that each send /new on one keep-alive connection until told to
    stop or the service goes; every acknowledged note is kept with the time
    its reply was in and the time its request went out."""

    def __init__(self, count, users=200):
        self.count = count
        self.users = users
        self.stop = threading.Event()
        self.lock = threading.Lock()
        self.acked = []  # (monotonic time of the reply, id, data, of the request)
        self.errors = []
        self.threads = [threading.Thread(target=self._run, args=(n,), daemon=True)
                        for n in range(count)]

    def _run(self, number):
        seq = 0
        try:
            sock = sl.connect(timeout=10)
            reader = sl.Reader(sock)
            while not self.stop.is_set():
                seq += 1
                data = f"w{number}-{seq}-" + "x" * 120
                user = f"user{(number * 7919 + seq) % self.users}"
                body = urllib.parse.urlencode({"user": user, "data": data}).encode()
                sent = time.monotonic()
                sock.sendall(sl.request_bytes("POST", "/new", body))
                status, _, reply = reader.reply()
                if status != 200 or len(reply) != 36:
                    raise sl.ReplyError(f"status {status}: {reply[:80]!r}")
                with self.lock:
                    self.acked.append((time.monotonic(), reply.decode(), data, sent))
        except (OSError, sl.ReplyError) as error:
            if not self.stop.is_set():
                with self.lock:
                    self.errors.append(str(error))

    def start(self):
        for t in self.threads:
            t.start()
        return self

    def finish(self):
        self.stop.set()
        for t in self.threads:
            t.join(30)

    def count_between(self, start, end):
        with self.lock:
            return sum(1 for t, _, _, _ in self.acked if start <= t < end)

    def ids_before(self, moment):
        with self.lock:
            return {note for t, note, _, _ in self.acked if t < moment}


def fill(path, target_bytes, seed):
    """Rows as /new stores them, users interleaved at random, until the file
    is about `target_bytes` long."""
    rng = random.Random(seed)
    db = sqlite3.connect(path)
    db.execute("PRAGMA journal_mode=WAL")
    batch = 20000
    while os.path.getsize(path) < target_bytes:
        rows = [(str(uuid.uuid1()), f"user{rng.randrange(5000)}",
                 "note " + "y" * rng.randrange(80, 320)) for _ in range(batch)]
        db.executemany("INSERT INTO notes VALUES(?, ?, ?)", rows)
        db.commit()
        db.execute("PRAGMA wal_checkpoint(TRUNCATE)")
    db.close()


def check_backup(res, short, writers_count):
    workdir = tempfile.mkdtemp(prefix="notesd-backup-")
    service = sl.Service(workdir=workdir)
    target = (15 if short else 59) << 20
    fill(service.db_path, target, 35)
    size = os.path.getsize(service.db_path)
    dest = os.path.join(workdir, "copy.db")
    try:
        service.start()
        writers = Writers(writers_count).start()
        # The rate just before, over as long as the backup is allowed.
        time.sleep(1.0)
        before_start = time.monotonic()
        time.sleep(3.0)
        began = time.monotonic()
        run = subprocess.run(["sh", BACKUP, service.db_path, dest],
                             capture_output=True, text=True, timeout=120)
        ended = time.monotonic()
        time.sleep(0.5)
        writers.finish()
        took = ended - began
        rate_before = writers.count_between(before_start, began) / (began - before_start)
        rate_during = writers.count_between(began, ended) / max(took, 1e-3)
        res.check("backup/exit", run.returncode == 0 and service.alive(),
                  f"exit status {run.returncode} {run.stderr.strip()}; service "
                  f"{service.exit_text()}", "0, the service still running")
        res.check("backup/time", took <= 5.0,
                  f"{took:.2f} s for a {size / 1048576:.1f} MiB database under "
                  f"{writers_count} writers", "5 s")
        res.check("backup/writers", rate_during >= 0.5 * rate_before,
                  f"{rate_during:.0f} writes/s during it against {rate_before:.0f} "
                  f"writes/s in the 3 s before ({rate_during / max(rate_before, 1e-9):.2f}x)",
                  "at least 0.5x")
        res.check("backup/writer errors", not writers.errors,
                  f"{len(writers.errors)} {writers.errors[:1]}", "none")
        if run.returncode == 0:
            check = sl.integrity(dest)
            res.check("backup/integrity", check == "ok", check, "ok")
            db = sqlite3.connect(dest)
            stored = {row[0] for row in db.execute("SELECT id FROM notes")}
            mode = db.execute("PRAGMA journal_mode").fetchone()[0]
            db.close()
            before = writers.ids_before(began)
            missing = len(before - stored)
            res.check("backup/acknowledged before", missing == 0,
                      f"{missing} of {len(before)} notes acknowledged before it began missing",
                      "0")
            res.check("backup/journal mode", mode == "wal", mode, "wal, as the service's file")
    finally:
        service.close()
        shutil.rmtree(workdir, ignore_errors=True)


def checkpoint_whole(path):
    """A TRUNCATE checkpoint from outside, tried until no other checkpoint
    is running at the same moment."""
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        db = sqlite3.connect(path, timeout=5)
        busy = db.execute("PRAGMA wal_checkpoint(TRUNCATE)").fetchone()[0]
        db.close()
        if busy == 0:
            return True
        time.sleep(0.01)
    return False


def check_copy(res, case, writers_count):
    workdir = tempfile.mkdtemp(prefix="notesd-copy-")
    service = sl.Service(workdir=workdir)
    other = os.path.join(workdir, "other.db")
    db = sqlite3.connect(other)
    with open(sl.SCHEMA) as f:
        db.executescript(f.read())
    db.execute("INSERT INTO notes VALUES('other-1', 'ann', 'from the other file')")
    db.commit()
    db.close()
    try:
        service.start()
        writers = Writers(writers_count).start()
        time.sleep(1.0)
        if case == "after a checkpoint" and not checkpoint_whole(service.db_path):
            res.check(f"copy/{case}/checkpoint", False, "busy for 30 s", "a checkpoint")
        # In place: the file is truncated and written, its inode kept.
        shutil.copyfile(other, service.db_path)
        copied = time.monotonic()
        deadline = copied + 15
        while service.alive() and time.monotonic() < deadline:
            time.sleep(0.01)
        writers.finish()
        log = service.stderr_text()
        stopped = not service.alive() and \
            "database file db/notes.db was removed or replaced" in log
        # A read of the file while the copy is half done (truncated, partly
        # written) can fail first and stop the service with SQLite's own
        # text: a fatal stop all the same, and told apart here.
        if not stopped and not service.alive() and \
                "database disk image is malformed" in log:
            res.note(f"copy/{case}", "stopped by a read of the half-copied file: "
                     "\"database disk image is malformed\"")
            stopped = True
        with writers.lock:
            # Sent after the copy was whole: such a write can only have been
            # applied to the copied file. One sent before may have been
            # committed before the copy and answered after it; the copy
            # then took it away with the file it replaced.
            after = [note for _, note, _, sent in writers.acked if sent >= copied]
        stored = set()
        try:
            db = sqlite3.connect(service.db_path, timeout=5)
            stored = {row[0] for row in db.execute("SELECT id FROM notes")}
            db.close()
        except sqlite3.DatabaseError as error:
            res.note(f"copy/{case}", f"the file at the path reads: {error}")
        missing = sum(1 for note in after if note not in stored)
        res.check(f"copy/{case}/stop", stopped,
                  f"service {service.exit_text()}: {service.last_log()}",
                  "the fatal stop naming the replaced file")
        res.check(f"copy/{case}/acknowledged after", missing == 0,
                  f"{len(after)} writes sent after the copy and acknowledged, {missing} of them not in "
                  f"the file", "0 missing")
    finally:
        service.close()
        shutil.rmtree(workdir, ignore_errors=True)


LITESTREAM = "/opt/notesd/litestream-0.3.13/litestream"


def check_litestream(res, short, writers_count):
    if not os.access(LITESTREAM, os.X_OK):
        print("skipped: litestream (Litestream 0.3.13 is not installed: "
              "bash scripts/deps.sh --shards)", flush=True)
        return
    workdir = tempfile.mkdtemp(prefix="notesd-litestream-")
    service = sl.Service(workdir=workdir)
    config = os.path.join(workdir, "litestream.yml")
    with open(os.path.join(sl.ROOT, "packaging", "litestream.yml")) as f:
        text = f.read()
    text = text.replace("/var/lib/notesd/db/notes.db", service.db_path)
    text = text.replace("/var/lib/notesd-replica/notes", os.path.join(workdir, "replica"))
    with open(config, "w") as f:
        f.write(text)
    log = open(os.path.join(workdir, "litestream.log"), "wb")
    replicator = None
    try:
        service.start()
        replicator = subprocess.Popen([LITESTREAM, "replicate", "-config", config],
                                      stdout=log, stderr=log)
        writers = Writers(writers_count).start()
        seconds = 8 if short else 20
        deadline = time.monotonic() + seconds
        while service.alive() and time.monotonic() < deadline:
            time.sleep(0.05)
        writers.finish()
        with writers.lock:
            acked = len(writers.acked)
        res.check("litestream/beside", service.alive() and replicator.poll() is None,
                  f"{acked} notes in {seconds} s; service {service.exit_text()} "
                  f"{service.last_log() if not service.alive() else ''}",
                  "the service and Litestream still running")
    finally:
        if replicator is not None:
            replicator.kill()
            replicator.wait()
        log.close()
        service.close()
        shutil.rmtree(workdir, ignore_errors=True)


def main():
    sl.enter_namespace()
    parser = argparse.ArgumentParser()
    parser.add_argument("--short", action="store_true")
    parser.add_argument("--only", default="backup,copy,litestream")
    parser.add_argument("--writers", type=int, default=16)
    args = parser.parse_args()
    only = set(args.only.split(","))
    res = sl.Results()
    res.note("cores", str(len(os.sched_getaffinity(0))))
    if "backup" in only:
        check_backup(res, args.short, args.writers)
    if "copy" in only:
        for case in ("with the last writes in the WAL", "after a checkpoint"):
            check_copy(res, case, min(args.writers, 8))
    if "litestream" in only:
        check_litestream(res, args.short, args.writers)
    res.finish()


if __name__ == "__main__":
    main()
