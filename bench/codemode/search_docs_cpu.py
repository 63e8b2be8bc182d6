#!/usr/bin/env python3
"""Server CPU per search_docs request on a synthetic catalogue of 1,000 functions.

Starts BINARY on a generated OpenAPI document (nothing is called: its server URL is a closed
loopback port), opens one MCP session, sends 20 warm-up calls and then N search_docs calls over
HTTP, and reads the process's utime+stime before and after (unlike the wall clock, CPU time does
not grow with the machine's load). The client's own CPU is not counted.

  search_docs_cpu.py BINARY [N]
"""
import http.client
import json
import os
import random
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time


def document():
    rnd = random.Random(7)
    words = ("user account invoice order payment shipment product review comment repository issue pull "
             "request branch commit tag release label milestone team member project board card column "
             "customer subscription plan refund coupon discount cart item inventory warehouse report").split()
    paths = {}
    for i in range(1000):
        a, b, c = rnd.sample(words, 3)
        paths[f"/{a}s/{{id}}/{b}s/{c}{i}"] = {"get": {
            "operationId": f"get{a.title()}{b.title()}{c.title()}{i}",
            "summary": f"Get the {b} {c} of a {a}",
            "description": f"Returns the {c} records of one {b} that belongs to the {a} given by its id.",
            "parameters": [{"name": "id", "in": "path", "required": True, "schema": {"type": "string"}},
                           {"name": "limit", "in": "query", "schema": {"type": "integer"}}],
            "responses": {"200": {"description": "ok", "content": {"application/json": {"schema": {
                "type": "object", "properties": {"id": {"type": "string"}, "name": {"type": "string"},
                                                 "items": {"type": "array", "items": {"type": "string"}}}}}}}}}}
    return {"openapi": "3.0.3", "info": {"title": "Synthetic", "version": "1"},
            "servers": [{"url": "http://127.0.0.1:9"}], "paths": paths}


def main():
    binary, n = sys.argv[1], int(sys.argv[2]) if len(sys.argv) > 2 else 2000
    d = tempfile.mkdtemp()
    spec = os.path.join(d, "spec.json")
    with open(spec, "w") as f:
        json.dump(document(), f)
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    p = subprocess.Popen([binary, "-addr", "127.0.0.1", "-port", str(port), "-openapi-spec", spec, "-loglevel", "error"],
                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        for _ in range(600):
            try:
                socket.create_connection(("127.0.0.1", port), 0.2).close()
                break
            except OSError:
                time.sleep(0.1)
        c = http.client.HTTPConnection("127.0.0.1", port)

        def post(body, sid=None):
            headers = {"Content-Type": "application/json", "Accept": "application/json, text/event-stream"}
            if sid:
                headers["Mcp-Session-Id"] = sid
            c.request("POST", "/mcp", json.dumps(body), headers)
            r = c.getresponse()
            return r, r.read()

        r, _ = post({"jsonrpc": "2.0", "id": 1, "method": "initialize", "params": {
            "protocolVersion": "2025-11-25", "capabilities": {}, "clientInfo": {"name": "bench", "version": "1"}}})
        sid = r.getheader("Mcp-Session-Id")
        post({"jsonrpc": "2.0", "method": "notifications/initialized"}, sid)
        queries = ["list the comments of a repository issue", "refund a payment", "get the shipment of an order",
                   "customer subscription plan", "warehouse inventory report"]

        def call(i):
            return post({"jsonrpc": "2.0", "id": 2 + i, "method": "tools/call",
                         "params": {"name": "search_docs", "arguments": {"query": queries[i % len(queries)]}}}, sid)[1]

        def cpu():
            with open(f"/proc/{p.pid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

        for i in range(20):
            call(i)
        start, t0, size = cpu(), time.time(), 0
        for i in range(n):
            size += len(call(i))
        used = cpu() - start
        print(f"{n} search_docs calls: server CPU {used:.2f} s = {1e6 * used / n:.0f} us/request, "
              f"wall {time.time() - t0:.1f} s, {size // n} B/answer")
    finally:
        p.send_signal(signal.SIGTERM)
        p.wait(10)
        shutil.rmtree(d, ignore_errors=True)


if __name__ == "__main__":
    main()
