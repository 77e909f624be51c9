#!/usr/bin/env python3
"""64 keep-alive clients on a random mix of the daemon's GET routes over a
year ledger, 127.0.0.1 only:

  mix_bench.py --build build --ledger YEAR.sqlite [--clients 64] [--procs N] [--seconds 60] [--seed 1]
               [--writer] [--native]

First each route alone (three requests, their median: its single-client
p50), then the crowd for the given time, each client on one connection
picking routes at random. The clients run in --procs processes (by default
as many as give each at most 8), each with its own threads and
connections: in one Python process the interpreter's lock would be in
every latency the crowd measures. Answers are read by a lean client that
counts a body's bytes and keeps none (http.client took three times the CPU
per request, 11 ms of a 4 MB transcript's 12). Prints the mean
single-client p50, the crowd's statuses, time-outs, p50/p90/p99, the slowest routes and the routes the p99's tail is made of, RSS idle, at peak
and 60 s after, the bound 2 x (clients / cores) x the mean single p50, and
the load average. The daemon starts on a copy of the ledger and the crowd
waits until its start-up writes to the ledger are over. --writer adds one
more client, as an agent at work would: a prompt event posted to a session
of its own every second while the crowd runs, so that answers kept between
writes to the ledger are read again after each of them. --native runs the
crowd, and the single reads, from the build's daemon_mix_client instead:
one process, a thread and a connection per client, a small fraction of the
Python clients' CPU, so that less of what is measured is the clients
waiting for a core.
"""

import argparse
import datetime
import http.client
import json
import multiprocessing
import os
import random
import resource
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from compare_answers import targets  # noqa: E402
from memory_bench import Peak, after_60, load, rss_mb, settle, start_daemon, stop, wait_quiet  # noqa: E402

HEADERS = {"Authorization": "Bearer tok"}


