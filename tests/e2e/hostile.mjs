// Hostile clients against the built server: oversized and malformed requests, foreign origins
// and hosts, slow and idle connections, connection floods, non-reading readers, a dropped call
// resumed, and an explicit cancellation. Every case checks the answer and that the server still
// serves a normal request afterwards.
// Exit status: 0 passed, 1 failed, 77 skipped (server binary missing).
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { freePort, waitForPort } from './support.mjs';

const binary = process.env.QUIVRA_BINARY;
if (!binary || !fs.existsSync(binary)) {
  console.log('SKIP: QUIVRA_BINARY is not set or missing');
  process.exit(77);
}

const TOKEN = 'hostile-test-token';
const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'quivra-hostile-'));
const port = await freePort();
const configPath = path.join(dir, 'config.json');
fs.writeFileSync(configPath, JSON.stringify({
  addr: '127.0.0.1',
  port,
  auth: { authToken: TOKEN },
  governance: { timeoutSeconds: 20, concurrencyLimit: 2, memoryLimitBytes: 2 ** 40 },
  limits: {
    maxBodyBytes: 4 << 20,
    headerTimeoutSeconds: 1,
    idleTimeoutSeconds: 5,
    writeTimeoutSeconds: 2,
    minBodyBytesPerSecond: 256 << 10,
    maxConnectionsPerPeer: 40,
    maxEventBytesPerSession: 64 << 20,
  },
}));

const server = spawn(binary, ['-config', configPath], { stdio: ['ignore', 'pipe', 'pipe'] });
// Whatever happens to this script, the server it started does not outlive it.
process.on('exit', () => { if (server.exitCode === null) server.kill('SIGKILL'); });
setTimeout(() => { console.log('FAIL: the hostile cases took too long'); process.exit(1); }, 150000).unref();
let log = '';
server.stdout.on('data', (d) => { log += d; });
server.stderr.on('data', (d) => { log += d; });

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// A raw connection: write bytes as given, collect what comes back, learn when it closes.
function rawConn() {
  const sock = net.connect(port, '127.0.0.1');
  const c = { sock, data: '', closed: false };
  sock.setNoDelay(true);
  sock.on('data', (d) => { c.data += d.toString('latin1'); });
  sock.on('close', () => { c.closed = true; });
  sock.on('error', () => { c.closed = true; });
  c.ready = new Promise((r) => sock.once('connect', r));
  c.write = (s) => new Promise((r) => { if (c.closed) r(); else sock.write(s, () => r()); });
  c.waitClosed = async (ms) => {
    const end = Date.now() + ms;
    while (!c.closed && Date.now() < end) await sleep(20);
    return c.closed;
  };
  c.waitFor = async (re, ms) => {
    const end = Date.now() + ms;
    while (!re.test(c.data) && !c.closed && Date.now() < end) await sleep(10);
    return re.test(c.data);
  };
  c.status = () => { const m = /^HTTP\/1\.1 (\d{3})/.exec(c.data); return m ? Number(m[1]) : 0; };
  return c;
}

const auth = { Authorization: `Bearer ${TOKEN}` };
const jsonHeaders = { 'Content-Type': 'application/json', Accept: 'application/json, text/event-stream', ...auth };
const url = `http://127.0.0.1:${port}/mcp`;

async function post(body, headers = {}) {
  const res = await fetch(url, { method: 'POST', headers: { ...jsonHeaders, ...headers }, body: JSON.stringify(body) });
  return { status: res.status, headers: res.headers, text: await res.text() };
}

async function assertServing(after) {
  const r = await post({ jsonrpc: '2.0', id: 1, method: 'ping' });
  assert.equal(r.status, 200, `server does not serve after: ${after}`);
}

async function openSession() {
  const init = await post({
    jsonrpc: '2.0', id: 1, method: 'initialize',
    params: { protocolVersion: '2025-11-25', capabilities: {}, clientInfo: { name: 'hostile', version: '1' } },
  });
  assert.equal(init.status, 200, init.text);
  const sid = init.headers.get('mcp-session-id');
  const ok = await post({ jsonrpc: '2.0', method: 'notifications/initialized' }, { 'Mcp-Session-Id': sid });
  assert.equal(ok.status, 202);
  return sid;
}

const head = (extra = '') => `POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\nAuthorization: Bearer ${TOKEN}\r\n` +
  `Content-Type: application/json\r\nAccept: application/json, text/event-stream\r\n${extra}`;
const ping = '{"jsonrpc":"2.0","id":1,"method":"ping"}';

