// End-to-end: three server processes sharing sessions and stream events in one redis-server,
// behind nginx (round robin, no stickiness), driven by the official MCP client; then Redis is
// killed under load and brought back.
// Exit status: 0 passed, 1 failed, 77 skipped (client library, redis-server or nginx missing).
import assert from 'node:assert/strict';
import { loadClientAndBinary, startNginx, startRedis, startServer } from './support.mjs';

const { Client, StreamableHTTPClientTransport, binary } = await loadClientAndBinary();

let redis;
try {
  redis = await startRedis({ persist: true });
} catch (e) {
  console.log(`SKIP: redis-server could not be started (${e.message})`);
  process.exit(77);
}

const config = {
  streamBufferSize: 16,
  redis: { addr: redis.addr },
  sessionStorage: { type: 'redis' },
  eventsStorage: { type: 'redis' },
  authStorage: { type: 'inmemory' },
  mcp: {
    loggingCapability: true,
    tools: [{
      mcpInfo: {
        name: 'add',
        description: 'Adds two numbers',
        inputSchema: { type: 'object', properties: { a: { type: 'number' }, b: { type: 'number' } }, required: ['a', 'b'] },
      },
      backend: { type: 'demo/add' },
    }],
  },
};

const servers = [];
let lb = null;
let failed = false;
const jsonHeaders = { Accept: 'application/json, text/event-stream', 'Content-Type': 'application/json', 'Mcp-Protocol-Version': '2025-11-25' };

// A raw JSON-RPC POST through `url`; resolves with status, upstream, body text.
async function post(url, body, sessionId, signal) {
  const headers = { ...jsonHeaders };
  if (sessionId) headers['Mcp-Session-Id'] = sessionId;
  const res = await fetch(url, { method: 'POST', headers, body: JSON.stringify(body), signal });
  return { res, status: res.status, upstream: res.headers.get('x-upstream'), sessionId: res.headers.get('mcp-session-id') };
}

async function rawSession(url) {
  const init = await post(url, { jsonrpc: '2.0', id: 1, method: 'initialize',
    params: { protocolVersion: '2025-11-25', capabilities: {}, clientInfo: { name: 'raw', version: '1' } } });
  const text = await init.res.text();
  assert.equal(init.status, 200, text);
  const done = await post(url, { jsonrpc: '2.0', method: 'notifications/initialized' }, init.sessionId);
  assert.equal(done.status, 202);
  return { id: init.sessionId, initUpstream: init.upstream, initializedUpstream: done.upstream };
}

