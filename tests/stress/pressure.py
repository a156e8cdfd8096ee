#!/usr/bin/env python3
"""Clients that try to exhaust what the others need, against the real
service: the room of the replies' temporary files, the disk under the
database, memory, a file-size limit, the workers. Each check prints its
figure, its bound and PASS or FAIL.

    python3 tests/stress/pressure.py [--short] [--only NAME,...]

Checks: stalled, beside-database, memory, file-size, long-listings.
"""
import hashlib
import multiprocessing
import os
import resource
import shutil
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import stresslib as sl  # noqa: E402

MiB = 1 << 20
BIG_NOTES = 30          # of 1 MiB each: a 30 MiB listing
MID_NOTES = 6           # of 100,000 bytes: a 600 KiB listing
FULL = dict(stalled=40, beside=40, memory_clients=150, rows=200_000, load_seconds=8,
            memory_cases="tmpfs,tiny-tmpfs,read-only")
SHORT = dict(stalled=40, beside=40, memory_clients=40, rows=200_000, load_seconds=4,
             memory_cases="tmpfs,read-only")


# ---------------------------------------------------------------- data

def fill(db_path, wide_rows=0):
    """The users: big (30 x 1 MiB), mid (600 KiB), probe (one note), and
    `wide_rows` small notes of wide, scattered among probe's."""
    db = sqlite3.connect(db_path)
    with db:
        db.executemany("INSERT INTO notes VALUES(?, 'big', ?)",
                       [(f"big-{i:02d}", chr(97 + i % 26) * MiB) for i in range(BIG_NOTES)])
        db.executemany("INSERT INTO notes VALUES(?, 'mid', ?)",
                       [(f"mid-{i}", chr(65 + i) * 100_000) for i in range(MID_NOTES)])
        db.execute("INSERT INTO notes VALUES('probe-0', 'probe', 'p')")
        db.execute("INSERT INTO notes VALUES('one-0', 'one', 'o')")
        if wide_rows:
            db.executemany("INSERT INTO notes VALUES(?, 'wide', ?)",
                           [(f"{i:08x}-0000-1000-8000-000000000000", f"note {i} of wide")
                            for i in range(wide_rows)])
    db.close()


def timed_listing(user, timeout):
    """A fresh /get of all of `user`'s notes: (seconds, (status, sha256,
    length)), or (seconds, error text)."""
    start = time.monotonic()
    try:
        with sl.connect(timeout) as sock:
            sock.sendall(sl.request_bytes("GET", f"/get?user={user}&max=-1"))
            got = sl.read_digest(sock)
            return time.monotonic() - start, got
    except (OSError, sl.ReplyError) as error:
        return time.monotonic() - start, str(error)


def never_readers(count):
    """Clients that ask for the 30 MiB listing with a 4 KiB receive buffer
    and then read nothing."""
    socks = []
    for _ in range(count):
        sock = sl.connect(timeout=120, rcvbuf=4096)
        sock.sendall(sl.request_bytes("GET", "/get?user=big&max=-1"))
        socks.append(sock)
    return socks


def read_all(socks, timeout):
    """Reads every socket's reply at once: per socket (status, sha256,
    length), "closed" when the connection ended first, or "waits" when
    nothing complete came within `timeout`."""
    outcomes = [None] * len(socks)

    def read(i):
        socks[i].settimeout(timeout)
        try:
            outcomes[i] = sl.read_digest(socks[i])
        except TimeoutError:
            outcomes[i] = "waits"
        except (OSError, sl.ReplyError):
            outcomes[i] = "closed"

    threads = [threading.Thread(target=read, args=(i,)) for i in range(len(socks))]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    for sock in socks:
        sock.close()
    return outcomes


def start_with(service, env=None, cores=None):
    """Starts the service with extra environment and on `cores` only."""
    saved_env = dict(os.environ)
    saved_cores = os.sched_getaffinity(0)
    try:
        os.environ.update(env or {})
        if cores:
            os.sched_setaffinity(0, cores)
        service.start()
    finally:
        os.environ.clear()
        os.environ.update(saved_env)
        os.sched_setaffinity(0, saved_cores)
    return service