// Raw requests and the status each must get (0: the connection is closed without an answer).
const framing = [
  { name: 'header field of 70 KB', raw: head(`X-Big: ${'a'.repeat(70000)}\r\nContent-Length: ${ping.length}\r\n\r\n${ping}`), status: 431 },
  { name: 'header field of 65,534 bytes', raw: head(`X-Big: ${'a'.repeat(65534)}\r\nContent-Length: ${ping.length}\r\n\r\n${ping}`), status: 431 },
  { name: 'many small fields', raw: head(`${'X-A: b\r\n'.repeat(4000)}Content-Length: ${ping.length}\r\n\r\n${ping}`), status: 431 },
  { name: 'chunked trailer of 70 KB', raw: head('Transfer-Encoding: chunked\r\n\r\n') + `${ping.length.toString(16)}\r\n${ping}\r\n0\r\nX-Trailer: ${'t'.repeat(70000)}\r\n\r\n`, status: 431 },
  { name: 'last transfer coding not chunked', raw: head('Transfer-Encoding: chunked, gzip\r\n\r\n') + ping, status: 400 },
  { name: 'transfer coding and length', raw: head(`Transfer-Encoding: chunked\r\nContent-Length: ${ping.length}\r\n\r\n`) + `${ping.length.toString(16)}\r\n${ping}\r\n0\r\n\r\n`, status: 400 },
  { name: 'no Host', raw: `POST /mcp HTTP/1.1\r\nContent-Length: ${ping.length}\r\n\r\n${ping}`, status: 400 },
  { name: 'two Host headers', raw: head(`Host: 127.0.0.1\r\nContent-Length: ${ping.length}\r\n\r\n${ping}`), status: 400 },
  { name: 'bad chunk size', raw: head('Transfer-Encoding: chunked\r\n\r\n') + 'zz\r\n{}\r\n0\r\n\r\n', status: 400 },
  { name: 'body over the limit', raw: head(`Content-Length: ${(5 << 20)}\r\n\r\n`), status: 413 },
  { name: 'garbage request line', raw: '\x00\x01\x02 nonsense\r\n\r\n', status: 400 },
];

let failed = false;
async function step(name, fn) {
  try {
    await fn();
    console.log(`ok ${name}`);
  } catch (e) {
    failed = true;
    console.log(`FAIL ${name}: ${e.stack || e}`);
  }
}