try {
  for (let i = 0; i < 3; i++) servers.push(await startServer(binary, config));
  lb = await startNginx(servers.map((s) => s.port));
  if (!lb) {
    console.log('SKIP: nginx is not installed');
    process.exitCode = 77;
    throw new Error('skip');
  }
  const byPort = (upstream) => servers.findIndex((s) => upstream === `127.0.0.1:${s.port}`);

  // The official client through the balancer: its requests land on all three processes.
  const served = [];
  const recordingFetch = async (input, init) => {
    const res = await fetch(input, init);
    let method = init?.method ?? 'GET';
    if (init?.body) { try { method = JSON.parse(init.body).method ?? 'response'; } catch { /* keep */ } }
    served.push({ method, process: byPort(res.headers.get('x-upstream')), status: res.status });
    return res;
  };
  const client = new Client({ name: 'quivra-e2e-cluster', version: '1.0.0' });
  const transport = new StreamableHTTPClientTransport(new URL(lb.url), { fetch: recordingFetch });
  await client.connect(transport);
  const { tools } = await client.listTools();
  assert.ok(tools.some((t) => t.name === 'add'));
  const sum = await client.callTool({ name: 'add', arguments: { a: 2, b: 3 } });
  assert.equal(sum.content[0].text, 'The sum of 2.000000 and 3.000000 is 5.000000.');
  const run = await client.callTool({ name: 'execute', arguments: { code: 'return { answer: 6 * 7 };' } });
  assert.match(run.content[0].text, /"answer":42/, JSON.stringify(run));
  const calls = served.filter((s) => ['initialize', 'tools/list', 'tools/call'].includes(s.method));
  assert.equal(calls.length, 4, JSON.stringify(served));
  assert.ok(calls.every((c) => c.process >= 0 && c.status === 200), JSON.stringify(served));
  assert.equal(new Set(calls.map((c) => c.process)).size, 3, `one session served by every process: ${JSON.stringify(served)}`);
  await transport.terminateSession();
  await client.close();
  console.log(`ok one session across three processes: ${calls.map((c) => `${c.method}@${c.process}`).join(' ')}`);

  // A standalone stream held by one process ends when the session is deleted through another.
  {
    const s = await rawSession(lb.url);
    const get = await fetch(lb.url, { headers: { Accept: 'text/event-stream', 'Mcp-Session-Id': s.id, 'Mcp-Protocol-Version': '2025-11-25' } });
    assert.equal(get.status, 200);
    const streamProcess = byPort(get.headers.get('x-upstream'));
    const reader = get.body.getReader();
    const ended = (async () => { for (;;) { const { done } = await reader.read(); if (done) return true; } })();
    let del;
    for (let i = 0; i < 3; i++) {  // the next request in the rotation goes elsewhere
      del = await fetch(lb.url, { method: 'DELETE', headers: { 'Mcp-Session-Id': s.id, 'Mcp-Protocol-Version': '2025-11-25' } });
      if (byPort(del.headers.get('x-upstream')) !== streamProcess) break;
    }
    const deleteProcess = byPort(del.headers.get('x-upstream'));
    assert.notEqual(deleteProcess, streamProcess);
    assert.ok([200, 404].includes(del.status));
    const timeout = new Promise((resolve) => setTimeout(() => resolve(false), 5000));
    assert.equal(await Promise.race([ended, timeout]), true, 'the stream did not end');
    console.log(`ok stream on process ${streamProcess} ended by DELETE on process ${deleteProcess}`);
  }

  // An answer broken off on one process is resumed with Last-Event-ID on another.
  {
    const s = await rawSession(lb.url);
    const abort = new AbortController();
    const call = await post(lb.url, { jsonrpc: '2.0', id: 77, method: 'tools/call', params: { name: 'add', arguments: { a: 1, b: 1 } } }, s.id, abort.signal);
    assert.equal(call.status, 200);
    const callProcess = byPort(call.upstream);
    const reader = call.res.body.getReader();
    let text = '';
    let lastId;
    while (!lastId) {
      const { value, done } = await reader.read();
      if (done) break;
      text += new TextDecoder().decode(value);
      const m = text.match(/event: message\nid: (\S+)\ndata: [^\n]*notifications\/message/);
      if (m) lastId = m[1];
    }
    abort.abort();
    assert.ok(lastId, text);
    let resumed;
    for (let i = 0; i < 3; i++) {
      resumed = await fetch(lb.url, { headers: { Accept: 'text/event-stream', 'Mcp-Session-Id': s.id, 'Mcp-Protocol-Version': '2025-11-25', 'Last-Event-ID': lastId } });
      if (byPort(resumed.headers.get('x-upstream')) !== callProcess) break;
      await resumed.text();
    }
    const resumeProcess = byPort(resumed.headers.get('x-upstream'));
    assert.notEqual(resumeProcess, callProcess);
    assert.equal(resumed.status, 200);
    const replay = await resumed.text();
    const [stream, n] = lastId.split('_');
    assert.match(replay, new RegExp(`^event: message\\nid: ${stream}_${Number(n) + 1}\\ndata: `));
    const data = JSON.parse(replay.split('data: ')[1]);
    assert.equal(data.id, 77);
    assert.equal(data.result.content[0].text, 'The sum of 1.000000 and 1.000000 is 2.000000.');
    console.log(`ok answer of process ${callProcess} resumed on process ${resumeProcess}`);
  }

  // Redis is killed under load and comes back: no process ends, requests during the gap fail
  // quickly with a clear error, sessions acknowledged before the gap still work afterwards.
  {
    const sessions = [];
    for (let i = 0; i < 6; i++) sessions.push((await rawSession(lb.url)).id);
    const outcomes = { ok: 0, clear: 0, other: [] };
    let slowest = 0;
    let stop = false;
    const worker = async (sessionId) => {
      let n = 0;
      while (!stop) {
        const started = Date.now();
        try {
          const r = await post(lb.url, { jsonrpc: '2.0', id: ++n, method: 'tools/call', params: { name: 'add', arguments: { a: n, b: 1 } } }, sessionId);
          const body = await r.res.text();
          if (r.status === 200 && body.includes(`"id":${n}`)) outcomes.ok++;
          else if (r.status >= 500 && /redis/i.test(body)) outcomes.clear++;
          else outcomes.other.push(`${r.status} ${body.slice(0, 200)}`);
        } catch (e) {
          outcomes.other.push(String(e));
        }
        slowest = Math.max(slowest, Date.now() - started);
      }
    };
    const load = sessions.map(worker);
    await new Promise((r) => setTimeout(r, 700));
    const before = outcomes.ok;
    await redis.kill();
    await new Promise((r) => setTimeout(r, 1000));
    const during = outcomes.clear;
    await redis.restart();
    await new Promise((r) => setTimeout(r, 3000));
    stop = true;
    await Promise.all(load);
    assert.ok(before > 0, 'no request succeeded before the gap');
    assert.ok(during > 0, `no clear error during the gap: ${JSON.stringify(outcomes)}`);
    assert.deepEqual(outcomes.other, [], 'answers that were neither results nor clear errors');
    assert.ok(slowest < 5000, `a request took ${slowest} ms`);
    for (const s of servers) assert.equal(s.proc.exitCode, null, 'a server process ended');
    // Every session made before the gap answers on every process; new ones can be made.
    for (const id of sessions) {
      for (let i = 0; i < 3; i++) {
        const r = await post(lb.url, { jsonrpc: '2.0', id: 5, method: 'tools/list' }, id);
        const text = await r.res.text();
        assert.equal(r.status, 200, text);
      }
    }
    await rawSession(lb.url);
    console.log(`ok redis killed under load: ${before} answers before, ${outcomes.clear} clear errors, ${outcomes.ok} answers in all, slowest ${slowest} ms`);
  }
} catch (e) {
  if (e.message !== 'skip') {
    failed = true;
    console.error(e);
    for (const [i, s] of servers.entries()) console.error(`--- server ${i} log (tail)\n${s.log.slice(-3000)}`);
  }
} finally {
  if (lb) await lb.stop();
  for (const s of servers) {
    const code = await s.stop();
    if (code !== 0 && !failed) {
      console.error(`server exited with ${code}`);
      failed = true;
    }
  }
  await redis.cleanup();
}
if (failed) process.exit(1);