class Lean:
    """A keep-alive GET client that reads each answer whole and parses only
    its status line and framing: with http.client 64 clients took 2.5 cores
    beside the daemon, with this 1.8 for as many requests."""

    def __init__(self, port, timeout):
        self.port, self.timeout, self.sock, self.buf = port, timeout, None, b""
        self.scratch = bytearray(262144)

    def close(self):
        if self.sock:
            self.sock.close()
        self.sock, self.buf = None, b""

    def _fill(self):
        data = self.sock.recv(262144)
        if not data:
            raise ConnectionError("closed by the daemon")
        self.buf += data

    def _skip(self, n):
        # A body is counted, not kept: a large answer is received into one
        # reused buffer instead of being joined piece by piece.
        if len(self.buf) >= n:
            self.buf = self.buf[n:]
            return
        n -= len(self.buf)
        self.buf = b""
        while n > 0:
            got = self.sock.recv_into(self.scratch)
            if not got:
                raise ConnectionError("closed by the daemon")
            if got > n:
                self.buf = bytes(self.scratch[n:got])
            n -= got

    def _line(self):
        while (i := self.buf.find(b"\r\n")) < 0:
            self._fill()
        out, self.buf = self.buf[:i], self.buf[i + 2:]
        return out

    def get(self, path):
        if self.sock is None:
            self.sock = socket.create_connection(("127.0.0.1", self.port), timeout=self.timeout)
        self.sock.sendall(f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer tok\r\n\r\n".encode())
        while (end := self.buf.find(b"\r\n\r\n")) < 0:
            self._fill()
        head, self.buf = self.buf[:end].decode("latin-1"), self.buf[end + 4:]
        lines = head.split("\r\n")
        status = int(lines[0].split(" ", 2)[1])
        fields = {k.strip().lower(): v.strip() for k, v in (ln.split(":", 1) for ln in lines[1:] if ":" in ln)}
        if fields.get("transfer-encoding", "").lower() == "chunked":
            while (size := int(self._line().split(b";")[0], 16)) > 0:
                self._skip(size + 2)
            while self._line():
                pass
        else:
            self._skip(int(fields.get("content-length", "0")))
        if fields.get("connection", "").lower() == "close":
            self.close()
        return status


def one(conn, path):
    return conn.get(path)


def now_text():
    return datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%S.%f")[:-3] + "Z"


def post(conn, path, record):
    body = json.dumps(record)
    conn.request("POST", path, body=body, headers={**HEADERS, "Content-Type": "application/json"})
    r = conn.getresponse()
    r.read()
    return r.status


class Writer:
    """A prompt event every second on a session of its own, until stopped."""

    def __init__(self, port):
        self.conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
        self.session = "mix-writer"
        st = post(self.conn, "/sessions", {"id": self.session, "agent": "claude_code", "startedAt": now_text(),
                                           "redactionPolicyVersion": "v1"})
        if st != 200:
            sys.exit(f"the writer's session answered {st}")
        self.posted, self.failed = 0, 0
        self._stop = threading.Event()
        self.thread = threading.Thread(target=self._run)
        self.thread.start()

    def _run(self):
        n = 0
        while not self._stop.wait(1.0):
            n += 1
            record = {"id": f"mix-writer-{n}", "sessionId": self.session, "kind": "task_prompt",
                      "observedAt": now_text(), "summary": f"prompt {n} of the mix writer: look at the failing test"}
            try:
                st = post(self.conn, f"/sessions/{self.session}/events", record)
            except (OSError, http.client.HTTPException):
                st = None
                self.conn.close()
                self.conn = http.client.HTTPConnection("127.0.0.1", self.conn.port, timeout=60)
            if st == 200:
                self.posted += 1
            else:
                self.failed += 1

    def stop(self):
        self._stop.set()
        self.thread.join()
        self.conn.close()


def client_group(port, paths, seeds, timeout, go, end, out):
    """One process's clients: a thread and a connection each, every client's
    routes drawn from its own seed; the requests go back through `out`."""
    results, lock = [], threading.Lock()
    go.wait()
    stop_at = end.value

    def client(seed):
        r = random.Random(seed)
        c = Lean(port, timeout)
        mine = []
        while time.time() < stop_at:
            p = r.choice(paths)
            t = time.time()
            try:
                st = one(c, p)
            except (OSError, ValueError, IndexError) as e:
                st = "timeout" if "timed out" in str(e) else type(e).__name__
                c.close()
            mine.append((p, st, time.time() - t))
        c.close()
        with lock:
            results.extend(mine)

    threads = [threading.Thread(target=client, args=(s,)) for s in seeds]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    out.put(results)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default="build")
    ap.add_argument("--ledger", required=True)
    ap.add_argument("--clients", type=int, default=64)
    ap.add_argument("--procs", type=int, default=0,
                    help="processes the clients run in (default: at most 8 clients each)")
    ap.add_argument("--seconds", type=float, default=60)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--timeout", type=float, default=60)
    ap.add_argument("--only", default="", help="only the routes whose target contains this")
    ap.add_argument("--writer", action="store_true", help="a prompt event posted every second during the crowd")
    ap.add_argument("--native", action="store_true",
                    help="the crowd from BUILD/bench/daemon_mix_client, one native process, instead of Python ones")
    args = ap.parse_args()
    native = os.path.join(os.path.abspath(args.build), "bench", "daemon_mix_client")
    if args.native and not os.access(native, os.X_OK):
        sys.exit(f"{native} is not built (a build with -DDADID_BENCHMARKS=ON)")
    paths = [p for p in targets(args.ledger) if args.only in p]
    with tempfile.TemporaryDirectory(prefix="mix-bench-") as work:
        ledger = os.path.join(work, "ledger.sqlite")
        shutil.copy(args.ledger, ledger)
        # Without an agent projects directory /capture/discover answers 503
        # by design (discovery not configured); an empty one makes it scan.
        projects = os.path.join(work, "projects")
        os.makedirs(projects)
        proc, port = start_daemon(os.path.abspath(args.build), ledger, os.path.join(work, "d"), "",
                                  f'claude_projects_dir = "{projects}"\n')
        try:
            print(f"ledger quiet after {wait_quiet(ledger):.0f} s", flush=True)
            idle = settle(proc.pid)
            singles = {}
            if args.native:
                # The single-client figures from the same client as the crowd.
                alone = subprocess.run([native, str(port), "--each", "3"], input="\n".join(paths) + "\n",
                                       capture_output=True, text=True, check=True)
                times = {}
                for line in alone.stdout.splitlines():
                    i, _, dt = line.split(" ")
                    times.setdefault(paths[int(i)], []).append(float(dt))
                singles = {p: statistics.median(t) for p, t in times.items()}
            else:
                conn = Lean(port, 600)
                for p in paths:
                    times = []
                    for _ in range(3):
                        t = time.time()
                        one(conn, p)
                        times.append(time.time() - t)
                    singles[p] = statistics.median(times)
                conn.close()
            mean_single = statistics.mean(singles.values())
            # The cores the daemon may run on (taskset narrows them).
            cores = len(os.sched_getaffinity(proc.pid))
            load_start = load()
            # What the single reads left (kept answers, freed memory not yet
            # given back): the crowd's peak starts from here.
            warm = rss_mb(proc.pid)
            rng = random.Random(args.seed)
            seeds = [rng.random() for _ in range(args.clients)]
            procs = args.procs or -(-args.clients // 8)
            groups = [seeds[i::procs] for i in range(procs)]
            ctx = multiprocessing.get_context("fork")
            go, out = ctx.Event(), ctx.Queue()
            end = ctx.Value("d", 0.0)
            workers = [] if args.native else [
                ctx.Process(target=client_group, args=(port, paths, g, args.timeout, go, end, out))
                for g in groups if g]
            for w in workers:
                w.start()
            # The crowd's peak starts from here.
            peak = Peak(proc.pid)
            writer = Writer(port) if args.writer else None
            end.value = time.time() + args.seconds
            go.set()
            results = []
            if args.native:
                crowd = subprocess.run([native, str(port), str(args.seconds), str(args.clients), str(args.seed),
                                        str(max(1, round(args.timeout)))],
                                       input="\n".join(paths) + "\n", capture_output=True, text=True, check=True)
                for line in crowd.stdout.splitlines():
                    i, st, dt = line.split(" ")
                    results.append((paths[int(i)], int(st) if st.isdigit() else st, float(dt)))
            for _ in workers:
                results.extend(out.get())
            for w in workers:
                w.join()
            used = resource.getrusage(resource.RUSAGE_CHILDREN)
            client_cpu = used.ru_utime + used.ru_stime
            if writer:
                writer.stop()
            top = peak.stop()
            load_end = load()
            after = after_60(proc.pid)
        finally:
            stop(proc)
    statuses = {}
    for _, st, _ in results:
        statuses[st] = statuses.get(st, 0) + 1
    times = sorted(dt for _, _, dt in results)

    def pct(q):
        return times[min(len(times) - 1, int(q * len(times)))] * 1000

    by_route = {}
    for p, _, dt in results:
        by_route.setdefault(p, []).append(dt)
    slowest = sorted(((statistics.median(v), p) for p, v in by_route.items()), reverse=True)[:6]
    bound = 2 * (args.clients / cores) * mean_single * 1000
    print(f"clients in {'one native process' if args.native else f'{len(workers)} processes'}, "
          f"{client_cpu:.0f} s of CPU in {args.seconds:.0f} s "
          f"({client_cpu / args.seconds:.1f} cores)")
    print(f"routes {len(paths)}; mean single-client p50 {mean_single * 1000:.2f} ms "
          f"(slowest alone: {', '.join(f'{p} {t * 1000:.0f} ms' for t, p in sorted(((t, p) for p, t in singles.items()), reverse=True)[:8])})")
    print(f"crowd {args.clients} clients x {args.seconds:.0f} s: {len(results)} requests, statuses {statuses}; "
          f"p50 {pct(0.5):.0f} ms, p90 {pct(0.9):.0f} ms, p99 {pct(0.99):.0f} ms "
          f"(bound 2 x {args.clients}/{cores} x mean single = {bound:.0f} ms: {'met' if pct(0.99) <= bound else 'not met'})")
    odd = {}
    for p, st, _ in results:
        if st != 200:
            odd.setdefault(p, {}).setdefault(st, 0)
            odd[p][st] += 1
    for p in sorted(odd):
        print(f"  {p}: {odd[p]}")
    print("slowest in the crowd (median): " + ", ".join(f"{p} {t * 1000:.0f} ms" for t, p in slowest))
    # Which routes the tail is made of: a slow route, or every route queued.
    cut = pct(0.99) / 1000
    tail = {}
    for p, _, dt in results:
        if dt >= cut:
            tail[p] = tail.get(p, 0) + 1
    in_tail = sum(tail.values())
    print(f"at or over the p99 ({in_tail} requests), by route: " +
          ", ".join(f"{p} {n * 100 / in_tail:.0f}%" for n, p in sorted(((n, p) for p, n in tail.items()),
                                                                      reverse=True)[:8]))
    if writer:
        print(f"writer: {writer.posted} prompt events posted, {writer.failed} not answered 200")
    print(f"RSS idle {idle:.1f} MB, after the single reads {warm:.1f} MB, peak {top:.1f} MB (idle + {top - idle:.0f}, {peak.at:.0f} s into the crowd), 60 s after {after:.1f} MB "
          f"(bound 1.5 x idle + 50 = {1.5 * idle + 50:.1f}); load {load_start} -> {load_end}", flush=True)


if __name__ == "__main__":
    main()