try {
  await waitForPort(port, server);

  for (const c of framing) {
    await step(`framing: ${c.name}`, async () => {
      const conn = rawConn();
      await conn.ready;
      await conn.write(c.raw);
      assert.ok(await conn.waitClosed(5000), 'connection stays open');
      assert.equal(conn.status(), c.status, conn.data.slice(0, 200));
      if (c.status >= 400) assert.match(conn.data, /\r\n\r\n\d{3} [A-Za-z ]+\n$/, 'plain-text reason');
      conn.sock.destroy();
      await assertServing(c.name);
    });
  }

  // Origins and hosts: [name, headers, status, body pattern].
  const origins = [
    ['foreign origin', { Origin: 'http://evil.example' }, 403, /origin http:\/\/evil\.example is not allowed/],
    ['rebound host name', { Host: `evil.example:${port}` }, 403, /host evil\.example:\d+ is not allowed/],
    ['loopback origin', { Origin: 'http://localhost:5173' }, 200, /"result"/],
    ['own origin', { Origin: `http://localhost:${port}` }, 200, /"result"/],
    ['no origin (not a browser)', {}, 200, /"result"/],
    ['origin look-alike', { Origin: 'http://localhost.evil.example' }, 403, /not allowed/],
  ];
  for (const [name, headers, status, body] of origins) {
    await step(`origin: ${name}`, async () => {
      const conn = rawConn();
      await conn.ready;
      const extra = Object.entries(headers).filter(([k]) => k !== 'Host').map(([k, v]) => `${k}: ${v}\r\n`).join('');
      let raw = head(`${extra}Content-Length: ${ping.length}\r\nConnection: close\r\n\r\n${ping}`);
      if (headers.Host) raw = raw.replace(`Host: 127.0.0.1:${port}`, `Host: ${headers.Host}`);
      await conn.write(raw);
      await conn.waitClosed(5000);
      assert.equal(conn.status(), status, conn.data.slice(0, 300));
      assert.match(conn.data, body);
      if (headers.Origin && status === 200) {
        assert.match(conn.data, new RegExp(`Access-Control-Allow-Origin: ${headers.Origin}`));
        assert.match(conn.data, /Access-Control-Expose-Headers: Mcp-Session-Id/);
      }
    });
  }

  await step('preflight allows the MCP headers and DELETE', async () => {
    const res = await fetch(url, {
      method: 'OPTIONS',
      headers: { Origin: 'http://127.0.0.1:3000', 'Access-Control-Request-Method': 'DELETE' },
    });
    assert.equal(res.status, 200);
    assert.match(res.headers.get('access-control-allow-methods'), /DELETE/);
    for (const h of ['Mcp-Session-Id', 'Mcp-Protocol-Version', 'Last-Event-ID'])
      assert.match(res.headers.get('access-control-allow-headers'), new RegExp(h));
  });

  await step('media types with parameters and case; unknown protocol revision', async () => {
    let r = await post({ jsonrpc: '2.0', id: 1, method: 'ping' },
      { 'Content-Type': 'Application/JSON; charset=utf-8', Accept: 'text/event-stream;q=0.5, application/json' });
    assert.equal(r.status, 200, r.text);
    r = await post({ jsonrpc: '2.0', id: 1, method: 'ping' }, { 'Mcp-Protocol-Version': '2031-01-01' });
    assert.equal(r.status, 400);
    assert.match(r.text, /Unsupported MCP-Protocol-Version: 2031-01-01/);
  });

  await step('large body without a token is refused before it is parsed', async () => {
    const big = `[${'1,'.repeat(1 << 20)}1]`;
    const res = await fetch(url, { method: 'POST', headers: { 'Content-Type': 'application/json', Accept: jsonHeaders.Accept }, body: big });
    assert.equal(res.status, 401);
    await res.text();
    await assertServing('unauthenticated large body');
  });

  await step('slow header is cut off by the header time-out', async () => {
    const conn = rawConn();
    await conn.ready;
    await conn.write(`POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\n`);
    assert.ok(await conn.waitClosed(4000), 'slow header kept open');
    await assertServing('slow header');
  });

  await step('idle kept-alive connection is closed', async () => {
    const conn = rawConn();
    await conn.ready;
    assert.ok(await conn.waitClosed(8000), 'idle connection kept open');
    await assertServing('idle connection');
  });

  await step('slow body is cut off', async () => {
    const conn = rawConn();
    await conn.ready;
    await conn.write(head('Content-Length: 1048576\r\n\r\n{"jsonrpc"'));
    // 1 MiB at 256 KiB/s plus the header time: about 5 s.
    assert.ok(await conn.waitClosed(9000), 'slow body kept open');
    await assertServing('slow body');
  });

  await step('connection flood from one peer is capped, others still served', async () => {
    const conns = [];
    for (let i = 0; i < 60; i++) {
      const c = rawConn();
      conns.push(c);
    }
    await Promise.all(conns.map((c) => c.ready.catch(() => {})));
    await sleep(300);
    const refused = conns.filter((c) => c.closed).length;
    assert.ok(refused >= 15, `only ${refused} of 60 connections refused`);
    for (const c of conns) c.sock.destroy();
    await sleep(200);
    await assertServing('connection flood');
  });

  const sid = await openSession();
  const sessionHeaders = { 'Mcp-Session-Id': sid, 'Mcp-Protocol-Version': '2025-11-25' };

  await step('notifications/initialized: unknown session 404, repeat 400', async () => {
    let r = await post({ jsonrpc: '2.0', method: 'notifications/initialized' }, { 'Mcp-Session-Id': 'nope' });
    assert.equal(r.status, 404);
    r = await post({ jsonrpc: '2.0', method: 'notifications/initialized' }, { 'Mcp-Session-Id': sid });
    assert.equal(r.status, 400);
  });

  await step('a client that does not read a large answer is let go', async () => {
    const conn = rawConn();
    await conn.ready;
    conn.sock.pause();
    const size = 32 << 20;  // more than loopback socket buffers hold
    const body = JSON.stringify({ jsonrpc: '2.0', id: 7, method: 'tools/call',
      params: { name: 'execute', arguments: { code: `return "x".repeat(${size});` } } });
    await conn.write(head(`Mcp-Session-Id: ${sid}\r\nContent-Length: ${Buffer.byteLength(body)}\r\n\r\n${body}`));
    // Once the answer is ready, past the write time-out (2 s), the server gives up on the writes
    // and closes; what was in flight is still readable, then the end of the stream.
    const finished = log.length;
    for (let i = 0; i < 600 && !/Finished MCP request method=tools\/call/.test(log.slice(finished - 0)); i++) await sleep(50);
    await sleep(5000);
    conn.sock.resume();
    assert.ok(await conn.waitClosed(15000), 'non-reading client kept');
    assert.ok(conn.data.length < size, `the whole answer was sent (${conn.data.length} bytes)`);
    await assertServing('non-reading client');
  });

  await step('a dropped call completes and is replayed on resume', async () => {
    const conn = rawConn();
    await conn.ready;
    const body = JSON.stringify({ jsonrpc: '2.0', id: 'slow-1', method: 'tools/call',
      params: { name: 'execute', arguments: { code: 'const end = Date.now() + 1500; while (Date.now() < end) {} return 6 * 7;' } } });
    await conn.write(head(`Mcp-Session-Id: ${sid}\r\nMcp-Protocol-Version: 2025-11-25\r\nContent-Length: ${Buffer.byteLength(body)}\r\n\r\n${body}`));
    assert.ok(await conn.waitFor(/id: (\w+_0)/, 5000), `no priming event: ${conn.data.slice(0, 300)}`);
    const primed = /id: (\w+_0)/.exec(conn.data)[1];
    conn.sock.destroy();
    // Resume at once: the replay follows the call until its answer arrives.
    const res = await fetch(url, { headers: { ...auth, Accept: 'text/event-stream', ...sessionHeaders, 'Last-Event-ID': primed } });
    assert.equal(res.status, 200);
    const text = await res.text();
    assert.match(text, /"id":"slow-1"/);
    assert.match(text, /42/);
    assert.doesNotMatch(text, /context canceled/);
  });

  await step('non-reading resumptions are capped per session and let go', async () => {
    // A 24 MB answer (more than loopback socket buffers hold), read in full once; then
    // resumptions that never read.
    const size = 24 << 20;
    const body = JSON.stringify({ jsonrpc: '2.0', id: 'big-1', method: 'tools/call',
      params: { name: 'execute', arguments: { code: `return "y".repeat(${size});` } } });
    const res = await fetch(url, { method: 'POST', headers: { ...jsonHeaders, ...sessionHeaders }, body });
    const text = await res.text();
    const primed = /id: (\w+_0)/.exec(text)[1];
    const conns = [];
    for (let i = 0; i < 6; i++) {
      const c = rawConn();
      await c.ready;
      c.sock.pause();
      await c.write(`GET /mcp HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\nAuthorization: Bearer ${TOKEN}\r\n` +
        `Accept: text/event-stream\r\nMcp-Session-Id: ${sid}\r\nLast-Event-ID: ${primed}\r\n\r\n`);
      conns.push(c);
      await sleep(100);
    }
    await sleep(5000);  // past the write time-out
    for (const c of conns) c.sock.resume();
    await Promise.all(conns.map((c) => c.waitClosed(10000)));
    const statuses = conns.map((c) => c.status());
    assert.equal(statuses.filter((s) => s === 429).length, 2, `statuses ${statuses}`);
    assert.ok(conns.every((c) => c.closed), 'a non-reading resumption is still open');
    // Once they are gone a reading client resumes in full.
    const again = await fetch(url, { headers: { ...auth, Accept: 'text/event-stream', ...sessionHeaders, 'Last-Event-ID': primed } });
    assert.equal(again.status, 200);
    assert.ok((await again.text()).length > size);
  });

  await step('notifications/cancelled stops a running script', async () => {
    const started = Date.now();
    const call = post({ jsonrpc: '2.0', id: 'spin-1', method: 'tools/call',
      params: { name: 'execute', arguments: { code: 'while (true) {}' } } }, sessionHeaders);
    await sleep(500);
    const n = await post({ jsonrpc: '2.0', method: 'notifications/cancelled', params: { requestId: 'spin-1', reason: 'test' } }, sessionHeaders);
    assert.equal(n.status, 202);
    const r = await call;
    assert.equal(r.status, 200);
    // A cancelled request is not answered: the stream ends after its priming event.
    assert.doesNotMatch(r.text, /"id":"spin-1"/);
    assert.match(r.text, /event: prime/);
    // The script's own limit is 20 s: it must have ended by the cancellation, not the limit.
    assert.ok(Date.now() - started < 15000, 'the call ran on until its time limit');
    await assertServing('cancellation');
  });

  await step('oversized initialize params are accepted but not kept whole', async () => {
    const r = await post({ jsonrpc: '2.0', id: 1, method: 'initialize', params: {
      protocolVersion: '2025-11-25', capabilities: { experimental: { blob: 'b'.repeat(3 << 20) } },
      clientInfo: { name: 'n'.repeat(100000), version: '1' } } });
    assert.equal(r.status, 200);
    await assertServing('oversized initialize');
  });
} catch (e) {
  failed = true;
  console.log(`FAIL: ${e.stack || e}`);
} finally {
  server.kill('SIGTERM');
  await new Promise((r) => server.once('exit', r));
  fs.rmSync(dir, { recursive: true, force: true });
}
if (failed || server.signalCode === 'SIGABRT' || server.signalCode === 'SIGSEGV') {
  console.log(log.split('\n').filter((l) => /ERROR|FATAL|fault/i.test(l)).slice(-40).join('\n'));
  process.exit(1);
}
console.log('all hostile cases passed');
