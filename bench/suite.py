#!/usr/bin/env python3
"""The load suite: wrk against the real binary on port 3000, with nginx
(`return 200`) as the HTTP ceiling and store_ceiling (the service's SQL
straight on SQLite) as the store ceiling, all in one interleaved run.

Run it through bench/suite.sh, which builds what it needs and runs this
script inside a network namespace of its own; this script binds port 3000
and assumes nothing else does.

Each run starts the server afresh on a fresh copy of the fixture, warms it
up, measures, reads the peak resident memory (VmHWM) and stops it. Results
go to OUT/TAG.md (tables with ratios), OUT/TAG.json (every run) and
OUT/TAG.svg (requests/s and p99 per workload).
"""
import argparse
import dataclasses
import datetime
import json
import os
import random
import resource
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

import chart

BENCH = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(BENCH)
PORT = 3000
LARGE_FIXTURE = (50_000, 20)  # 1,000,000 rows


@dataclasses.dataclass(frozen=True)
class Fixture:
    """A benchmark file: U users x N notes in a layout of make_fixture.py."""
    users: int
    notes: int
    layout: str = "scattered"
    path: str = ""

    @property
    def label(self):
        base = f"{self.users}x{self.notes}"
        return base if self.layout == "scattered" else f"{base}-{self.layout}"


@dataclasses.dataclass(frozen=True)
class Workload:
    script: str | None  # bench/wrk/<script>; None: one fixed request
    path: str
    headers: tuple = ()
    expect_404: bool = False  # notesd answers 404 by design
    store: str | None = None  # the store ceiling it is compared with
    # How the requests pick their users: "uniform", or "zipf" (the user of
    # rank k drawn with a weight of 1/k, s = 1.0: a few users take most
    # listings, as real traffic does).
    users: str = "uniform"


WORKLOADS = {
    "get": Workload("get.lua", "/get", store="list"),
    "new": Workload("new.lua", "/new", store="insert"),
    "mixed": Workload("mixed.lua", "/get"),
    "get-zipf": Workload("get.lua", "/get", store="list", users="zipf"),
    "mixed-zipf": Workload("mixed.lua", "/get", users="zipf"),
    "replace": Workload("replace.lua", "/replace", store="insert"),
    "notfound": Workload(None, "/nothing", expect_404=True),
    # A new connection per request: the client asks to close after each reply.
    "churn": Workload(None, "/nothing", headers=("Connection: close",), expect_404=True),
}
ALL_WORKLOADS = list(WORKLOADS) + ["idle"]


# The mapping the service reads its file through (kMapCeiling), for the
# store ceiling's mapped listing.
STORE_MAP_BYTES = 1 << 30

# The WAL's size in pages at which the service checkpoints while writes
# wait (kCheckpointPagesBusy), for the batched insert ceiling.
BUSY_CHECKPOINT_PAGES = 8000

# What each workload should reach, against the ceilings of the same run.
# The goals of the target column, each a ratio to a ceiling of the same run:
# "nginx" requests/s × nginx's (at least), "p99" p99 ÷ nginx's p99 (at most),
# "store" requests/s × the store's one-commit-per-insert rate (at least).
# bench/chart.py draws these same lines.
GOALS = {
    "get": {"nginx": 0.7, "p99": 1.2},
    "get-zipf": {"nginx": 0.7},
    "new": {"store": 10},
    "mixed": {"nginx": 0.45},
    "notfound": {"nginx": 0.9},
    "churn": {"nginx": 0.9},
}


def target(workload, row, nginx, store):
    def ratio(a, b):
        return a / b if a is not None and b else None

    goal = GOALS.get(workload, {})
    checks = []
    if "nginx" in goal and nginx:
        r = ratio(row["rps"], nginx["rps"])
        checks.append((f"≥ {goal['nginx']:g}× nginx", r is not None and r >= goal["nginx"]))
    if "p99" in goal and nginx:
        p = ratio(row["p99_us"], nginx["p99_us"])
        checks.append((f"p99 ≤ {goal['p99']:g}×", p is not None and p <= goal["p99"]))
    if "store" in goal and store:
        r = ratio(row["rps"], store)
        checks.append((f"≥ {goal['store']:g}× store insert", r is not None and r >= goal["store"]))
    if not checks:
        return "", None
    return ", ".join(text for text, _ in checks), all(met for _, met in checks)


IDLE_TARGET_BYTES = 1024
# get on the large fixture at least this fraction of its rate on the first.
LARGE_TARGET = 0.85


# ---------------------------------------------------------------- helpers

def parse_cpus(text):
    """'0-2,5' -> [0, 1, 2, 5]; None stays None."""
    if not text:
        return None
    cpus = set()
    for part in text.split(","):
        if "-" in part:
            low, high = part.split("-")
            cpus.update(range(int(low), int(high) + 1))
        else:
            cpus.add(int(part))
    return sorted(cpus)


def cpu_text(cpus):
    return ",".join(map(str, cpus))


def taskset(cpus):
    return ["taskset", "-c", cpu_text(cpus)] if cpus else []


def proc_status(pid, field):
    """A field of /proc/PID/status in KiB, or None when the process is gone."""
    try:
        with open(f"/proc/{pid}/status") as status:
            for line in status:
                if line.startswith(field + ":"):
                    return int(line.split()[1])
    except OSError:
        return None
    return None


def private_kib(pid):
    """The process's own memory in KiB (Anonymous of /proc/PID/smaps_rollup:
    heap, stacks, anything not backed by a file), or None when it is gone.
    Pages of a mapped database file count in the resident size, and as
    private clean when no other process maps them, but they are the system's
    page cache; they are not in this figure."""
    try:
        with open(f"/proc/{pid}/smaps_rollup") as rollup:
            for line in rollup:
                if line.startswith("Anonymous:"):
                    return int(line.split()[1])
        return 0
    except OSError:
        return None


def cpu_seconds(pid):
    """User plus system CPU time of the process (all its threads) so far, or
    None when it is gone."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rpartition(")")[2].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
    except (OSError, ValueError, IndexError):
        return None


def thread_count(pid):
    try:
        return len(os.listdir(f"/proc/{pid}/task"))
    except OSError:
        return 0


class ThreadPeak:
    """Samples a server's threads every 50 ms while the measured load runs."""

    def __init__(self, running):
        self.running = running
        self.peak = 0
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)

    def _run(self):
        while not self.stop.wait(0.05):
            self.peak = max(self.peak, sum(thread_count(p) for p in self.running.server_pids()))

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.stop.set()
        self.thread.join()


def children(pid):
    try:
        with open(f"/proc/{pid}/task/{pid}/children") as f:
            return [int(p) for p in f.read().split()]
    except OSError:
        return []


def fmt_rate(value):
    if value is None:
        return "—"
    if value >= 1000:
        return f"{value / 1000:.1f} k"
    return f"{value:.0f}"


def fmt_us(value):
    if value is None:
        return "—"
    if value < 1000:
        return f"{value:.0f} µs"
    if value < 10_000:
        return f"{value / 1000:.2f} ms"
    return f"{value / 1000:.0f} ms" if value >= 100_000 else f"{value / 1000:.1f} ms"


def fmt_cpu(value):
    return "—" if value is None else f"{value:.1f} µs"


def fmt_kib(value):
    if value is None:
        return "—"
    return f"{value / 1024:.1f} MiB" if value >= 1024 else f"{value} KiB"


def fmt_ratio(value):
    if value is None:
        return "—"
    if value < 0.1:
        return f"{value:.3f}×"
    return f"{value:.2f}×" if value < 10 else f"{value:.0f}×"