def used_bytes(path):
    info = os.statvfs(path)
    return (info.f_blocks - info.f_bfree) * info.f_frsize


def free_bytes(path):
    info = os.statvfs(path)
    return info.f_bavail * info.f_frsize


def mount(args, target):
    done = subprocess.run(["mount"] + args + [target], capture_output=True, text=True)
    return done.returncode == 0, done.stderr.strip()


def umount(target):
    subprocess.run(["umount", "-l", target], capture_output=True)


# ---------------------------------------------------------------- stalled

def check_stalled(res, p):
    """40 clients never read a 30 MiB listing (the temporary files then hold
    the spool's ceiling and more wait): another client's 600 KiB listing is
    answered at once, its 30 MiB listing once the stalled ones give way; the
    40, read at last, get their listing whole or were closed."""
    with sl.Service() as service:
        fill(service.db_path)
        big = sl.listing_digest(service.db_path, "big")
        mid = sl.listing_digest(service.db_path, "mid")
        service.start()
        socks = never_readers(p["stalled"])
        settled = sl.wait_quiet_writes(service)
        seconds, mid_got = timed_listing("mid", 10)
        res.check("stalled/small-listing", mid_got == (200,) + mid and seconds <= 1.0,
                  f"{seconds:.2f} s, {'whole' if mid_got == (200,) + mid else mid_got} "
                  f"(the spool settled after {settled:.1f} s)", "whole within 1 s")
        seconds, big_got = timed_listing("big", 60)
        res.check("stalled/large-listing", big_got == (200,) + big and seconds <= 30.0,
                  f"{seconds:.2f} s, {'whole' if big_got == (200,) + big else big_got}",
                  "whole within 30 s")
        outcomes = read_all(socks, 60)
        whole = sum(1 for o in outcomes if o == (200,) + big)
        closed = outcomes.count("closed")
        res.check("stalled/readers", whole + closed == len(socks) and service.alive(),
                  f"{whole} whole, {closed} closed, "
                  f"{len(socks) - whole - closed} otherwise of {len(socks)}",
                  "each whole or closed")


# ---------------------------------------------------------------- beside the database

def loop_file_system(size_mib):
    """An ext4 file system of `size_mib` MiB on a loop device, mounted in a
    scratch directory: (directory, image, None), or (None, None, reason)."""
    if shutil.which("mkfs.ext4") is None:
        return None, None, "no mkfs.ext4"
    image = tempfile.mktemp(prefix="notesd-pressure-", suffix=".img")
    with open(image, "wb") as f:
        f.truncate(size_mib * MiB)
    made = subprocess.run(["mkfs.ext4", "-q", "-F", image], capture_output=True, text=True)
    if made.returncode != 0:
        os.unlink(image)
        return None, None, f"mkfs.ext4: {made.stderr.strip()}"
    where = tempfile.mkdtemp(prefix="notesd-pressure-fs-")
    ok, why = mount(["-o", "loop", image], where)
    if not ok:
        os.rmdir(where)
        os.unlink(image)
        return None, None, f"mount -o loop: {why}"
    return where, image, None


def writer(stop_at, acknowledged, lock):
    with sl.connect(10) as sock:
        reader = sl.Reader(sock)
        n = 0
        while time.monotonic() < stop_at:
            text = f"w{n}-{threading.get_ident()}"
            sock.sendall(sl.request_bytes("GET", f"/new?user=writer&data={text}"))
            status, _, body = reader.reply()
            if status == 200 and len(body) == 36:
                with lock:
                    acknowledged.append((body.decode(), text))
            n += 1


