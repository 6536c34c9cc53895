#!/usr/bin/env python3
"""Finds a running zizivorazu through its live-session file and talks to its
loopback control server.

  tarnctl.py [--live DIR] probe    pid, port and /status of the live run
"""
import argparse
import json
import os
import sys
import urllib.error
import urllib.request


def read_live(directory):
    path = os.path.join(directory, "live.json")
    try:
        with open(path, encoding="utf-8") as f:
            return path, json.load(f)
    except (OSError, ValueError) as e:
        sys.exit(f"tarnctl: cannot read {path}: {e}")


def read_token(directory):
    """The run's control token, which every route but /status needs; None
    when the run left none (it has stopped, or another user's run)."""
    try:
        with open(os.path.join(directory, "control.token"), encoding="ascii") as f:
            return f.read().strip() or None
    except OSError:
        return None


def pid_alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        return True
    return True


def get(port, path, token=None):
    request = urllib.request.Request(f"http://127.0.0.1:{port}{path}")
    if token:
        request.add_header("X-Tarn-Token", token)
    try:
        with urllib.request.urlopen(request, timeout=15) as reply:
            return reply.status, reply.read().decode("utf-8", "replace")
    except urllib.error.HTTPError as e:
        return e.code, e.read().decode("utf-8", "replace")


def probe(directory):
    path, live = read_live(directory)
    pid, port = live.get("pid"), live.get("control_port")
    alive = isinstance(pid, int) and pid_alive(pid)
    print(f"pid {pid} ({'alive' if alive else 'not running'}), running {json.dumps(live.get('running'))}")
    print(f"port {port}")
    if not live.get("running") or not alive:
        print(f"status: none; {path} names no live run")
        return 1
    try:
        status, body = get(port, "/status", read_token(directory))
    except OSError as e:
        print(f"status: the control server did not answer: {e}")
        return 1
    print(f"status {status}")
    print(body, end="" if body.endswith("\n") else "\n")
    return 0 if status == 200 else 1


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--live", default="scratch/run", help="the live-session directory (default scratch/run)")
    parser.add_argument("command", choices=["probe"])
    args = parser.parse_args()
    return probe(args.live)


if __name__ == "__main__":
    sys.exit(main())
