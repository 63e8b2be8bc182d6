#!/usr/bin/env python3
"""Time to ready and peak memory of the server importing real OpenAPI documents.

Starts the built binary once per document with an override server URL and dummy credentials,
waits for the line that says it accepts connections, reads the process's peak resident memory
(VmHWM), then stops it with SIGTERM. Nothing is called over the network: the server listens on
a free loopback port and is stopped before any client could connect.

  time_to_ready.py BINARY FILE...             one table row per document
  time_to_ready.py BINARY --directory DIR     every *.json/*.yaml below DIR, summarised
"""
import argparse
import os
import signal
import subprocess
import sys
import tempfile
import time

READY = "ready to accept connections"
COUNT = "✅ method created"


def peak_mb(pid):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1]) / 1024.0
    except OSError:
        pass
    return float("nan")


def cpu_seconds(pid):
    # utime + stime of the process: unlike the wall clock, it does not grow with the machine's load.
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
    except (OSError, IndexError, ValueError):
        return float("nan")


def run(binary, conf, doc, limit):
    args = [binary, "-config", conf, "-port", "0", "-openapi-spec", doc,
            "-openapi-server", "https://api.example.invalid", "-openapi-auth-token", "dummy",
            "-openapi-auth-user", "dummy", "-openapi-auth-pass", "dummy", "-openapi-auth-api-key", "dummy",
            "-openapi-allow-destructive", "-loglevel", "info"]
    start = time.monotonic()
    p = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                         errors="replace", env={"PATH": os.environ.get("PATH", "")})
    functions, ready, last = 0, False, ""
    deadline = start + limit
    try:
        for line in p.stdout:
            if COUNT in line:
                functions += 1
            elif READY in line:
                ready = True
                break
            elif line.strip():
                last = line.strip()
            if time.monotonic() > deadline:
                break
        elapsed = time.monotonic() - start
        mem = peak_mb(p.pid)
        cpu = cpu_seconds(p.pid)
    finally:
        p.send_signal(signal.SIGTERM)
        try:
            p.wait(timeout=10)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait()
    return ready, elapsed, mem, functions, last, cpu


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("binary")
    ap.add_argument("files", nargs="*")
    ap.add_argument("--directory")
    ap.add_argument("--limit", type=float, default=60.0, help="seconds before a start counts as failed")
    a = ap.parse_args()
    with tempfile.NamedTemporaryFile("w", suffix=".json", delete=False) as f:
        f.write('{"addr":"127.0.0.1","port":1}')
        conf = f.name
    try:
        if a.directory:
            docs = sorted(os.path.join(d, n) for d, _, names in os.walk(a.directory) for n in names
                          if n.endswith((".json", ".yaml", ".yml")) and not n.startswith("_"))
            failed, slow, total_functions, worst = [], [], 0, (0.0, "")
            for i, doc in enumerate(docs):
                ready, secs, mem, n, last, cpu = run(a.binary, conf, doc, a.limit)
                total_functions += n
                if not ready:
                    failed.append((doc, last))
                elif secs > 2.0:
                    slow.append((doc, secs, cpu))
                worst = max(worst, (secs, doc))
                if (i + 1) % 200 == 0:
                    print(f"... {i + 1}/{len(docs)}", file=sys.stderr)
            print(f"documents: {len(docs)}  ready: {len(docs) - len(failed)}  failed: {len(failed)}  "
                  f"over 2 s: {len(slow)}  SDK functions: {total_functions}  slowest: {worst[0]:.2f} s ({worst[1]})")
            for doc, last in failed:
                print(f"FAILED {doc}: {last[:300]}")
            # The CPU time tells a slow document from a busy machine.
            for doc, secs, cpu in slow:
                print(f"SLOW {doc}: {secs:.2f} s (CPU {cpu:.2f} s)")
            return 1 if failed or slow else 0
        print(f"| document | SDK functions | time to ready (s) | CPU to ready (s) | peak memory (MB) |")
        print(f"|---|---:|---:|---:|---:|")
        bad = 0
        for doc in a.files:
            ready, secs, mem, n, last, cpu = run(a.binary, conf, doc, a.limit)
            if not ready:
                bad += 1
                print(f"| {os.path.basename(doc)} | failed: {last[:200]} | | | |")
                continue
            print(f"| {os.path.basename(doc)} | {n} | {secs:.2f} | {cpu:.2f} | {mem:.0f} |")
        return 1 if bad else 0
    finally:
        os.unlink(conf)


if __name__ == "__main__":
    sys.exit(main())