def check_beside_database(res, p):
    """The same 40 with the temporary directory and the database on one
    400 MiB file system, writers beside them: no fatal stop, every
    acknowledged write in the file, and the spool takes none of the free
    space (its reserve is more than the file system holds)."""
    where, image, why = loop_file_system(400)
    if where is None:
        res.note("beside-database", f"SKIPPED: no file system of its own ({why})")
        return
    try:
        work = os.path.join(where, "work")
        tmp = os.path.join(where, "tmp")
        os.makedirs(tmp)
        with sl.Service(workdir=work) as service:
            fill(service.db_path)
            mid = sl.listing_digest(service.db_path, "mid")
            start_with(service, env={"TMPDIR": tmp})
            free_at_start = free_bytes(where)
            lowest = [free_at_start]
            stop = threading.Event()

            def sample():
                while not stop.is_set():
                    lowest[0] = min(lowest[0], free_bytes(where))
                    stop.wait(0.02)

            sampler = threading.Thread(target=sample)
            sampler.start()
            socks = never_readers(p["beside"])
            acknowledged, lock = [], threading.Lock()
            stop_at = time.monotonic() + 4
            writers = [threading.Thread(target=writer, args=(stop_at, acknowledged, lock))
                       for _ in range(8)]
            for thread in writers:
                thread.start()
            seconds, mid_got = timed_listing("mid", 10)
            for thread in writers:
                thread.join()
            stop.set()
            sampler.join()
            alive = service.alive()
            res.check("beside-database/alive", alive, "up" if alive else service.death_text(),
                      "no fatal stop")
            res.check("beside-database/small-listing", mid_got == (200,) + mid and seconds <= 1,
                      f"{seconds:.2f} s", "whole within 1 s")
            for sock in socks:
                sock.close()
            service.kill()
            db = sqlite3.connect(service.db_path)
            stored = dict(db.execute("SELECT id, data FROM notes WHERE user = 'writer'"))
            db.close()
            missing = sum(1 for i, text in acknowledged if stored.get(i) != text)
            res.check("beside-database/writes", missing == 0 and acknowledged,
                      f"{missing} of {len(acknowledged)} acknowledged writes missing", "0")
            # The database's own growth (its WAL, its new rows) is all that
            # may take free space: the spool spills nothing here.
            fell = free_at_start - lowest[0]
            res.check("beside-database/free-space", fell <= 64 * MiB,
                      f"free space fell by {fell / MiB:.1f} MiB at most "
                      f"(of {free_at_start / MiB:.0f} MiB free)",
                      "<= 64 MiB: the database's own writes only")
    finally:
        umount(where)
        os.rmdir(where)
        os.unlink(image)


# ---------------------------------------------------------------- memory

def mount_cgroups_for_service(cap):
    """The memory hierarchy where the service looks for its limit
    (/sys/fs/cgroup), in this script's own mount namespace: `ip netns exec`
    gave it a fresh /sys without the cgroup mounts."""
    base = "/sys/fs/cgroup"
    if cap.kind == "cgroup v2":
        if os.path.exists(os.path.join(base, "cgroup.controllers")):
            return None
        ok, why = mount(["-t", "cgroup2", "none"], base)
        return None if ok else why
    if os.path.exists(os.path.join(base, "memory", "cgroup.procs")):
        return None
    ok, why = mount(["-t", "tmpfs", "-o", "size=1M", "none"], base)
    if not ok:
        return why
    os.makedirs(os.path.join(base, "memory"), exist_ok=True)
    ok, why = mount(["-t", "cgroup", "-o", "memory", "none"], os.path.join(base, "memory"))
    return None if ok else why


def check_memory(res, p):
    """Never-readers under a 1 GiB memory cgroup, the temporary directory a
    4 GiB tmpfs, a 1 MiB tmpfs, or one made read-only after start: no OOM
    kill, resident memory plus tmpfs use under 300 MiB, a small listing
    answered at once, the rest as room comes."""
    cap = sl.MemoryCap(1 << 30)
    if cap.path is None:
        res.note("memory", f"SKIPPED: no memory cgroup could be made ({cap.why})")
        return
    try:
        why = mount_cgroups_for_service(cap)
        if why is not None:
            res.note("memory", f"SKIPPED: the cgroup file system cannot be mounted ({why})")
            return
        for case in p["memory_cases"].split(","):
            memory_case(res, p, cap, case)
    finally:
        cap.remove()


