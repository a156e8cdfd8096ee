"""Shared pieces of the stress scripts: a private network namespace, the real
service in a scratch directory, a small HTTP client, /proc readings and the
PASS/FAIL lines.

Every script calls `enter_namespace()` first: the script re-runs itself
inside a network namespace of its own (port 3000 is shared by everybody on
the machine) and deletes the namespace when it ends. Only loopback inside
that namespace is ever a target.
"""
import argparse
import ctypes
import hashlib
import os
import resource
import shutil
import signal
import socket
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time
import traceback

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
# The Release binary in a build directory of the stress checks' own (run.sh
# builds it), never the developer's build/release; NOTESD_BINARY names another.
BINARY = os.environ.get("NOTESD_BINARY") or os.path.join(ROOT, "build", "stress", "notesd")
SCHEMA = os.path.join(ROOT, "db", "schema.sql")
PORT = 3000
HOST = "127.0.0.1"
NAMESPACE_VAR = "NOTESD_STRESS_NETNS"


# ---------------------------------------------------------------- namespace

def enter_namespace():
    """Re-runs this script inside a fresh network namespace and exits with its
    status; returns at once when already inside one made for it."""
    if os.environ.get(NAMESPACE_VAR):
        return
    if os.geteuid() != 0:
        # Exit status 77: skipped, as the test command counts it.
        print("SKIPPED: the stress scripts need root: they make a network namespace", flush=True)
        sys.exit(77)
    name = f"notesd-stress-{os.getpid()}"
    subprocess.run(["ip", "netns", "add", name], check=True)
    status = 1
    try:
        subprocess.run(["ip", "netns", "exec", name, "ip", "link", "set", "lo", "up"],
                       check=True)
        env = dict(os.environ, **{NAMESPACE_VAR: name})
        child = subprocess.Popen(["ip", "netns", "exec", name, sys.executable] + sys.argv,
                                 env=env)
        try:
            status = child.wait()
        except KeyboardInterrupt:
            child.send_signal(signal.SIGINT)
            status = child.wait()
    finally:
        subprocess.run(["ip", "netns", "del", name], check=False)
    sys.exit(status if status >= 0 else 128 - status)


def raise_descriptor_limit():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    return hard


# ---------------------------------------------------------------- results

class Results:
    """Collects one line per assertion: its figure, its bound, PASS or FAIL."""

    def __init__(self):
        self.passed = 0
        self.failed = 0

    def check(self, name, ok, figure, bound):
        word = "PASS" if ok else "FAIL"
        if ok:
            self.passed += 1
        else:
            self.failed += 1
        print(f"{word}  {name}: {figure} (bound: {bound})", flush=True)
        return ok

    def note(self, name, text):
        print(f"      {name}: {text}", flush=True)

    def finish(self):
        print(f"{self.passed} passed, {self.failed} failed", flush=True)
        sys.exit(0 if self.failed == 0 else 1)


def mib(kib):
    return f"{kib / 1024:.1f} MiB"


# ---------------------------------------------------------------- cgroup