def git_commit(path):
    try:
        out = subprocess.run(["git", "-C", os.path.dirname(path), "log", "-1",
                              "--format=%h %s"], capture_output=True, text=True, timeout=10)
        return out.stdout.strip() if out.returncode == 0 else ""
    except (OSError, subprocess.SubprocessError):
        return ""


def wait_listening(process, seconds=10):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if process.poll() is not None:
            raise RuntimeError(f"server exited with status {process.returncode} at start")
        try:
            socket.create_connection(("127.0.0.1", PORT), timeout=1).close()
            return
        except OSError:
            time.sleep(0.02)
    raise RuntimeError("server did not listen on port 3000")


def read_reply(sock):
    """Reads one reply with a Content-Length; returns its status code."""
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(65536)
        if not chunk:
            raise RuntimeError("connection closed before the reply")
        data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value)
    while len(body) < length:
        chunk = sock.recv(65536)
        if not chunk:
            raise RuntimeError("connection closed in the body")
        body += chunk
    return int(head.split(b" ")[1])


# ---------------------------------------------------------------- servers

class SyscallCount:
    """Every system call of a running server's processes and threads, by
    name, counted by the kernel's syscall tracepoints through perf stat from
    start() to stop(). Run over the warm-up, so the measured run goes
    without the tracepoints' cost; perf itself runs on the client's cores.
    Nothing stops the server at a call (as strace would), so it runs at its
    own speed."""

    EVENTS = "syscalls:sys_enter_*"

    def __init__(self, pids, cpus, events=None, attach_seconds=0.5):
        self.out = tempfile.NamedTemporaryFile(prefix="notesd-syscalls-", suffix=".csv",
                                               delete=False)
        self.out.close()
        # -p counts every thread the process has when perf attaches: the
        # service starts all of its threads with the listener.
        self.process = subprocess.Popen(
            taskset(cpus) + ["perf", "stat", "-x,", "-o", self.out.name, "-e",
                             events or self.EVENTS, "-p", ",".join(map(str, pids))],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        time.sleep(attach_seconds)  # perf attaches before the measured run starts

    def _counted(self):
        """{call name: count} of every event perf counted, zeros included;
        None when it counted none."""
        self.process.send_signal(signal.SIGINT)
        try:
            self.process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        counts = {}
        try:
            with open(self.out.name) as out:
                for line in out:
                    fields = line.strip().split(",")
                    if (len(fields) > 2 and fields[2].startswith("syscalls:sys_enter_")
                            and fields[0].isdigit()):
                        counts[fields[2][len("syscalls:sys_enter_"):]] = int(fields[0])
        finally:
            os.unlink(self.out.name)
        return counts if counts else None

    def stop(self):
        """{call name: count} of the calls made, or None when perf counted nothing."""
        counts = {name: n for name, n in (self._counted() or {}).items() if n > 0}
        return counts or None


class SyncCount(SyscallCount):
    """fdatasync and fsync calls of a running server's threads, as
    SyscallCount counts them."""

    def __init__(self, pids, cpus):
        super().__init__(pids, cpus,
                         events="syscalls:sys_enter_fdatasync,syscalls:sys_enter_fsync",
                         attach_seconds=0.2)

    def stop(self):
        """The calls counted; None when perf could not count them."""
        counts = self._counted()
        return sum(counts.values()) if counts is not None else None


class Running:
    """A started server: its process, work directory and log."""

    def __init__(self, process, workdir, log_path, count_syncs=False):
        self.process = process
        self.workdir = workdir
        self.log_path = log_path
        self.count_syncs = count_syncs

    def pids(self):
        return [self.process.pid] + children(self.process.pid)

    def server_pids(self):
        """The server's own processes."""
        return self.pids()

    def sync_counter(self, cpus):
        """A SyncCount over the server's threads, or None when not asked for."""
        return SyncCount(self.server_pids(), cpus) if self.count_syncs else None

    def alive(self):
        return self.process.poll() is None

    def peak_kib(self):
        values = [proc_status(pid, "VmHWM") for pid in self.pids()]
        return sum(v for v in values if v) or None

    def private_kib(self):
        values = [private_kib(pid) for pid in self.server_pids()]
        return sum(v for v in values if v) or None

    def cpu_seconds(self):
        values = [cpu_seconds(pid) for pid in self.server_pids()]
        return sum(v for v in values if v is not None) if any(
            v is not None for v in values) else None

    def rss_kib(self):
        values = [proc_status(pid, "VmRSS") for pid in self.pids()]
        return sum(v for v in values if v) or None

    def log_tail(self, lines=3):
        try:
            with open(self.log_path, errors="replace") as log:
                text = log.read().splitlines()
        except OSError:
            return []
        return text[-lines:]

    def log_lines(self):
        try:
            with open(self.log_path, errors="replace") as log:
                return sum(1 for _ in log)
        except OSError:
            return 0

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        shutil.rmtree(self.workdir, ignore_errors=True)


class Notesd:
    def __init__(self, label, binary, count_syncs=False):
        self.label = label
        self.binary = binary
        self.kind = "notesd"
        # Counts its fdatasync and fsync calls (kernel tracepoints, read by
        # perf stat: the service runs at its own speed meanwhile).
        self.count_syncs = count_syncs

    def describe(self):
        commit = git_commit(self.binary)
        return f"`{self.binary}`" + (f" (built from {commit})" if commit else "")

    def start(self, cpus, fixture_path, connections):
        del connections  # notesd has no setting for it
        workdir = tempfile.mkdtemp(prefix="notesd-bench-")
        os.mkdir(os.path.join(workdir, "db"))
        shutil.copyfile(fixture_path, os.path.join(workdir, "db", "notes.db"))
        log_path = os.path.join(workdir, "stderr.log")
        with open(log_path, "wb") as log:
            process = subprocess.Popen(taskset(cpus) + [self.binary], cwd=workdir,
                                       stdout=subprocess.DEVNULL, stderr=log,
                                       stdin=subprocess.DEVNULL)
        running = Running(process, workdir, log_path, self.count_syncs)
        try:
            wait_listening(process)
        except RuntimeError:
            running.stop()
            raise
        return running


NGINX_CONF = """\
worker_processes {workers};
worker_rlimit_nofile {nofile};
pid {dir}/nginx.pid;
error_log {dir}/error.log warn;
daemon off;
master_process on;
user root;
events {{ worker_connections {connections}; }}
http {{
  access_log off;
  keepalive_timeout 3600s;
  keepalive_requests 1000000000;
  client_body_temp_path {dir}/body;
  proxy_temp_path {dir}/proxy;
  fastcgi_temp_path {dir}/fastcgi;
  uwsgi_temp_path {dir}/uwsgi;
  scgi_temp_path {dir}/scgi;
  server {{
    listen {port} reuseport;
    location / {{ return 200; }}
  }}
}}
"""


class Nginx:
    def __init__(self, workers):
        self.label = "nginx"
        self.kind = "nginx"
        self.workers = workers

    def describe(self):
        try:
            out = subprocess.run(["nginx", "-v"], capture_output=True, text=True)
            version = out.stderr.strip().split("/")[-1]
        except OSError:
            version = "?"
        return (f"Debian's nginx {version}, `return 200` for every path, "
                f"{self.workers} worker process(es), `listen 3000 reuseport`, keep-alive "
                "without limits, no access log")

    def start(self, cpus, fixture_path, connections):
        del fixture_path  # nginx answers without a store
        workdir = tempfile.mkdtemp(prefix="nginx-bench-")
        nofile = resource.getrlimit(resource.RLIMIT_NOFILE)[0]
        conf = os.path.join(workdir, "nginx.conf")
        # Room for every connection in one worker, and no more: nginx sets
        # aside memory for each slot, which would count as resident memory.
        with open(conf, "w") as f:
            f.write(NGINX_CONF.format(workers=self.workers, nofile=nofile, dir=workdir, port=PORT,
                                      connections=min(nofile, connections + 1024)))
        log_path = os.path.join(workdir, "error.log")
        process = subprocess.Popen(taskset(cpus) + ["nginx", "-p", workdir, "-c", conf,
                                                    "-e", log_path],
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                   stdin=subprocess.DEVNULL)
        running = Running(process, workdir, log_path)
        try:
            wait_listening(process)
        except RuntimeError:
            running.stop()
            raise
        return running


# ---------------------------------------------------------------- runs

class Suite:
    def __init__(self, args):
        self.args = args
        self.client_cpus = parse_cpus(args.client_cpus)
        self.server_cpus = parse_cpus(args.server_cpus)
        all_cpus = sorted(os.sched_getaffinity(0))
        self.client_count = len(self.client_cpus or all_cpus)
        self.server_count = len(self.server_cpus or all_cpus)
        self.wrk_threads = args.threads or self.client_count
        self.store_threads = args.store_threads or self.server_count
        self.scratch = tempfile.mkdtemp(prefix="notesd-suite-")
        self.scripts = self.make_scripts()
        self.runs = []
        self.ceilings = []
        self.client_checks = []

    def make_scripts(self):
        """One wrk script per workload: common.lua, the workload, report.lua."""
        def read(name):
            with open(os.path.join(BENCH, "wrk", name)) as f:
                return f.read()

        scripts = {}
        for name, workload in WORKLOADS.items():
            parts = [read("common.lua")]
            if workload.script:
                parts.append(read(workload.script))
            parts.append(read("report.lua"))
            path = os.path.join(self.scratch, f"{name}.lua")
            with open(path, "w") as f:
                f.write("\n".join(parts))
            scripts[name] = path
        return scripts

    def fixture(self, fixture):
        """The fixture file, built once and kept under build/bench/fixtures
        (a smoke run keeps its own in the scratch folder)."""
        users, notes = fixture.users, fixture.notes
        folder = (self.scratch if self.args.smoke else
                  os.path.join(ROOT, "build", "bench", "fixtures"))
        os.makedirs(folder, exist_ok=True)
        schema = os.path.abspath(self.args.schema)
        # Files made with another schema than the shipped one are kept apart.
        shipped = schema == os.path.join(ROOT, "db", "schema.sql")
        name = fixture.label if shipped else (
            f"{fixture.label}-{os.path.splitext(os.path.basename(schema))[0]}")
        path = os.path.join(folder, f"{name}.db")
        sources = [schema, os.path.join(BENCH, "make_fixture.py")]
        if not os.path.exists(path) or any(os.path.getmtime(s) > os.path.getmtime(path)
                                           for s in sources):
            print(f"building the fixture {users} users x {notes} notes, {fixture.layout}",
                  flush=True)
            subprocess.run([sys.executable, os.path.join(BENCH, "make_fixture.py"), path + ".new",
                            "--users", str(users), "--notes", str(notes),
                            "--layout", fixture.layout, "--schema", schema], check=True)
            os.replace(path + ".new", path)
        return dataclasses.replace(fixture, path=path)

    def wrk(self, name, connections, seconds, users, notes, threads=None, cpus=None):
        workload = WORKLOADS[name]
        threads = max(1, min(threads or self.wrk_threads, connections))
        command = taskset(cpus or self.client_cpus) + [
            "wrk", f"-t{threads}", f"-c{connections}", f"-d{seconds}s", "--timeout", "10s",
            "-s", self.scripts[name]]
        for header in workload.headers:
            command += ["-H", header]
        command += [f"http://127.0.0.1:{PORT}{workload.path}", "--", str(users), str(notes),
                    workload.users]
        out = subprocess.run(command, capture_output=True, text=True, timeout=seconds + 120)
        for line in out.stdout.splitlines():
            if line.startswith("WRK_RESULT "):
                return json.loads(line[len("WRK_RESULT "):])
        raise RuntimeError(f"wrk printed no result: {out.stdout[-500:]} {out.stderr[-500:]}")

    def http_run(self, server, name, connections, fixture, round_index):
        users, notes, path = fixture.users, fixture.notes, fixture.path
        record = {"fixture": fixture.label, "workload": name, "connections": connections,
                  "server": server.label, "kind": server.kind, "round": round_index}
        running = server.start(self.server_cpus, path, connections)
        try:
            if self.args.warmup > 0:
                calls = (SyscallCount(running.server_pids(), self.client_cpus)
                         if self.args.syscalls else None)
                warm = self.wrk(name, connections, self.args.warmup, users, notes)
                if calls is not None:
                    counted = calls.stop()
                    if counted and warm["requests"]:
                        record["syscalls_per_request"] = {
                            call: count / warm["requests"] for call, count in counted.items()}
            syncs = running.sync_counter(self.client_cpus) if server.kind == "notesd" else None
            cpu_before = running.cpu_seconds()
            with ThreadPeak(running) as threads:
                result = self.wrk(name, connections, self.args.duration, users, notes)
            cpu_after = running.cpu_seconds()
            record["threads_peak"] = threads.peak
            if syncs is not None:
                record["syncs"] = syncs.stop()
            record["peak_kib"] = running.peak_kib()
            record["private_kib"] = running.private_kib()
            record["alive"] = running.alive()
            record["log_lines"] = running.log_lines() if server.kind == "notesd" else 0
            if not record["alive"]:
                record["exit"] = running.process.returncode
                record["log"] = running.log_tail()
        finally:
            running.stop()
        seconds = result["duration_us"] / 1e6
        socket_errors = result["connect"] + result["read"] + result["write"] + result["timeout"]
        status_errors = result["status"]
        if WORKLOADS[name].expect_404 and server.kind == "notesd":
            status_errors = 0 if result["status"] == result["requests"] else abs(
                result["requests"] - result["status"])
        record.update({
            "requests": result["requests"], "seconds": seconds,
            "rps": result["requests"] / seconds if seconds else 0,
            "p50_us": result["p50_us"], "p90_us": result["p90_us"], "p99_us": result["p99_us"],
            "max_us": result["max_us"], "errors": socket_errors + status_errors,
            # CPU the server spent per request: steadier than the rate on a
            # shared machine, where others' work takes the cores' time.
            "cpu_us": ((cpu_after - cpu_before) * 1e6 / result["requests"]
                       if cpu_before is not None and cpu_after is not None
                       and result["requests"] else None),
            "error_detail": {k: result[k] for k in ("connect", "read", "write", "timeout")
                             if result[k]} | ({"status": status_errors} if status_errors else {}),
        })
        return record

    def fresh_gets(self, samples, users):
        latencies = []
        for _ in range(samples):
            request = (f"GET /get?user=u{random.randrange(users)}&max=10 HTTP/1.1\r\n"
                       "Host: bench\r\n\r\n").encode()
            begin = time.perf_counter()
            with socket.create_connection(("127.0.0.1", PORT)) as sock:
                sock.sendall(request)
                read_reply(sock)
            latencies.append((time.perf_counter() - begin) * 1e6)
        latencies.sort()
        return latencies

    def idle_run(self, server, fixture, round_index):
        users, path = fixture.users, fixture.path
        count, samples = self.args.idle, self.args.idle_samples
        record = {"fixture": fixture.label, "workload": "idle", "connections": count,
                  "server": server.label, "kind": server.kind, "round": round_index}
        running = server.start(self.server_cpus, path, count)
        sockets = []
        try:
            self.fresh_gets(200, users)  # warm up: the store is open, the pool filled
            base = self.fresh_gets(samples, users)
            time.sleep(0.5)
            base_kib = running.rss_kib()
            base_private = running.private_kib()
            # The connections arrive in bursts: a batch is opened, each sends
            # its request, then every reply is read, so up to a batch of
            # requests is in flight at once as under load.
            batch = max(1, self.args.idle_batch)
            for first in range(0, count, batch):
                group = [socket.create_connection(("127.0.0.1", PORT))
                         for _ in range(min(batch, count - first))]
                sockets += group
                for i, sock in enumerate(group):
                    sock.sendall(f"GET /get?user=u{(first + i) % users}&max=10 HTTP/1.1\r\n"
                                 "Host: bench\r\n\r\n".encode())
                for sock in group:
                    read_reply(sock)
            time.sleep(1)
            idle_kib = running.rss_kib()
            idle_private = running.private_kib()
            # Again once the service has been quiet for a while (a store
            # that closes idle connections by a timer has done so by then).
            time.sleep(max(0.0, self.args.idle_quiet - 1))
            quiet_kib = running.rss_kib()
            loaded = self.fresh_gets(samples, users)
            record.update({
                "base_kib": base_kib, "idle_kib": idle_kib, "quiet_kib": quiet_kib,
                "quiet_seconds": self.args.idle_quiet,
                "bytes_per_connection": (idle_kib - base_kib) * 1024 / count,
                "private_per_connection": ((idle_private - base_private) * 1024 / count
                                           if idle_private and base_private else None),
                "bytes_per_connection_quiet": (quiet_kib - base_kib) * 1024 / count,
                "base_p50_us": percentile(base, 0.5), "base_p99_us": percentile(base, 0.99),
                "p50_us": percentile(loaded, 0.5), "p99_us": percentile(loaded, 0.99),
                "peak_kib": running.peak_kib(), "alive": running.alive(), "errors": 0,
            })
        except (OSError, RuntimeError) as error:
            record.update({"alive": running.alive(), "errors": 1, "failure": str(error),
                           "log": running.log_tail()})
        finally:
            for sock in sockets:
                sock.close()
            running.stop()
        return record

    def store_run(self, fixture, mode, compile_each, round_index, mapped=False, batch=1):
        users, path = fixture.users, fixture.path
        db_dir = tempfile.mkdtemp(prefix="store-ceiling-")
        try:
            db = os.path.join(db_dir, "notes.db")
            shutil.copyfile(path, db)
            command = taskset(self.server_cpus) + [
                self.args.store_ceiling, "--db", db, "--mode", mode,
                "--threads", str(self.store_threads), "--seconds", str(self.args.duration),
                "--users", str(users), "--limit", "10"]
            if compile_each:
                command.append("--compile-each")
            if mapped:
                command += ["--mmap", str(STORE_MAP_BYTES)]
            if batch > 1:
                # One writer: batching writers take turns on the write lock anyway.
                command[command.index("--threads") + 1] = "1"
                command += ["--batch", str(batch), "--autocheckpoint",
                            str(BUSY_CHECKPOINT_PAGES)]
            out = subprocess.run(command, capture_output=True, text=True,
                                 timeout=self.args.duration + 120)
            if out.returncode != 0:
                raise RuntimeError(f"store_ceiling failed: {out.stderr.strip()}")
            result = json.loads(out.stdout)
        finally:
            shutil.rmtree(db_dir, ignore_errors=True)
        result.update({"fixture": fixture.label, "round": round_index})
        return result

    def client_check(self, nginx, fixture):
        """nginx's notfound rate at the largest connection count with wrk on
        3 and on 5 of the client cores, once: whether the client is what
        limits nginx."""
        connections = max(self.args.connections)
        for cores in (3, 5):
            cpus = self.client_cpus[:cores]
            running = nginx.start(self.server_cpus, fixture.path, connections)
            try:
                if self.args.warmup > 0:
                    self.wrk("notfound", connections, self.args.warmup, fixture.users,
                             fixture.notes, threads=cores, cpus=cpus)
                result = self.wrk("notfound", connections, self.args.duration, fixture.users,
                                  fixture.notes, threads=cores, cpus=cpus)
            finally:
                running.stop()
            seconds = result["duration_us"] / 1e6
            check = {"client_cores": cores, "cpus": cpu_text(cpus), "connections": connections,
                     "rps": result["requests"] / seconds if seconds else 0,
                     "p99_us": result["p99_us"]}
            self.client_checks.append(check)
            print(f"[client check] nginx notfound -c{connections} with wrk -t{cores} on "
                  f"{check['cpus']}: {fmt_rate(check['rps'])} req/s", flush=True)

    def run(self, servers, fixtures):
        args = self.args
        nginx = next((s for s in servers if s.kind == "nginx"), None)
        if (args.client_check and nginx and self.client_cpus and len(self.client_cpus) >= 5
                and "notfound" in args.workloads):
            self.client_check(nginx, fixtures[0])
        http = [w for w in args.workloads if w in WORKLOADS]
        idle = "idle" in args.workloads
        total = args.rounds * len(servers) * (
            len(fixtures) * len(http) * len(args.connections) + idle)
        done = 0
        for round_index in range(args.rounds):
            # Rotating the order each round keeps any drift of the machine from
            # always favouring the same server.
            shift = round_index % len(servers)
            order = servers[shift:] + servers[:shift]
            for fixture in fixtures:
                label = fixture.label
                if not args.no_store:
                    for mode, each, mapped in (("list", False, False), ("list", True, False),
                                               ("list", False, True), ("insert", False, False)):
                        result = self.store_run(fixture, mode, each, round_index, mapped)
                        self.ceilings.append(result)
                        print(f"[store {label}] {mode}{' compile-each' if each else ''}"
                              f"{' mapped' if mapped else ''}: "
                              f"{fmt_rate(result['ops_per_s'])}/s p99 {fmt_us(result['p99_us'])}",
                              flush=True)
                    if "new" in http:
                        # With c clients no commit can hold more than c writes:
                        # inserts c at a time, on one connection, are what any
                        # durable committer on this store can reach at -c.
                        for connections in args.connections:
                            result = self.store_run(fixture, "insert", False, round_index,
                                                    batch=connections)
                            self.ceilings.append(result)
                            print(f"[store {label}] insert {connections} per commit: "
                                  f"{fmt_rate(result['ops_per_s'])}/s", flush=True)
                for name in http:
                    for connections in args.connections:
                        for server in order:
                            done += 1
                            try:
                                record = self.http_run(server, name, connections, fixture,
                                                       round_index)
                            except (RuntimeError, OSError, subprocess.SubprocessError) as error:
                                record = {"fixture": label, "workload": name,
                                          "connections": connections, "server": server.label,
                                          "kind": server.kind, "round": round_index,
                                          "failure": str(error)}
                            self.runs.append(record)
                            print_run(done, total, record)
                # Idle connections cost the same whatever the database holds:
                # measured on the first fixture only.
                if idle and fixture is fixtures[0]:
                    for server in order:
                        done += 1
                        record = self.idle_run(server, fixture, round_index)
                        self.runs.append(record)
                        print_run(done, total, record)


def percentile(sorted_values, p):
    if not sorted_values:
        return None
    return sorted_values[min(len(sorted_values) - 1, int(len(sorted_values) * p))]


def print_run(done, total, r):
    head = f"[{done}/{total}] {r['fixture']} {r['workload']} -c{r['connections']} {r['server']}:"
    if "failure" in r:
        print(f"{head} FAILED: {r['failure']}", flush=True)
    elif r["workload"] == "idle":
        print(f"{head} {r['bytes_per_connection']:.0f} B per connection "
              f"({r.get('bytes_per_connection_quiet', 0):.0f} B after {r.get('quiet_seconds', 0):.0f} s "
              f"of quiet), "
              f"fresh /get p99 "
              f"{fmt_us(r['base_p99_us'])} -> {fmt_us(r['p99_us'])}", flush=True)
    else:
        died = "" if r.get("alive", True) else f" DIED (exit {r.get('exit')}: {r.get('log')})"
        syncs = ""
        if r.get("syncs") is not None and r.get("requests"):
            syncs = f" syncs/request {r['syncs'] / r['requests']:.4f}"
        print(f"{head} {fmt_rate(r['rps'])} req/s p50 {fmt_us(r['p50_us'])} "
              f"p99 {fmt_us(r['p99_us'])} errors {r['errors']} peak {fmt_kib(r.get('peak_kib'))}"
              f" threads {r.get('threads_peak')}{syncs}{died}", flush=True)


# ---------------------------------------------------------------- summary

MEDIAN_FIELDS = ("rps", "p50_us", "p99_us", "cpu_us", "bytes_per_connection",
                 "bytes_per_connection_quiet", "private_per_connection", "base_p50_us",
                 "base_p99_us")
MAX_FIELDS = ("errors", "peak_kib", "private_kib", "log_lines", "threads_peak")


def summarize(runs):
    """The median over rounds of each (fixture, workload, connections, server)."""
    groups = {}
    for r in runs:
        key = (r["fixture"], r["workload"], r["connections"], r["server"])
        groups.setdefault(key, []).append(r)
    rows = []
    for key, group in groups.items():
        good = [r for r in group if "failure" not in r]
        row = {"fixture": key[0], "workload": key[1], "connections": key[2], "server": key[3],
               "kind": group[0]["kind"], "rounds": len(group), "failed": len(group) - len(good),
               "died": sum(1 for r in good if not r.get("alive", True))}
        for field in MEDIAN_FIELDS:
            values = [r[field] for r in good if r.get(field) is not None]
            row[field] = statistics.median(values) if values else None
        for field in MAX_FIELDS:
            values = [r[field] for r in good if r.get(field) is not None]
            row[field] = max(values) if values else None
        per_request = [r["syncs"] / r["requests"] for r in good
                       if r.get("syncs") is not None and r.get("requests")]
        row["syncs_per_request"] = statistics.median(per_request) if per_request else None
        counted = [r["syscalls_per_request"] for r in good if r.get("syscalls_per_request")]
        row["syscalls_per_request"] = ({
            call: statistics.median(c.get(call, 0) for c in counted)
            for call in set().union(*counted)} if counted else None)
        rows.append(row)
    return rows


def summarize_ceilings(ceilings):
    out = {}
    for c in ceilings:
        key = (c["fixture"], c["mode"] + ("-each" if c["compile_each"] else "")
               + ("-mapped" if c.get("mmap_bytes") else "")
               + (f"-batch{c['batch']}" if c.get("batch", 1) > 1 else ""))
        out.setdefault(key, []).append(c)
    return {key: {"ops_per_s": statistics.median(x["ops_per_s"] for x in v),
                  "p99_us": statistics.median(x["p99_us"] for x in v), "threads": v[0]["threads"],
                  "sqlite": v[0].get("sqlite")}
            for key, v in out.items()}


@dataclasses.dataclass(frozen=True)
class ServerInfo:
    label: str
    kind: str
    description: str


def server_infos(meta):
    kinds = meta.get("server_kinds", {})
    return [ServerInfo(label, kinds.get(label, "nginx" if label == "nginx" else "notesd"), text)
            for label, text in meta["servers"].items()]


def markdown(meta, rows, ceilings):
    servers = server_infos(meta)
    lines = [f"# Load results: {meta['tag']}", ""]
    lines.append(
        f"{meta['date']} · machine: {meta['machine_cores']} cores, load average "
        f"{meta['load_start']} at the start and {meta['load_end']} at the end · "
        f"client: wrk -t{meta['wrk_threads']} on {meta['client_cores']} · servers on "
        f"{meta['server_cores']} · {meta['duration']} s per run after {meta['warmup']} s of "
        f"warm-up · {meta['rounds']} round(s), medians shown · fixtures made with "
        f"`{meta.get('schema', 'db/schema.sql')}`.")
    lines.append("")
    for s in servers:
        lines.append(f"- `{s.label}`: {s.description}")
    lines.append("")
    store = {}
    if ceilings:
        version = next((c["sqlite"] for c in ceilings.values() if c.get("sqlite")), None)
        lines += ["## Store ceiling", "",
                  f"The service's SQL straight on SQLite{' ' + version if version else ''} "
                  f"(`bench/store_ceiling`), {meta['store_threads']} "
                  f"thread{'s' if meta['store_threads'] != 1 else ''} on the servers' cores, "
                  "one connection each.",
                  "", "| fixture | listing, statements kept | listing, compiled per run | "
                  "listing, statements kept, read through a 1 GiB mapping as the service reads | "
                  "insert, one commit each (WAL, synchronous=FULL) |", "|---|---|---|---|---|"]
        for fixture in meta["fixtures"]:
            def cell(mode):
                c = ceilings.get((fixture, mode))
                return f"{fmt_rate(c['ops_per_s'])}/s (p99 {fmt_us(c['p99_us'])})" if c else "—"
            lines.append(f"| {fixture} | {cell('list')} | {cell('list-each')} | "
                         f"{cell('list-mapped')} | {cell('insert')} |")
            for connections in meta["connections"]:
                key = f"insert-batch{connections}"
                if (fixture, key) in ceilings:
                    store[(fixture, key)] = ceilings[(fixture, key)]["ops_per_s"]
            for mode in ("list", "insert"):
                if (fixture, mode) in ceilings:
                    store[(fixture, mode)] = ceilings[(fixture, mode)]["ops_per_s"]
        lines.append("")
        batched = [(f, c, ceilings[(f, f"insert-batch{c}")]) for f in meta["fixtures"]
                   for c in meta["connections"] if (f, f"insert-batch{c}") in ceilings]
        if batched:
            lines += ["Inserts committed c at a time on one connection (c: the clients of a "
                      "run, the most one commit can hold), checkpointing at "
                      f"{BUSY_CHECKPOINT_PAGES} pages as the service does under load: "
                      + "; ".join(f"{f} c={c}: {fmt_rate(x['ops_per_s'])}/s "
                                  f"({fmt_ratio(x['ops_per_s'] / ceilings[(f, 'insert')]['ops_per_s'])}"
                                  " the one-commit-per-insert rate)"
                                  for f, c, x in batched if (f, "insert") in ceilings) + ".", ""]
        mapped = [ceilings.get((f, "list-mapped")) for f in meta["fixtures"]]
        if len(mapped) > 1 and all(mapped):
            # What the file's size alone costs a listing, with nothing of the
            # service's around it: the bound of the service's own large ÷ small
            # once its fixed costs per request shrink to nothing.
            lines += [f"Mapped listing, {meta['fixtures'][-1]} ÷ {meta['fixtures'][0]}: "
                      f"{fmt_ratio(mapped[-1]['ops_per_s'] / mapped[0]['ops_per_s'])}.", ""]

    by_key = {(r["fixture"], r["workload"], r["connections"], r["server"]): r for r in rows}
    lines += client_check_lines(meta)
    lines += summary_table(meta, by_key, store, servers)
    for fixture in meta["fixtures"]:
        users, _, rest = fixture.partition("x")
        notes, _, layout = rest.partition("-")
        lines += [f"## {int(users):,} users × {int(notes):,} notes, {layout or 'scattered'}", "",
                  "| workload | conns | server | req/s | p50 | p99 | CPU per request | errors | "
                  "peak RSS | private | × nginx | p99 ÷ nginx | × store | target |",
                  "|---|---|---|---|---|---|---|---|---|---|---|---|---|---|"]
        for name in meta["workloads"]:
            if name not in WORKLOADS:
                continue
            for connections in meta["connections"]:
                nginx = by_key.get((fixture, name, connections, "nginx"))
                for s in servers:
                    r = by_key.get((fixture, name, connections, s.label))
                    if r is None:
                        continue
                    lines.append(http_row(r, nginx if s.kind != "nginx" else None,
                                          store.get((fixture, WORKLOADS[name].store))
                                          if WORKLOADS[name].store and s.kind != "nginx"
                                          else None))
        lines.append("")
        lines += syncs_table(fixture, by_key, servers, meta)
        lines += syscalls_table(fixture, by_key, servers, meta)
        if "idle" in meta["workloads"] and fixture == meta["fixtures"][0]:
            lines += idle_table(fixture, by_key, servers, meta)
    if len(meta["fixtures"]) > 1:
        lines += fixture_comparison(meta, by_key, servers)
    lines += ["errors: socket errors (connect, read, write, timeout) plus replies with an "
              "unexpected status (notesd's 404 on `/nothing` is expected). peak RSS: VmHWM of "
              "the server over the warm-up and the run (for nginx the sum over its master and "
              "workers, shared pages counted in each); it counts the pages of a memory-mapped "
              "database file, which are the system's shared page cache. private: "
              "the anonymous memory (Anonymous of /proc/PID/smaps_rollup: heap and stacks, not "
              "the pages of a mapped file) at the end of the run. CPU "
              "per request: the server's user and system time over the measured run, divided "
              "by its requests (for nginx over its master and workers). p99 ÷ nginx: lower is better.",
              ""]
    return "\n".join(lines)


def syncs_table(fixture, by_key, servers, meta):
    """fdatasync and fsync calls per request, for the runs that counted them."""
    rows = []
    for name in meta["workloads"]:
        for connections in meta["connections"]:
            for s in servers:
                r = by_key.get((fixture, name, connections, s.label))
                if r is None or r.get("syncs_per_request") is None:
                    continue
                rows.append(f"| {name} | {connections} | {s.label} | "
                            f"{r['syncs_per_request']:.4f} |")
    if not rows:
        return []
    return ["Syncs per request (`fdatasync` and `fsync` of the server over the measured run, "
            "kernel tracepoints counted by `perf stat`; medians):", "",
            "| workload | conns | server | syncs per request |", "|---|---|---|---|"] + rows + [""]


def client_check_lines(meta):
    """nginx's rate with 3 and with 5 client cores, when the run measured it."""
    checks = meta.get("client_checks") or []
    if not checks:
        return []
    text = "; ".join(f"wrk -t{c['client_cores']} on {c['cpus']}: {fmt_rate(c['rps'])} req/s "
                     f"(p99 {fmt_us(c['p99_us'])})" for c in checks)
    return [f"Is the client the limit? nginx, `notfound` at -c{checks[0]['connections']}, "
            f"servers on {meta['server_cores']}: {text}.", ""]


# The calls named on their own in the table of system calls; the rest are
# summed as "other".
NAMED_SYSCALLS = ("epoll_wait", "epoll_pwait", "epoll_ctl", "recvfrom", "read", "sendto", "write",
                  "writev", "sendmsg", "accept4", "close", "shutdown", "setsockopt", "ioctl",
                  "futex", "pread64", "pwrite64", "fdatasync", "getrlimit", "openat")


def syscalls_table(fixture, by_key, servers, meta):
    """System calls per request of each server, counted over the warm-up."""
    rows = []
    for name in meta["workloads"]:
        for connections in meta["connections"]:
            for s in servers:
                r = by_key.get((fixture, name, connections, s.label))
                if r is None or not r.get("syscalls_per_request"):
                    continue
                calls = r["syscalls_per_request"]
                total = sum(calls.values())
                named = sorted(((v, k) for k, v in calls.items()
                                if k in NAMED_SYSCALLS and v >= 0.005), reverse=True)
                other = total - sum(v for v, _ in named)
                detail = ", ".join(f"{k} {v:.2f}" for v, k in named)
                if other >= 0.005:
                    detail += f", other {other:.2f}"
                rows.append(f"| {name} | {connections} | {s.label} | {total:.2f} | "
                            f"{fmt_cpu(r.get('cpu_us'))} | {detail} |")
    if not rows:
        return []
    return ["System calls per request (every call of the server's processes and threads over "
            "the warm-up, kernel tracepoints `syscalls:sys_enter_*` counted by `perf stat`, "
            "divided by the warm-up's requests; medians over rounds) beside the CPU per "
            "request of the measured run:", "",
            "| workload | conns | server | calls per request | CPU per request | calls |",
            "|---|---|---|---|---|---|"] + rows + [""]


def summary_table(meta, by_key, store, servers):
    """One line per build and connection count: the ratios the goals name."""
    first = meta["fixtures"][0]
    large = meta["fixtures"][1] if len(meta["fixtures"]) > 1 else None

    def rps(workload, connections, label, fixture=first):
        r = by_key.get((fixture, workload, connections, label))
        return r["rps"] if r and r["rps"] else None

    def p99(workload, connections, label):
        r = by_key.get((first, workload, connections, label))
        return r["p99_us"] if r and r["p99_us"] else None

    def over(a, b):
        return fmt_ratio(a / b) if a and b else "—"

    lines = ["## Summary (ratios)", "",
             "| build | conns | get × nginx | get p99 ÷ nginx | new × store insert | "
             "new × store, c per commit | "
             "mixed × nginx | notfound × nginx | churn × nginx | get large ÷ small | "
             "idle per connection |", "|---|---|---|---|---|---|---|---|---|---|---|"]
    for s in servers:
        if s.kind == "nginx":
            continue
        idle = by_key.get((first, "idle", meta["idle"], s.label))
        idle_text = (f"{idle['bytes_per_connection']:.0f} B" if idle and
                     idle.get("bytes_per_connection") is not None else "—")
        if idle and idle.get("private_per_connection") is not None:
            idle_text += f" (private {idle['private_per_connection']:.0f} B)"
        for connections in meta["connections"]:
            slower = "—"
            small, big = rps("get", connections, s.label), (
                rps("get", connections, s.label, large) if large else None)
            if small and big:
                # The large file's rate as a share of the small one's (the
                # goal: at least 0.85), each against its own nginx.
                ratio = big / small
                nginx_small = rps("get", connections, "nginx")
                nginx_big = rps("get", connections, "nginx", large)
                if nginx_small and nginx_big:
                    ratio *= nginx_small / nginx_big
                slower = f"{ratio:.2f}×"
            lines.append(
                f"| {s.label} | {connections} | "
                f"{over(rps('get', connections, s.label), rps('get', connections, 'nginx'))} | "
                f"{over(p99('get', connections, s.label), p99('get', connections, 'nginx'))} | "
                f"{over(rps('new', connections, s.label), store.get((first, 'insert')))} | "
                f"{over(rps('new', connections, s.label), store.get((first, f'insert-batch{connections}')))} | "
                f"{over(rps('mixed', connections, s.label), rps('mixed', connections, 'nginx'))} | "
                f"{over(rps('notfound', connections, s.label), rps('notfound', connections, 'nginx'))}"
                f" | {over(rps('churn', connections, s.label), rps('churn', connections, 'nginx'))} "
                f"| {slower} | {idle_text} |")
    return lines + [""]


def http_row(r, nginx, store):
    if r["rps"] is None:
        return (f"| {r['workload']} | {r['connections']} | {r['server']} | failed | | | | | | "
                f"| | | | |")
    x_nginx = r["rps"] / nginx["rps"] if nginx and nginx["rps"] else None
    p99_nginx = r["p99_us"] / nginx["p99_us"] if nginx and nginx["p99_us"] else None
    x_store = r["rps"] / store if store else None
    goal, met = target(r["workload"], r, nginx, store) if r["kind"] != "nginx" else ("", None)
    goal_text = f"{goal}: {'met' if met else '**missed**'}" if goal else ""
    errors = str(r["errors"])
    if r["died"]:
        errors += " (server died)"
    if r["failed"]:
        errors += f" ({r['failed']} run(s) failed)"
    if r.get("log_lines"):
        errors += f" ({r['log_lines']} log lines)"
    return (f"| {r['workload']} | {r['connections']} | {r['server']} | {fmt_rate(r['rps'])} | "
            f"{fmt_us(r['p50_us'])} | {fmt_us(r['p99_us'])} | "
            f"{fmt_cpu(r.get('cpu_us'))} | {errors} | "
            f"{fmt_kib(r['peak_kib'])} | {fmt_kib(r.get('private_kib'))} | "
            f"{fmt_ratio(x_nginx)} | {fmt_ratio(p99_nginx)} | "
            f"{fmt_ratio(x_store)} | {goal_text} |")


def idle_table(fixture, by_key, servers, meta):
    lines = [f"Idle: {meta['idle']:,} keep-alive connections that have each made one request "
             f"(opened in bursts of {meta.get('idle_batch', 1)}, each burst's requests in flight "
             "together); "
             f"fresh-connection `/get` latency over {meta['idle_samples']:,} samples each, "
             "without and with them open.", "",
             "| server | added memory per connection | fresh /get p50, p99 without | with idle | "
             "p99 with ÷ without | peak RSS | target |", "|---|---|---|---|---|---|---|"]
    for s in servers:
        r = by_key.get((fixture, "idle", meta["idle"], s.label))
        if r is None:
            continue
        if r.get("bytes_per_connection") is None:
            lines.append(f"| {s.label} | failed | | | | | |")
            continue
        ratio = r["p99_us"] / r["base_p99_us"] if r["base_p99_us"] else None
        goal = ""
        if s.kind == "notesd":
            met = r["bytes_per_connection"] <= IDLE_TARGET_BYTES
            goal = f"≤ 1 KiB each: {'met' if met else '**missed**'}"
        private = r.get("private_per_connection")
        added = f"{r['bytes_per_connection']:.0f} B" + (
            f" (private {private:.0f} B)" if private is not None else "")
        lines.append(f"| {s.label} | {added} | "
                     f"{fmt_us(r['base_p50_us'])}, {fmt_us(r['base_p99_us'])} | "
                     f"{fmt_us(r['p50_us'])}, {fmt_us(r['p99_us'])} | {fmt_ratio(ratio)} | "
                     f"{fmt_kib(r['peak_kib'])} | {goal} |")
    return lines + [""]


def fixture_comparison(meta, by_key, servers):
    first, rest = meta["fixtures"][0], meta["fixtures"][1:]
    lines = [f"## `get` on the larger fixtures against {first}", "",
             "How much slower `get` is on the larger file: straight, and with each side "
             "first divided by nginx's `get` on the same fixture (that takes out the drift "
             "of a shared machine between the two halves of the run; the target is judged on "
             "it when nginx ran).", "",
             f"| fixture | conns | server | req/s | slower than on {first} | the same, against "
             "nginx | target |", "|---|---|---|---|---|---|---|"]
    for fixture in rest:
        for connections in meta["connections"]:
            nginx_small = by_key.get((first, "get", connections, "nginx"))
            nginx_large = by_key.get((fixture, "get", connections, "nginx"))
            for s in servers:
                if s.kind == "nginx":
                    continue
                small = by_key.get((first, "get", connections, s.label))
                large = by_key.get((fixture, "get", connections, s.label))
                if not small or not large or not small["rps"] or not large["rps"]:
                    continue
                slower = small["rps"] / large["rps"]
                relative = None
                if nginx_small and nginx_large and nginx_small["rps"] and nginx_large["rps"]:
                    relative = slower * nginx_large["rps"] / nginx_small["rps"]
                judged = relative if relative is not None else slower
                met = 1 / judged >= LARGE_TARGET
                lines.append(f"| {fixture} | {connections} | {s.label} | "
                             f"{fmt_rate(large['rps'])} | {slower:.2f}× | "
                             f"{f'{relative:.2f}×' if relative is not None else '—'} | "
                             f"large ≥ {LARGE_TARGET}× small: "
                             f"{'met' if met else '**missed**'} |")
    return lines + [""]


# ---------------------------------------------------------------- main

def write_reports(stem):
    """STEM.md and STEM.svg from STEM.json; returns the markdown."""
    with open(stem + ".json") as f:
        results = json.load(f)
    meta, runs = results["meta"], results["runs"]
    rows = summarize(runs)
    text = markdown(meta, rows, summarize_ceilings(results["ceilings"]))
    with open(stem + ".md", "w") as f:
        f.write(text)
    with open(stem + ".svg", "w") as f:
        f.write(chart.svg(meta, rows, results.get("ceilings"), GOALS))
    return text


def parse_fixture(text):
    """'1000x20' (scattered), '1000x20-clustered', 'large' (50000x20) or
    'clustered' (1000x20-clustered)."""
    names = {"large": f"{LARGE_FIXTURE[0]}x{LARGE_FIXTURE[1]}", "clustered": "1000x20-clustered"}
    text = names.get(text, text)
    size, _, layout = text.partition("-")
    users, _, notes = size.partition("x")
    if layout not in ("", "scattered", "clustered"):
        raise ValueError(f"unknown fixture layout {layout!r}")
    return Fixture(int(users), int(notes), layout or "scattered")


def split_list(values):
    out = []
    for value in values:
        out += [v for v in value.split(",") if v]
    return out


def parse_args(argv):
    parser = argparse.ArgumentParser(
        prog="bash bench/suite.sh", description="wrk load runs against notesd with nginx and "
        "the store's own SQL as ceilings, in one interleaved run.")
    parser.add_argument("--binary", action="append", default=[], metavar="[LABEL=]PATH",
                        help="a notesd build to measure; repeat it or give a comma list "
                        "(default: build/bench/notesd)")
    parser.add_argument("-c", "--connections", default="64,256",
                        help="wrk connection counts (default 64,256)")
    parser.add_argument("-d", "--duration", type=int, default=10,
                        help="seconds of each measured run (default 10)")
    parser.add_argument("--warmup", type=int, default=2,
                        help="seconds of load before each measured run (default 2)")
    parser.add_argument("-w", "--workloads", default=",".join(ALL_WORKLOADS),
                        help="workloads to run (default all: " + ",".join(ALL_WORKLOADS) + ")")
    parser.add_argument("--fixture", default="1000x20",
                        help="USERSxNOTES (scattered, as grown by use), USERSxNOTES-clustered, "
                        "'large' for 50000x20 (1,000,000 rows, scattered) or 'clustered' for "
                        "1000x20-clustered; a comma list runs each (default 1000x20)")
    parser.add_argument("--schema", default=os.path.join(ROOT, "db", "schema.sql"),
                        help="schema the fixtures are made with (default db/schema.sql; "
                        "another one, say that of an earlier version, for comparison)")
    parser.add_argument("--client-cpus", help="cores for wrk and this script (taskset list, "
                        "e.g. 0-2); default 0-4 with the servers on 5-9 on a machine of 10 "
                        "cores or more, so that nginx and not the client is the limit; "
                        "else no pinning")
    parser.add_argument("--server-cpus", help="cores for the servers and the store ceiling "
                        "(taskset list, e.g. 3-7); default: no pinning")
    parser.add_argument("--threads", type=int, help="wrk threads (default: one per client core)")
    parser.add_argument("--store-threads", type=int,
                        help="store ceiling threads (default: one per server core)")
    parser.add_argument("--nginx-workers", type=int,
                        help="nginx worker processes (default: one per server core)")
    parser.add_argument("--idle", type=int, default=10000, help="idle connections (default "
                        "10000)")
    parser.add_argument("--idle-batch", type=int, default=256,
                        help="idle connections opened and sending their request at once "
                        "(default 256; 1 opens them one after another)")
    parser.add_argument("--idle-quiet", type=float, default=12.0,
                        help="seconds without a request after which the idle memory is read "
                        "again (default 12)")
    parser.add_argument("--idle-samples", type=int, default=1000,
                        help="fresh /get requests timed with and without them (default 1000)")
    parser.add_argument("--rounds", type=int, default=1,
                        help="repeat everything this often; medians are reported (default 1)")
    parser.add_argument("--count-syncs", action="store_true",
                        help="count notesd's fdatasync and fsync calls during each measured "
                        "run (perf stat on the kernel's syscall tracepoints) and report the "
                        "syncs per request")
    parser.add_argument("--no-syscalls", dest="syscalls", action="store_false",
                        help="do not count the servers' system calls over each warm-up")
    parser.add_argument("--no-client-check", dest="client_check", action="store_false",
                        help="skip the runs of nginx with 3 and with 5 client cores")
    parser.add_argument("--no-pin", action="store_true",
                        help="no default pinning (see --client-cpus)")
    parser.add_argument("--no-nginx", action="store_true", help="skip the HTTP ceiling")
    parser.add_argument("--no-store", action="store_true", help="skip the store ceiling")
    parser.add_argument("--store-ceiling", default=os.path.join(ROOT, "build", "bench", "bench",
                                                                "store_ceiling"),
                        help=argparse.SUPPRESS)
    parser.add_argument("--out", default=os.path.join(BENCH, "results"),
                        help="folder for the results (default bench/results)")
    parser.add_argument("--tag", default="latest",
                        help="name of the result files (default latest)")
    parser.add_argument("--report", metavar="TAG.json",
                        help="only write TAG.md and TAG.svg again from the runs in TAG.json")
    parser.add_argument("--smoke", action="store_true",
                        help="a quick check that every workload script works: 1 s each, 8 "
                        "connections, 50 idle ones, no ceilings, results thrown away; fails "
                        "on any error")
    args = parser.parse_args(argv)
    if args.smoke:
        args.connections, args.duration, args.warmup = "8", 1, 0
        args.idle, args.idle_samples = 50, 20
        args.no_nginx = args.no_store = True
        args.out = tempfile.mkdtemp(prefix="notesd-smoke-")
        args.tag = "smoke"
    if (args.client_cpus is None and args.server_cpus is None and not args.no_pin
            and not args.smoke and len(os.sched_getaffinity(0)) >= 10):
        args.client_cpus, args.server_cpus = "0-4", "5-9"
    args.workloads = split_list([args.workloads])
    unknown = [w for w in args.workloads if w not in ALL_WORKLOADS]
    if unknown:
        parser.error(f"unknown workload(s) {', '.join(unknown)}; known: {', '.join(ALL_WORKLOADS)}")
    args.connections = [int(c) for c in split_list([args.connections])]
    args.fixtures = [parse_fixture(f) for f in split_list([args.fixture])]
    return args


def make_servers(args, server_count):
    binaries = split_list(args.binary) or [os.path.join(ROOT, "build", "bench", "notesd")]
    servers = []
    for i, item in enumerate(binaries):
        label, _, path = item.rpartition("=")
        path = os.path.abspath(path)
        if not os.access(path, os.X_OK):
            sys.exit(f"not an executable: {path}")
        if not label:
            label = "notesd" if len(binaries) == 1 else f"notesd-{i + 1}"
        servers.append(Notesd(label, path, args.count_syncs))
    if len({s.label for s in servers}) != len(servers):
        sys.exit("two binaries have the same label; name them LABEL=PATH")
    if not args.no_nginx:
        if shutil.which("nginx") is None:
            sys.exit("nginx is missing: bash scripts/deps.sh --bench")
        servers.append(Nginx(args.nginx_workers or server_count))
    return servers


def raise_descriptor_limit(needed):
    """Soft limit up to the hard one, or to `needed` where that is higher
    and allowed; the servers inherit it."""
    _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if hard < needed:
        try:
            resource.setrlimit(resource.RLIMIT_NOFILE, (needed, needed))
            return
        except (ValueError, OSError):
            sys.exit(f"descriptor hard limit {hard} is below {needed}; raise it (ulimit -Hn)")
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


def load_average():
    return f"{os.getloadavg()[0]:.1f}"


def main(argv):
    args = parse_args(argv)
    if args.report:
        write_reports(args.report.removesuffix(".json"))
        return 0
    if shutil.which("wrk") is None:
        sys.exit("wrk is missing: bash scripts/deps.sh --bench")
    # This script holds the idle connections, the server their other ends.
    raise_descriptor_limit(args.idle + 1000 if "idle" in args.workloads else 4096)
    suite = Suite(args)
    if suite.client_cpus:
        os.sched_setaffinity(0, suite.client_cpus)  # the idle client runs here
    if not args.no_store and not os.access(args.store_ceiling, os.X_OK):
        sys.exit(f"{args.store_ceiling} is missing: build with -DNOTESD_BENCH=ON")
    servers = make_servers(args, suite.server_count)
    fixtures = [suite.fixture(f) for f in args.fixtures]
    meta = {
        "tag": args.tag, "date": datetime.datetime.now().strftime("%Y-%m-%d %H:%M"),
        "machine_cores": os.cpu_count(), "load_start": load_average(),
        "client_cores": (f"{suite.client_count} core(s) ({cpu_text(suite.client_cpus)})"
                         if suite.client_cpus else f"all {suite.client_count} cores, unpinned"),
        "server_cores": (f"{suite.server_count} core(s) ({cpu_text(suite.server_cpus)})"
                         if suite.server_cpus else f"all {suite.server_count} cores, unpinned"),
        "wrk_threads": suite.wrk_threads, "store_threads": suite.store_threads,
        "duration": args.duration, "warmup": args.warmup, "rounds": args.rounds,
        "workloads": args.workloads, "connections": args.connections,
        "fixtures": [f.label for f in fixtures], "idle": args.idle,
        "schema": os.path.relpath(os.path.abspath(args.schema), ROOT),
        "idle_samples": args.idle_samples, "idle_batch": args.idle_batch,
        "servers": {s.label: s.describe() for s in servers},
        "server_kinds": {s.label: s.kind for s in servers},
        # The chart's legend names each build of notesd by its commit.
        "commits": {s.label: commit.split()[0] for s in servers
                    if getattr(s, "binary", None) and (commit := git_commit(s.binary))},
    }
    try:
        suite.run(servers, fixtures)
    finally:
        shutil.rmtree(suite.scratch, ignore_errors=True)
    meta["load_end"] = load_average()
    meta["client_checks"] = suite.client_checks
    os.makedirs(args.out, exist_ok=True)
    stem = os.path.join(args.out, args.tag)
    with open(stem + ".json", "w") as f:
        json.dump({"meta": meta, "rows": summarize(suite.runs), "runs": suite.runs,
                   "ceilings": suite.ceilings}, f, indent=1)
    text = write_reports(stem)
    print()
    print(text)
    if args.smoke:
        shutil.rmtree(args.out, ignore_errors=True)
        failed = [r for r in suite.runs if "failure" in r or not r.get("alive", True)
                  or r.get("errors") or (r["workload"] != "idle" and not r.get("requests"))]
        print("smoke run:", "FAILED" if failed or not suite.runs else "ok")
        return 1 if failed or not suite.runs else 0
    print(f"written: {stem}.md, {stem}.json, {stem}.svg")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