def memory_case(res, p, cap, case):
    name = f"memory/{case}"
    tmp = tempfile.mkdtemp(prefix="notesd-pressure-tmp-")
    size = "1M" if case == "tiny-tmpfs" else "4G"
    ok, why = mount(["-t", "tmpfs", "-o", f"size={size}", "none"], tmp)
    if not ok:
        res.note(name, f"SKIPPED: no tmpfs ({why})")
        os.rmdir(tmp)
        return
    try:
        with sl.Service(cap=cap) as service:
            fill(service.db_path)
            big = sl.listing_digest(service.db_path, "big")
            mid = sl.listing_digest(service.db_path, "mid")
            start_with(service, env={"TMPDIR": tmp})
            if case == "read-only":
                ok, why = mount(["-o", "remount,ro"], tmp)
                if not ok:
                    res.note(name, f"SKIPPED: cannot remount read-only ({why})")
                    return
            peak = [0]
            stop = threading.Event()

            def sample():
                while not stop.is_set():
                    rss = service.memory()[0] * 1024
                    peak[0] = max(peak[0], rss + used_bytes(tmp))
                    stop.wait(0.05)

            sampler = threading.Thread(target=sample)
            sampler.start()
            socks = never_readers(p["memory_clients"])
            sl.wait_quiet_writes(service)
            seconds, mid_got = timed_listing("mid", 10)
            stop.set()
            sampler.join()
            alive = service.alive()
            res.check(f"{name}/alive", alive and cap.oom_kills() == 0,
                      ("up" if alive else service.death_text()) + f"; {cap.events()}",
                      "no OOM kill")
            if not alive:
                return
            res.check(f"{name}/memory", peak[0] < 300 * MiB,
                      f"peak {peak[0] / MiB:.0f} MiB resident plus tmpfs", "< 300 MiB")
            res.check(f"{name}/small-listing", mid_got == (200,) + mid and seconds <= 1,
                      f"{seconds:.2f} s", "whole within 1 s")
            if case == "read-only":
                # The directory takes files again: the waiting ones go.
                mount(["-o", "remount,rw"], tmp)
            outcomes = read_all(socks, 15)
            whole = sum(1 for o in outcomes if o == (200,) + big)
            wrong = sum(1 for o in outcomes if o not in ("closed", "waits", (200,) + big))
            # A 1 MiB tmpfs never holds a 30 MiB listing: they all wait.
            some = whole > 0 or case == "tiny-tmpfs"
            res.check(f"{name}/listings", wrong == 0 and some and service.alive(),
                      f"{whole} whole, {outcomes.count('closed')} closed, "
                      f"{outcomes.count('waits')} still waiting, {wrong} wrong "
                      f"of {len(outcomes)} read at last",
                      "none wrong, some whole where room can come")
    finally:
        umount(tmp)
        os.rmdir(tmp)


# ---------------------------------------------------------------- file-size limit

def replies_of(target):
    """GET and HEAD of `target`: for each, (status, head lines but Date,
    sha256 of the body, its length)."""
    out = []
    for method in ("GET", "HEAD"):
        with sl.connect(60) as sock:
            sock.sendall(sl.request_bytes(method, target, headers=["Connection: close"]))
            data = bytearray()
            while True:
                chunk = sock.recv(1 << 20)
                if not chunk:
                    break
                data += chunk
        head, _, body = bytes(data).partition(b"\r\n\r\n")
        lines = [line for line in head.split(b"\r\n") if not line.startswith(b"Date:")]
        out.append((lines, hashlib.sha256(body).hexdigest(), len(body)))
    return out