class CgroupCap:
    """A cgroup of this script's own that caps the service by one controller
    (`settings`: file name to value, such as {"pids.max": "200"}, or a
    function of the hierarchy's kind giving them). Tries
    cgroup v2 first, then the v1 hierarchy of the controller. `ip netns exec`
    gives the script a fresh /sys without the cgroup mounts, so the hierarchy
    is mounted again in a private directory (the mount belongs to this
    script's own mount namespace and goes with it). `path` is None when the
    machine allows neither, and `why` says what stood in the way."""

    def __init__(self, controller, settings, events_file):
        self.controller = controller
        self.events_file = events_file
        self.path = None
        self.kind = None
        self.why = ""
        self.mount = None
        name = f"notesd-stress-{controller}-{os.getpid()}"
        reasons = []
        for kind, base in self._hierarchies(reasons):
            try:
                if kind == "cgroup v2":
                    subtree = os.path.join(base, "cgroup.subtree_control")
                    if controller not in open(subtree).read().split():
                        with open(subtree, "w") as f:
                            f.write("+" + controller)
                path = os.path.join(base, name)
                os.mkdir(path)
                self.path, self.kind = path, kind
                chosen = settings(kind) if callable(settings) else settings
                for file, value in chosen.items():
                    with open(os.path.join(path, file), "w") as f:
                        f.write(str(value))
                return
            except OSError as error:
                reasons.append(f"{kind} at {base}: {error}")
                if self.path is not None:
                    try:
                        os.rmdir(self.path)
                    except OSError:
                        pass
                    self.path = None
        self._unmount()
        self.why = "; ".join(reasons) or "no cgroup file system"

    def _hierarchies(self, reasons):
        controller = self.controller
        v1 = f"cgroup v1 {controller}"
        for base in ("/sys/fs/cgroup", "/sys/fs/cgroup/unified"):
            controllers = os.path.join(base, "cgroup.controllers")
            if os.path.exists(controllers):
                if controller in open(controllers).read().split():
                    yield "cgroup v2", base
                else:
                    reasons.append(f"cgroup v2 at {base}: no {controller} controller")
        if os.path.exists(f"/sys/fs/cgroup/{controller}/cgroup.procs"):
            yield v1, f"/sys/fs/cgroup/{controller}"
        for kind, args in (("cgroup v2", ["-t", "cgroup2"]),
                           (v1, ["-t", "cgroup", "-o", controller])):
            self._unmount()
            self.mount = tempfile.mkdtemp(prefix="notesd-cgroup-")
            done = subprocess.run(["mount"] + args + ["none", self.mount],
                                  capture_output=True, text=True)
            if done.returncode != 0:
                reasons.append(f"mount {kind}: {done.stderr.strip()}")
                continue
            if kind == "cgroup v2":
                controllers = open(os.path.join(self.mount, "cgroup.controllers")).read()
                if controller not in controllers.split():
                    reasons.append(f"cgroup v2: no {controller} controller")
                    continue
            yield kind, self.mount

    def _unmount(self):
        if self.mount is not None:
            subprocess.run(["umount", self.mount], capture_output=True)
            try:
                os.rmdir(self.mount)
            except OSError:
                pass
            self.mount = None

    def join_self(self):
        """Moves the calling process into the cgroup (used before exec)."""
        with open(os.path.join(self.path, "cgroup.procs"), "w") as f:
            f.write(str(os.getpid()))

    def events(self):
        try:
            return open(os.path.join(self.path, self.events_file)).read().strip()
        except OSError:
            return ""

    def read(self, file):
        try:
            return open(os.path.join(self.path, file)).read().strip()
        except OSError:
            return ""

    def remove(self):
        if self.path is not None:
            for _ in range(100):
                try:
                    os.rmdir(self.path)
                    break
                except OSError:
                    time.sleep(0.05)
        self._unmount()


class PidsCap(CgroupCap):
    """pids.max caps the tasks (threads) of the service."""

    def __init__(self, limit):
        super().__init__("pids", {"pids.max": limit}, "pids.events")


class MemoryCap(CgroupCap):
    """memory.max caps the service's memory (its page cache and socket
    buffers included, as the kernel charges them); no swap."""

    def __init__(self, limit_bytes):
        def settings(kind):
            if kind == "cgroup v2":
                return {"memory.max": limit_bytes, "memory.swap.max": 0}
            return {"memory.limit_in_bytes": limit_bytes}
        super().__init__("memory", settings, "memory.events")

    def events(self):
        if self.kind == "cgroup v2":
            return super().events().replace("\n", ", ")
        return (self.read("memory.oom_control").replace("\n", ", ") +
                f", failcnt {self.read('memory.failcnt')}")

    def oom_kills(self):
        for line in (super().events() if self.kind == "cgroup v2"
                     else self.read("memory.oom_control")).splitlines():
            name, _, value = line.partition(" ")
            if name == "oom_kill":
                return int(value)
        return 0


# ---------------------------------------------------------------- service

_libc = ctypes.CDLL(None, use_errno=True)
_PR_SET_PDEATHSIG = 1


def make_database(workdir):
    os.makedirs(os.path.join(workdir, "db"), exist_ok=True)
    db = sqlite3.connect(os.path.join(workdir, "db", "notes.db"))
    with open(SCHEMA) as f:
        db.executescript(f.read())
    db.close()


