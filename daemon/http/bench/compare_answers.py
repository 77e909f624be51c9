#!/usr/bin/env python3
"""Every GET route's answer from two builds of the daemon over copies of one
ledger, compared byte for byte, for a change that must keep every answer.

  compare_answers.py --old BUILD_A --new BUILD_B --ledger LEDGER.sqlite [--only SUBSTR] [--sessions N]

Each build serves its own copy of the ledger (127.0.0.1 only); the routes are
those of the route table, path parameters filled with sessions and guidance
events of the ledger (its newest session and its largest). Instants of the
current UTC day are read as "now" on both sides, as the answers stamp them
with the clock. Each side is asked once the daemon's start-up writes to the
ledger are over. --sessions N also asks the session routes of N more
sessions spread over the ledger by start. Prints one line per target and
ends non-zero on any difference.
"""

import argparse
import datetime
import os
import re
import shutil
import sqlite3
import subprocess
import sys
import tempfile
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from memory_bench import start_daemon, stop, wait_quiet  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
TABLE = os.path.join(HERE, "..", "route_table.cpp")

# Queries beside each route's bare form, where the window is the point.
EXTRA = {
    "/helm/days": ["?days=1", "?days=30", "?days=365"],
    "/decisions": ["?limit=5"],
    "/sessions": ["?limit=5"],
    "/guidance/recent": ["?limit=3"],
}


def targets(ledger, more_sessions=0):
    rows = re.findall(r'\{Method::Get, "([^"]+)"', open(TABLE).read())
    db = sqlite3.connect(ledger)
    newest = db.execute("SELECT id FROM agent_sessions ORDER BY started_at DESC, id DESC LIMIT 1").fetchone()
    largest = db.execute("SELECT session_id FROM agent_session_events GROUP BY session_id "
                         "ORDER BY count(*) DESC LIMIT 1").fetchone()
    guidance = db.execute("SELECT event_id FROM guidance ORDER BY rowid DESC LIMIT 1").fetchone()
    sessions = [s[0] for s in (newest, largest) if s]
    if more_sessions > 0:
        ids = [r[0] for r in db.execute("SELECT id FROM agent_sessions ORDER BY started_at, id")]
        step = max(1, len(ids) // more_sessions)
        sessions += [i for i in ids[::step][:more_sessions] if i not in sessions]
    db.close()
    out = []
    for path in rows:
        if path == "/stream":
            continue
        if ":session_id" in path:
            out += [path.replace(":session_id", s) for s in sessions]
        elif ":event_id" in path:
            if guidance:
                out.append(path.replace(":event_id", guidance[0]))
        else:
            out.append(path)
            out += [path + q for q in EXTRA.get(path, [])]
    return out


def fetch_all(build, ledger, work, paths):
    os.makedirs(work)
    copy = os.path.join(work, "ledger.sqlite")
    shutil.copy(ledger, copy)
    proc, port = start_daemon(build, copy, work, "")
    answers = {}
    try:
        # The start-up backfills rewrite events (their authorship): ask once
        # they are over, so that both sides read the same ledger.
        wait_quiet(copy)
        for p in paths:
            req = urllib.request.Request(f"http://127.0.0.1:{port}{p}", headers={"Authorization": "Bearer tok"})
            try:
                with urllib.request.urlopen(req, timeout=600) as r:
                    answers[p] = (r.status, r.headers.get("content-type"), r.read())
            except urllib.error.HTTPError as e:
                answers[p] = (e.code, e.headers.get("content-type"), e.read())
    finally:
        stop(proc)
    return answers


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--old", required=True)
    ap.add_argument("--new", required=True)
    ap.add_argument("--ledger", required=True)
    ap.add_argument("--only", default="")
    ap.add_argument("--sessions", type=int, default=0)
    args = ap.parse_args()
    paths = [p for p in targets(args.ledger, args.sessions) if args.only in p]
    today = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d").encode()
    now = re.compile(re.escape(today) + rb"T[0-9:.]+Z")
    with tempfile.TemporaryDirectory() as work:
        # One folder for both, in turn: answers that name the home folder match.
        side = os.path.join(work, "side")
        old = fetch_all(args.old, args.ledger, side, paths)
        shutil.rmtree(side)
        new = fetch_all(args.new, args.ledger, side, paths)
    differ = 0
    for p in paths:
        a, b = old[p], new[p]
        same = a[:2] == b[:2] and now.sub(b"<now>", a[2]) == now.sub(b"<now>", b[2])
        differ += not same
        print(f"{'same     ' if same else 'DIFFERENT'} {a[0]} {len(a[2]):>9} B  {p}"
              + ("" if same else f"  (new: {b[0]}, {len(b[2])} B)"), flush=True)
        if not same:
            at = next((i for i, (x, y) in enumerate(zip(a[2], b[2])) if x != y), min(len(a[2]), len(b[2])))
            print(f"    old: {a[2][max(0, at - 60):at + 60]!r}\n    new: {b[2][max(0, at - 60):at + 60]!r}")
    print(f"{len(paths) - differ} of {len(paths)} answers the same")
    return 1 if differ else 0


if __name__ == "__main__":
    sys.exit(main())