def check_file_size(res, p):
    """A file-size limit of 12 MiB set on the running service (the database
    stays far below it): a 20 MiB listing and its HEAD get exactly the bytes
    they got without the limit."""
    with sl.Service() as service:
        db = sqlite3.connect(service.db_path)
        with db:
            # '<' is six bytes in the listing: 3.4 MB of notes, 20 MiB listed.
            db.executemany("INSERT INTO notes VALUES(?, 'angles', ?)",
                           [(f"angles-{i}", "<" * 100_000) for i in range(35)])
        db.close()
        service.start()
        before = replies_of("/get?user=angles&max=-1")
        resource.prlimit(service.pid, resource.RLIMIT_FSIZE, (12 * MiB, 12 * MiB))
        after = replies_of("/get?user=angles&max=-1")
        alive = service.alive()
        res.check("file-size/alive", alive, "up" if alive else service.death_text(),
                  "no SIGXFSZ")
        res.check("file-size/replies", before == after and before[0][2] > 20 * MiB,
                  f"GET {after[0][2] if alive else 0} bytes, HEAD {after[1][2]} "
                  f"({'the same' if before == after else 'differ'} as without the limit)",
                  "byte for byte the same")


# ---------------------------------------------------------------- long listings

def lister(user, stop_at, counter):
    with sl.connect(60) as sock:
        reader = sl.Reader(sock)
        while time.monotonic() < stop_at:
            sock.sendall(sl.request_bytes("GET", f"/get?user={user}&max=-1"))
            reader.reply(keep_body=False)
            with counter.get_lock():
                counter.value += 1


def new_writer(stop_at, counter):
    with sl.connect(30) as sock:
        reader = sl.Reader(sock)
        n = 0
        while time.monotonic() < stop_at:
            sock.sendall(sl.request_bytes("GET", f"/new?user=load&data=n{n}"))
            reader.reply()
            n += 1
        with counter.get_lock():
            counter.value += n


def load_round(user, seconds):
    """4 clients loop on `user`'s listing beside 16 writers and a prober of
    small listings on fresh connections: (probe p50 in s, /new per s)."""
    stop_at = time.monotonic() + seconds
    listed = multiprocessing.Value("q", 0)
    written = multiprocessing.Value("q", 0)
    procs = [multiprocessing.Process(target=lister, args=(user, stop_at, listed))
             for _ in range(4)]
    procs += [multiprocessing.Process(target=new_writer, args=(stop_at, written))
              for _ in range(16)]
    for proc in procs:
        proc.start()
    time.sleep(0.5)
    latencies, _ = sl.fresh_get_latencies(0, "/get?user=probe", seconds=seconds - 1.0,
                                          deadline=stop_at)
    for proc in procs:
        proc.join()
    return sl.percentile(latencies, 0.5), written.value / seconds, listed.value


def check_long_listings(res, p):
    """4 clients looping on a 200,000-row listing (12 MB), the service on 2
    cores, beside 16 writers: small /get p50 within 2x of the same load with
    4 one-row listers instead; the rate of /new beside them is shown."""
    cores = sorted(os.sched_getaffinity(0))
    if len(cores) < 4:
        res.note("long-listings", f"SKIPPED: {len(cores)} cores, the load needs 2 beside "
                 "the service's 2")
        return
    with sl.Service() as service:
        fill(service.db_path, wide_rows=p["rows"])
        # The service on the last two cores, its clients on the others.
        start_with(service, cores=set(cores[-2:]))
        os.sched_setaffinity(0, set(cores[:-2]))
        try:
            light = load_round("one", p["load_seconds"])
            heavy = load_round("wide", p["load_seconds"])
        finally:
            os.sched_setaffinity(0, set(cores))
        res.check("long-listings/small-get", heavy[0] <= 2 * max(light[0], 0.0005),
                  f"p50 {heavy[0] * 1000:.2f} ms beside 4 long listers ({heavy[2]} listed) "
                  f"against {light[0] * 1000:.2f} ms beside 4 one-row listers",
                  "<= 2x")
        # Not a bound yet: the writes slow beside long reads of the store
        # itself (the WAL cannot start again while a listing reads), which
        # taking turns at making listings does not change.
        res.note("long-listings/new", f"{heavy[1]:.0f}/s beside 4 long listers against "
                 f"{light[1]:.0f}/s beside 4 one-row listers ({heavy[1] / light[1]:.2f}x)")


CHECKS = {"stalled": check_stalled, "beside-database": check_beside_database,
          "memory": check_memory, "file-size": check_file_size,
          "long-listings": check_long_listings}


if __name__ == "__main__":
    sl.run_checks(CHECKS, SHORT, FULL)