class Service:
    """The Release binary running in a scratch directory whose db/notes.db is
    made from the shipped schema. `workdir` may be reused across restarts."""

    def __init__(self, workdir=None, cap=None, binary=BINARY):
        if not os.path.exists(binary):
            sys.exit(f"{binary} is missing: build it with cmake -S . -B build/stress "
                     "-DCMAKE_BUILD_TYPE=Release -DNOTESD_TESTS=OFF && "
                     "cmake --build build/stress --target notesd "
                     "(bash tests/stress/run.sh does), or name one in NOTESD_BINARY")
        self.binary = binary
        self.own_dir = workdir is None
        self.workdir = workdir or tempfile.mkdtemp(prefix="notesd-stress-")
        self.cap = cap
        self.process = None
        self.stderr_path = os.path.join(self.workdir, "service.stderr")
        if not os.path.exists(self.db_path):
            make_database(self.workdir)

    @property
    def db_path(self):
        return os.path.join(self.workdir, "db", "notes.db")

    def start(self):
        cap = self.cap

        def prepare():
            # The service must not outlive this script, whatever ends it.
            _libc.prctl(_PR_SET_PDEATHSIG, signal.SIGKILL, 0, 0, 0)
            if cap is not None and cap.path is not None:
                cap.join_self()

        err = open(self.stderr_path, "ab")
        self.process = subprocess.Popen([self.binary], cwd=self.workdir,
                                        stdout=subprocess.DEVNULL, stderr=err,
                                        preexec_fn=prepare)
        err.close()
        deadline = time.monotonic() + 15
        while time.monotonic() < deadline:
            if self.process.poll() is not None:
                raise RuntimeError(f"service ended at start-up: {self.exit_text()}")
            try:
                socket.create_connection((HOST, PORT), timeout=1).close()
                return self
            except OSError:
                time.sleep(0.02)
        raise RuntimeError("service did not start listening")

    @property
    def pid(self):
        return self.process.pid

    def alive(self):
        return self.process is not None and self.process.poll() is None

    def exit_text(self):
        code = self.process.poll()
        if code is None:
            return "running"
        if code < 0:
            return f"killed by signal {-code}"
        return f"exit status {code}"

    def stderr_text(self):
        try:
            return open(self.stderr_path, "rb").read().decode("utf-8", "replace")
        except OSError:
            return ""

    def last_log(self):
        lines = self.stderr_text().strip().splitlines()
        return lines[-1] if lines else ""

    def death_text(self):
        """Why the service is gone: its exit and the last line it logged."""
        return f"{self.exit_text()}; last log line: {self.last_log()!r}"

    def threads(self):
        try:
            return len(os.listdir(f"/proc/{self.pid}/task"))
        except OSError:
            return 0

    def descriptors(self):
        try:
            return len(os.listdir(f"/proc/{self.pid}/fd"))
        except OSError:
            return 0

    def memory(self):
        """(VmRSS, VmHWM) in KiB, or (0, 0) when the process is gone."""
        rss = hwm = 0
        try:
            with open(f"/proc/{self.pid}/status") as f:
                for line in f:
                    if line.startswith("VmRSS:"):
                        rss = int(line.split()[1])
                    elif line.startswith("VmHWM:"):
                        hwm = int(line.split()[1])
        except OSError:
            pass
        return rss, hwm

    def _proc_number(self, name, key):
        """The first number after "<key>:" in /proc/<pid>/<name>, or 0 when
        the process is gone."""
        try:
            with open(f"/proc/{self.pid}/{name}") as f:
                for line in f:
                    if line.startswith(key + ":"):
                        return int(line.split()[1])
        except OSError:
            pass
        return 0

    def written_bytes(self):
        """The bytes the process has written so far (wchar: files, the
        console and sockets alike)."""
        return self._proc_number("io", "wchar")

    def anon_kib(self):
        """RssAnon in KiB: the resident memory the process owns, without the
        pages of files it maps (the database)."""
        return self._proc_number("status", "RssAnon")

    def kill(self):
        if self.process is not None and self.process.poll() is None:
            self.process.kill()
        if self.process is not None:
            self.process.wait()

    def close(self):
        self.kill()
        if self.own_dir:
            shutil.rmtree(self.workdir, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


class Sampler:
    """Samples the service's threads and memory every `interval` seconds in
    the background and keeps the peaks."""

    def __init__(self, service, interval=0.05):
        self.service = service
        self.interval = interval
        self.peak_threads = 0
        self.peak_at = 0.0  # seconds after the start of sampling
        self.peak_rss = 0
        self.peak_anon = 0  # RssAnon: without the mapped database's pages
        self.seen = set()  # every thread id met: how many the pool started
        self._start = time.monotonic()
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)

    def _run(self):
        while not self._stop.is_set():
            self.sample()
            self._stop.wait(self.interval)

    def sample(self):
        try:
            tasks = os.listdir(f"/proc/{self.service.pid}/task")
        except OSError:
            tasks = []
        self.seen.update(tasks)
        threads = len(tasks)
        if threads > self.peak_threads:
            self.peak_threads = threads
            self.peak_at = time.monotonic() - self._start
        self.peak_rss = max(self.peak_rss, self.service.memory()[0])
        self.peak_anon = max(self.peak_anon, self.service.anon_kib())

    def __enter__(self):
        self._start = time.monotonic()
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join()
        self.sample()


