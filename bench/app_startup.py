#!/usr/bin/env python3
"""Start-up time of zelpar: from exec to the first prompt drawn, through a pseudo-terminal.

Each run starts the binary on a fresh 120x40 pseudo-terminal in a temporary project with a
temporary HOME (so the first-start path runs: settings written, welcome with first steps) and
a deployment file of loopback addresses, waits until the last welcome line and the editor
have been drawn, then quits with Ctrl+Q. Prints the median and spread over the runs. Not run
by CI.

    bench/app_startup.py [RUNS]          (default 30; builds the bench preset's zelpar if needed)
    ZELPAR_BIN=build/app/zelpar bench/app_startup.py
"""
import fcntl
import json
import os
import pty
import select
import shutil
import statistics
import struct
import subprocess
import sys
import tempfile
import termios
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
# The welcome's last words; the frame that holds them also holds the editor.
FIRST_PROMPT_MARK = b"launch a goal in the chat."


def find_binary():
    if os.environ.get("ZELPAR_BIN"):
        return os.environ["ZELPAR_BIN"]
    for folder in ("build/bench", "build/default"):
        path = os.path.join(ROOT, folder, "zelpar")
        if os.access(path, os.X_OK):
            return path
    subprocess.run(["cmake", "--preset", "bench"], cwd=ROOT, check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", "build/bench", "-j2", "--target", "zelpar"], cwd=ROOT,
                   check=True)
    return os.path.join(ROOT, "build/bench/zelpar")


def deployment_file(folder):
    with open(os.path.join(ROOT, "data/deployment.json"), encoding="utf-8") as f:
        settings = json.load(f)
    for key, value in settings.items():
        if key.endswith("_url"):
            settings[key] = "http://127.0.0.1:9/" + key
    path = os.path.join(folder, "deployment.json")
    with open(path, "w", encoding="utf-8") as f:
        json.dump(settings, f)
    return path


def one_run(binary, deployment):
    work = tempfile.mkdtemp(prefix="zelpar-startup-")
    home = os.path.join(work, "home")
    project = os.path.join(work, "project")
    os.makedirs(home)
    os.makedirs(project)
    env = {"PATH": "/usr/bin:/bin", "TERM": "xterm-256color", "HOME": home,
           "ZELPAR_DEPLOYMENT": deployment, "LANG": "C.UTF-8"}
    start = time.perf_counter()
    pid, master = pty.fork()
    if pid == 0:
        fcntl.ioctl(0, termios.TIOCSWINSZ, struct.pack("HHHH", 40, 120, 0, 0))
        try:
            os.chdir(project)
            os.execve(binary, [binary], env)
        finally:
            os._exit(127)
    output = b""
    elapsed = None
    deadline = start + 10
    try:
        while time.perf_counter() < deadline:
            ready, _, _ = select.select([master], [], [], 0.5)
            if not ready:
                continue
            try:
                chunk = os.read(master, 65536)
            except OSError:
                break
            if not chunk:
                break
            output += chunk
            if FIRST_PROMPT_MARK in output:
                elapsed = time.perf_counter() - start
                break
        os.write(master, b"\x11")  # Ctrl+Q
        end = time.perf_counter() + 5
        while time.perf_counter() < end:
            ready, _, _ = select.select([master], [], [], 0.2)
            if ready:
                try:
                    if not os.read(master, 65536):
                        break
                except OSError:
                    break
            done, _ = os.waitpid(pid, os.WNOHANG)
            if done:
                pid = 0
                break
    finally:
        if pid:
            os.kill(pid, 9)
            os.waitpid(pid, 0)
        os.close(master)
        shutil.rmtree(work, ignore_errors=True)
    if elapsed is None:
        raise RuntimeError("the first prompt was never drawn; output: %r" % output[-400:])
    return elapsed


def main():
    runs = int(sys.argv[1]) if len(sys.argv) > 1 else 30
    binary = os.path.abspath(find_binary())
    folder = tempfile.mkdtemp(prefix="zelpar-startup-dep-")
    try:
        deployment = deployment_file(folder)
        one_run(binary, deployment)  # warm the page cache
        times = sorted(one_run(binary, deployment) * 1000 for _ in range(runs))
    finally:
        shutil.rmtree(folder, ignore_errors=True)
    p90 = times[min(len(times) - 1, int(round(0.9 * (len(times) - 1))))]
    print("%s: exec to first prompt over %d runs: median %.1f ms, min %.1f ms, p90 %.1f ms, "
          "max %.1f ms" % (binary, runs, statistics.median(times), times[0], p90, times[-1]))


if __name__ == "__main__":
    main()
