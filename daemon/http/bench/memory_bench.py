#!/usr/bin/env python3
"""Resident memory of both servers before, at the peak of and 60 s after a
burst, on 127.0.0.1 only, each case bounded in count and time:

  half-open   21,000 connections that send a partial head and hold it until
              the server's head time-out closes them (the daemon, then qx-slm)
  envelopes   64 clients at once on GET /surface/envelopes over a year ledger
              with the attack session (written by daemon_year_ledger), once
              the daemon's start-up writes to the ledger are over (--no-wait:
              at once, while they go on)
  attack      the same over the attack session (the session with the most
              events): 64 clients on its transcript, then 64 on its
              steering, while a writer commits to a table of its own every
              20 ms, so that no answer is kept between two reads

  routes      64 keep-alive clients on each GET route alone (as
              compare_answers.py lists them; --only A,B narrows them) for
              --seconds each, over the year ledger: the peak over the RSS
              just before, the median and p99, sorted by the peak

Prints one line per case: idle, peak and after-60-s RSS in MB, the bound
(1.5 x idle + 20 MB for half-open, + 50 MB for the burst), the statuses and
latencies of the burst, and the load average at the start and the end.

  memory_bench.py --build build [--cases half-open,envelopes] [--preload LIB]
                  [--ledger PATH] [--scale F] [--connections N] [--rounds N]
                  [--no-wait]

--cases takes half-open (both servers), half-open-daemon, half-open-slm,
envelopes, attack and routes. --preload runs each server with that allocator (LD_PRELOAD), for comparing
allocators with the same binaries; jemalloc purges an idle process only with
MALLOC_CONF=background_thread:true in the environment.

Both ends need a descriptor per held connection: where the limit cannot be
raised the count is cut to fit, and the line says so.
"""

import argparse
import concurrent.futures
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