def settle_rss(service, seconds=10.0, quiet=1.0):
    """Waits until the resident size stops growing for `quiet` seconds (or
    `seconds` pass) and returns it in KiB."""
    deadline = time.monotonic() + seconds
    best = service.memory()[0]
    since = time.monotonic()
    while time.monotonic() < deadline and time.monotonic() - since < quiet:
        time.sleep(0.1)
        now = service.memory()[0]
        if now > best:
            best, since = now, time.monotonic()
    return best


def wait_quiet_writes(service, quiet=1.0, seconds=60.0):
    """Waits until the service has written nothing for `quiet` seconds (or
    `seconds` pass); returns how long that took."""
    start = time.monotonic()
    last, since = service.written_bytes(), time.monotonic()
    while time.monotonic() - start < seconds and time.monotonic() - since < quiet:
        time.sleep(0.1)
        now = service.written_bytes()
        if now != last:
            last, since = now, time.monotonic()
    return time.monotonic() - start


# ---------------------------------------------------------------- HTTP

def connect(timeout=10.0, rcvbuf=None):
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    if rcvbuf is not None:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    sock.settimeout(timeout)
    sock.connect((HOST, PORT))
    return sock


class ReplyError(Exception):
    pass


class Reader:
    """Buffered reading of HTTP/1.1 replies from one socket."""

    def __init__(self, sock):
        self.sock = sock
        self.buf = bytearray()

    def _more(self):
        chunk = self.sock.recv(1 << 20)
        if not chunk:
            raise ReplyError("connection closed before the reply was complete")
        self.buf += chunk

    def line(self):
        while True:
            end = self.buf.find(b"\r\n")
            if end >= 0:
                line = bytes(self.buf[:end])
                del self.buf[:end + 2]
                return line
            if len(self.buf) > 1 << 20:
                raise ReplyError("reply line too long")
            self._more()

    def exact(self, n, keep=True, sink=None):
        """Reads n bytes; returns them, or only their count when not kept
        (each part then goes to `sink`, when given)."""
        out = bytearray() if keep else None
        while n > 0:
            if not self.buf:
                self._more()
            take = min(n, len(self.buf))
            if keep:
                out += self.buf[:take]
            elif sink is not None:
                sink(bytes(self.buf[:take]))
            del self.buf[:take]
            n -= take
        return bytes(out) if keep else None

    def reply(self, head_request=False, keep_body=True, sink=None):
        """One reply: (status, headers with lower-case names, body). With
        keep_body False the body is counted, not kept, and body is its size;
        its bytes then go to `sink` as they come, when given (framed by
        length or chunks)."""
        status_line = self.line()
        parts = status_line.split(b" ", 2)
        if len(parts) < 2 or not parts[0].startswith(b"HTTP/1."):
            raise ReplyError(f"bad status line {status_line[:80]!r}")
        status = int(parts[1])
        headers = {}
        while True:
            line = self.line()
            if not line:
                break
            name, _, value = line.partition(b":")
            headers[name.strip().lower().decode()] = value.strip().decode("latin-1")
        if head_request or status in (100, 204, 304):
            return status, headers, b"" if keep_body else 0
        if "content-length" in headers:
            n = int(headers["content-length"])
            body = self.exact(n, keep_body, sink)
            return status, headers, body if keep_body else n
        if headers.get("transfer-encoding", "").lower() == "chunked":
            body, total = bytearray(), 0
            while True:
                size = int(self.line().split(b";")[0], 16)
                if size == 0:
                    while self.line():
                        pass
                    break
                part = self.exact(size, keep_body, sink)
                if keep_body:
                    body += part
                total += size
                if self.line() != b"":
                    raise ReplyError("chunk not followed by CRLF")
            return status, headers, bytes(body) if keep_body else total
        # Length by close.
        body, total = bytearray(), len(self.buf)
        if keep_body:
            body += self.buf
        self.buf.clear()
        while True:
            chunk = self.sock.recv(1 << 20)
            if not chunk:
                break
            total += len(chunk)
            if keep_body:
                body += chunk
        return status, headers, bytes(body) if keep_body else total


def request_bytes(method, target, body=None, headers=()):
    lines = [f"{method} {target} HTTP/1.1", "Host: stress"]
    lines += list(headers)
    if body is not None:
        lines.append("Content-Type: application/x-www-form-urlencoded")
        lines.append(f"Content-Length: {len(body)}")
    data = ("\r\n".join(lines) + "\r\n\r\n").encode()
    if body is not None:
        data += body
    return data


def fetch(target, method="GET", body=None, timeout=10.0):
    """One request on a fresh connection: (status, headers, body)."""
    with connect(timeout) as sock:
        sock.sendall(request_bytes(method, target, body, ["Connection: close"]))
        return Reader(sock).reply(head_request=(method == "HEAD"))


def fresh_get_latencies(samples, target="/get?user=probe&max=5", timeout=2.0,
                        seconds=0.0, deadline=None):
    """Requests on fresh connections, at least `samples` of them and for at
    least `seconds`, but none started after `deadline` (monotonic time;
    default `seconds` + 30 s from now). Returns (sorted latencies in seconds,
    failures); a failed request counts as `timeout`."""
    latencies, failures = [], 0
    start_all = time.monotonic()
    until = start_all + seconds
    if deadline is None:
        deadline = until + 30
    while (len(latencies) < samples or time.monotonic() < until) and \
            time.monotonic() < deadline:
        start = time.perf_counter()
        try:
            with connect(timeout) as sock:
                sock.sendall(request_bytes("GET", target))
                status, _, _ = Reader(sock).reply()
                if status != 200:
                    raise ReplyError(f"status {status}")
            latencies.append(time.perf_counter() - start)
        except (OSError, ReplyError):
            failures += 1
            latencies.append(timeout)
    latencies.sort()
    return latencies, failures


def percentile(sorted_values, p):
    if not sorted_values:
        return float("nan")
    return sorted_values[min(len(sorted_values) - 1, int(len(sorted_values) * p))]


def integrity(db_path):
    db = sqlite3.connect(db_path, timeout=30)
    try:
        return ", ".join(row[0] for row in db.execute("PRAGMA integrity_check"))
    finally:
        db.close()


def listing_digest(db_path, user):
    """(sha256, length) of the listing the service must send for all of
    `user`'s notes, in the order SQLite delivers them (for texts with no byte
    to escape but '<')."""
    db = sqlite3.connect(db_path)
    rows = db.execute("SELECT id, data FROM notes WHERE user = ? LIMIT -1", (user,)).fetchall()
    db.close()
    text = "[" + ",".join('["%s","%s"]' % (i, d.replace("<", "\\u003c")) for i, d in rows) + "]"
    return hashlib.sha256(text.encode()).hexdigest(), len(text)


def read_digest(sock):
    """Reads one reply without keeping its body: (status, sha256 of the
    body, body length)."""
    digest = hashlib.sha256()
    status, _, size = Reader(sock).reply(keep_body=False, sink=digest.update)
    return status, digest.hexdigest(), size


# ---------------------------------------------------------------- driver

def run_checks(checks, short, full):
    """The main of a stress script: in its own namespace, runs the checks
    named by --only (all of `checks` by default) with the sizes of `short`
    (--short) or `full`, a check that raises failing as "<name>/ran", then
    prints the summary and exits with its status."""
    enter_namespace()
    parser = argparse.ArgumentParser()
    parser.add_argument("--short", action="store_true")
    parser.add_argument("--only", default="")
    args = parser.parse_args()
    names = [n for n in args.only.split(",") if n] or list(checks)
    unknown = [n for n in names if n not in checks]
    if unknown:
        sys.exit(f"unknown checks: {unknown}; known: {list(checks)}")
    p = short if args.short else full
    raise_descriptor_limit()
    res = Results()
    for name in names:
        start = time.monotonic()
        print(f"== {name}", flush=True)
        try:
            checks[name](res, p)
        except Exception:
            res.check(f"{name}/ran", False, traceback.format_exc().strip().splitlines()[-1],
                      "runs to the end")
        print(f"   ({time.monotonic() - start:.1f} s)", flush=True)
    res.finish()