def rss_mb(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024.0
    return 0.0


def load():
    return "/".join(f"{x:.2f}" for x in os.getloadavg())


class Peak:
    """Samples a process's RSS every 50 ms and keeps the largest, and when
    it was reached (`at`, seconds after the start)."""

    def __init__(self, pid):
        self.pid, self.peak, self.at, self._stop = pid, rss_mb(pid), 0.0, threading.Event()
        self._t0 = time.time()
        self._t = threading.Thread(target=self._run, daemon=True)
        self._t.start()

    def _run(self):
        while not self._stop.wait(0.05):
            try:
                now = rss_mb(self.pid)
            except OSError:
                return
            if now > self.peak:
                self.peak, self.at = now, time.time() - self._t0

    def stop(self):
        self._stop.set()
        self._t.join()
        return self.peak


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def raise_fd_limit(n):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    want = max(n, soft)
    try:
        resource.setrlimit(resource.RLIMIT_NOFILE, (want, max(want, hard)))
    except (ValueError, OSError):
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


def wait_listening(port, proc, what, timeout=60):
    end = time.time() + timeout
    while time.time() < end:
        if proc.poll() is not None:
            sys.exit(f"{what} exited early ({proc.returncode})")
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            time.sleep(0.05)
    sys.exit(f"{what} did not listen on {port}")


def env_with(preload, extra=None):
    env = dict(os.environ)
    env["NO_COLOR"] = "1"
    if preload:
        env["LD_PRELOAD"] = preload
    env.update(extra or {})
    return env


def start_daemon(build, ledger, work, preload, extra_config=""):
    port = free_port()
    home = os.path.join(work, "home")
    os.makedirs(home, exist_ok=True)
    config = os.path.join(work, "config.toml")
    with open(config, "w") as f:
        f.write(f'bind_addr = "127.0.0.1:{port}"\nbearer_token = "tok"\nledger_path = "{ledger}"\n{extra_config}')
    proc = subprocess.Popen([os.path.join(build, "bin", "daziv-ivozer"), "serve", "--config", config],
                            env=env_with(preload, {"HOME": home}), stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    wait_listening(port, proc, "daziv-ivozer")
    return proc, port


def start_slm(build, work, preload):
    port = free_port()
    closed = free_port()
    hf = os.path.join(work, "hf")
    os.makedirs(hf, exist_ok=True)
    # An empty hub cache whose endpoint refuses every connection: the server
    # listens and answers its probes without a model.
    proc = subprocess.Popen([os.path.join(build, "bin", "qx-slm"), "serve", "--qwen-revision", "a" * 40,
                             "--nomic-revision", "b" * 40, "--port", str(port), "--api-tokens", "s3cret"],
                            env=env_with(preload, {"HF_HOME": hf, "HF_ENDPOINT": f"http://127.0.0.1:{closed}",
                                                   "QX_SLM_API_TOKENS": ""}),
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wait_listening(port, proc, "qx-slm")
    return proc, port


def stop(proc):
    proc.send_signal(signal.SIGTERM)
    try:
        proc.wait(60)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


def settle(pid, seconds=3.0):
    time.sleep(seconds)
    return rss_mb(pid)


def after_60(pid):
    time.sleep(60)
    return rss_mb(pid)


def verdict(idle, after, slack):
    bound = 1.5 * idle + slack
    return bound, "ok" if after <= bound else "OVER"


def half_open(name, proc, port, count):
    idle = settle(proc.pid)
    load_start = load()
    peak = Peak(proc.pid)
    socks = []
    t0 = time.time()
    for i in range(count):
        try:
            s = socket.create_connection(("127.0.0.1", port), timeout=10)
            s.sendall(b"GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Partial: ")
            socks.append(s)
        except OSError as e:
            print(f"  {name}: connection {i} failed: {e}", file=sys.stderr)
            break
    opened = time.time() - t0
    # The server closes each at its head time-out; wait for every close
    # (bounded: 3 minutes).
    for s in socks:
        s.setblocking(False)
    deadline = time.time() + 180
    open_socks = set(range(len(socks)))
    while open_socks and time.time() < deadline:
        for i in list(open_socks):
            try:
                data = socks[i].recv(4096)
                if data == b"":
                    open_socks.discard(i)
            except BlockingIOError:
                pass
            except OSError:
                open_socks.discard(i)
        if open_socks:
            time.sleep(0.5)
    for s in socks:
        s.close()
    top = peak.stop()
    closed_after = time.time() - t0
    after = after_60(proc.pid)
    bound, ok = verdict(idle, after, 20)
    print(f"half-open {name}: {len(socks)} connections opened in {opened:.1f} s, closed by the server after "
          f"{closed_after:.0f} s ({len(open_socks)} still open); RSS idle {idle:.1f} MB, peak {top:.1f} MB, "
          f"60 s after {after:.1f} MB (bound {bound:.1f}: {ok}); load {load_start} -> {load()}", flush=True)


def get(port, target):
    t = time.time()
    with socket.create_connection(("127.0.0.1", port), timeout=300) as s:
        s.sendall(f"GET {target} HTTP/1.1\r\nHost: a\r\nAuthorization: Bearer tok\r\nConnection: close\r\n\r\n"
                  .encode())
        data = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
    status = int(data.split(b" ", 2)[1]) if data.startswith(b"HTTP/1.1 ") else 0
    return status, time.time() - t


def pct(values, q):
    v = sorted(values)
    return v[min(len(v) - 1, int(q * len(v)))] if v else 0.0


def wait_quiet(ledger, still=3, limit=600):
    """Waits until no connection has committed to the ledger for `still`
    seconds (the daemon's start-up backfills write for a while on a year
    ledger); returns the seconds waited."""
    db = sqlite3.connect(ledger)
    t0 = time.time()
    try:
        last, since = None, time.time()
        while time.time() - t0 < limit:
            v = db.execute("PRAGMA data_version").fetchone()[0]
            if v != last:
                last, since = v, time.time()
            elif time.time() - since >= still:
                break
            time.sleep(0.2)
    finally:
        db.close()
    return time.time() - t0


class Toucher:
    """Commits to a table of its own in the ledger every 20 ms, so that the
    ledger's data version moves and every read is a read of the ledger."""

    def __init__(self, ledger):
        self.ledger, self._stop = ledger, threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        db = sqlite3.connect(self.ledger, timeout=30)
        try:
            db.execute("CREATE TABLE IF NOT EXISTS bench_touch (n INTEGER)")
            db.commit()
            n = 0
            while not self._stop.wait(0.02):
                n += 1
                db.execute("INSERT INTO bench_touch (n) VALUES (?)", (n,))
                db.commit()
        finally:
            db.close()

    def stop(self):
        self._stop.set()
        self.thread.join()


def attack_session(ledger):
    db = sqlite3.connect(ledger)
    try:
        return db.execute("SELECT session_id FROM agent_session_events GROUP BY session_id "
                          "ORDER BY COUNT(*) DESC LIMIT 1").fetchone()[0]
    finally:
        db.close()


def burst(proc, port, target, clients, rounds, ledger=None, touch=None):
    if ledger:
        print(f"ledger quiet after {wait_quiet(ledger):.0f} s", flush=True)
    idle = settle(proc.pid)
    toucher = Toucher(touch) if touch else None
    load_start = load()
    status, single = get(port, target)
    if status != 200:
        sys.exit(f"{target} answered {status}")
    peak = Peak(proc.pid)
    statuses, times = {}, []

    def client(_):
        out = []
        for _ in range(rounds):
            out.append(get(port, target))
        return out

    with concurrent.futures.ThreadPoolExecutor(clients) as pool:
        for results in pool.map(client, range(clients)):
            for st, dt in results:
                statuses[st] = statuses.get(st, 0) + 1
                times.append(dt)
    top = peak.stop()
    if toucher:
        toucher.stop()
    after = after_60(proc.pid)
    bound, ok = verdict(idle, after, 50)
    print(f"burst {target}: {clients} clients x {rounds}: statuses {statuses}; single {single * 1000:.0f} ms, "
          f"p50 {pct(times, 0.5) * 1000:.0f} ms, p99 {pct(times, 0.99) * 1000:.0f} ms; RSS idle {idle:.1f} MB, "
          f"peak {top:.1f} MB (idle + {top - idle:.0f}), 60 s after {after:.1f} MB (bound {bound:.1f}: {ok}); "
          f"load {load_start} -> {load()}", flush=True)


def crowd_on_route(proc, port, target, clients, seconds):
    """`clients` keep-alive clients on one target for `seconds`: the RSS
    before, the peak, the statuses and the latencies."""
    import http.client
    before = settle(proc.pid, 2.0)
    peak = Peak(proc.pid)
    end = time.time() + seconds
    statuses, times, lock = {}, [], threading.Lock()

    def client():
        c = http.client.HTTPConnection("127.0.0.1", port, timeout=120)
        mine = []
        while time.time() < end:
            t = time.time()
            try:
                c.request("GET", target, headers={"Authorization": "Bearer tok"})
                r = c.getresponse()
                r.read()
                st = r.status
            except (OSError, http.client.HTTPException) as e:
                st = type(e).__name__
                c.close()
                c = http.client.HTTPConnection("127.0.0.1", port, timeout=120)
            mine.append((st, time.time() - t))
        c.close()
        with lock:
            for st, dt in mine:
                statuses[st] = statuses.get(st, 0) + 1
                times.append(dt)

    threads = [threading.Thread(target=client) for _ in range(clients)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return before, peak.stop(), statuses, times


def routes(proc, port, ledger, clients, seconds, only):
    from compare_answers import targets
    print(f"ledger quiet after {wait_quiet(ledger):.0f} s", flush=True)
    idle = settle(proc.pid)
    load_start = load()
    rows = []
    wanted = only.split(",")
    for target in [t for t in targets(ledger) if any(w in t for w in wanted)]:
        before, top, statuses, times = crowd_on_route(proc, port, target, clients, seconds)
        rows.append((top - before, target, statuses, pct(times, 0.5), pct(times, 0.99)))
        print(f"  {target}: +{top - before:.0f} MB, p50 {pct(times, 0.5) * 1000:.0f} ms, "
              f"p99 {pct(times, 0.99) * 1000:.0f} ms, {statuses}", flush=True)
    print(f"routes: {clients} clients x {seconds:.0f} s each; RSS idle {idle:.1f} MB; peak over the RSS before, "
          f"largest first:", flush=True)
    for grown, target, statuses, p50, p99 in sorted(rows, key=lambda r: r[0], reverse=True):
        print(f"  +{grown:.0f} MB {target} (p50 {p50 * 1000:.0f} ms, p99 {p99 * 1000:.0f} ms, {statuses})")
    print(f"after all: RSS {rss_mb(proc.pid):.1f} MB; load {load_start} -> {load()}", flush=True)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default="build")
    ap.add_argument("--cases", default="half-open,envelopes")
    ap.add_argument("--preload", default="")
    ap.add_argument("--ledger", default="", help="an existing year ledger to copy (else one is written)")
    ap.add_argument("--scale", default="1", help="year ledger scale when one is written")
    ap.add_argument("--connections", type=int, default=21000)
    ap.add_argument("--clients", type=int, default=64)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--seconds", type=float, default=5, help="each route's crowd, for routes")
    ap.add_argument("--only", default="", help="for routes: only the targets that contain one of these (comma-separated)")
    ap.add_argument("--no-wait", action="store_true",
                    help="burst at once, while the daemon's start-up backfills still write the ledger")
    args = ap.parse_args()
    build = os.path.abspath(args.build)
    raise_fd_limit(args.connections + 4096)
    # Both ends need a descriptor per connection: past this process's limit
    # (the servers inherit it) the count is cut and said so.
    limit = resource.getrlimit(resource.RLIMIT_NOFILE)[0] - 1000
    if args.connections > limit:
        print(f"connections cut from {args.connections} to {limit} by the descriptor limit", flush=True)
        args.connections = limit
    cases = args.cases.split(",")
    print(f"allocator: {args.preload or 'glibc'}; load {load()}", flush=True)
    with tempfile.TemporaryDirectory(prefix="memory-bench-") as work:
        ledger = os.path.join(work, "ledger.sqlite")
        if "half-open" in cases or "half-open-daemon" in cases:
            proc, port = start_daemon(build, os.path.join(work, "empty.sqlite"), os.path.join(work, "d1"), args.preload)
            try:
                half_open("daziv-ivozer", proc, port, args.connections)
            finally:
                stop(proc)
        if "half-open" in cases or "half-open-slm" in cases:
            proc, port = start_slm(build, os.path.join(work, "s1"), args.preload)
            try:
                half_open("qx-slm", proc, port, args.connections)
            finally:
                stop(proc)
        if "routes" in cases:
            routes_ledger = os.path.join(work, "routes.sqlite")
            if not args.ledger:
                sys.exit("routes needs --ledger")
            shutil.copy(args.ledger, routes_ledger)
            proc, port = start_daemon(build, routes_ledger, os.path.join(work, "d3"), args.preload)
            try:
                routes(proc, port, routes_ledger, args.clients, args.seconds, args.only)
            finally:
                stop(proc)
        if "envelopes" in cases or "attack" in cases:
            if args.ledger:
                shutil.copy(args.ledger, ledger)
            else:
                t = time.time()
                out = subprocess.run([os.path.join(build, "bench", "daemon_year_ledger"), ledger, "--scale", args.scale],
                                     check=True, capture_output=True, text=True).stdout.strip()
                print(f"year ledger written in {time.time() - t:.0f} s: {out}", flush=True)
            proc, port = start_daemon(build, ledger, os.path.join(work, "d2"), args.preload)
            try:
                if "envelopes" in cases:
                    burst(proc, port, "/surface/envelopes", args.clients, args.rounds,
                          None if args.no_wait else ledger)
                if "attack" in cases:
                    session = attack_session(ledger)
                    for view in ("transcript", "steering"):
                        burst(proc, port, f"/sessions/{session}/{view}", args.clients, args.rounds,
                              None if args.no_wait else ledger, touch=ledger)
            finally:
                stop(proc)


if __name__ == "__main__":
    main()
