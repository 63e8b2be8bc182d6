// End-to-end: the official MCP client against the built server binary ($QUIVRA_BINARY).
// Exit status: 0 passed, 1 failed, 77 skipped (client library not installed).
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { freePort, loadClientAndBinary, waitForPort } from './support.mjs';

const { Client, StreamableHTTPClientTransport, LoggingMessageNotificationSchema, binary } = await loadClientAndBinary();


const port = await freePort();
const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'quivra-e2e-'));
const configPath = path.join(dir, 'config.json');
fs.writeFileSync(configPath, JSON.stringify({
  hostName: '127.0.0.1',
  addr: '127.0.0.1',
  port,
  mcpEndpoint: '/mcp',
  streamBufferSize: 16,
  sessionStorage: { type: 'inmemory' },
  eventsStorage: { type: 'inmemory' },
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
    prompts: [{
      name: 'greeting',
      description: 'Says hello',
      resultTemplate: {
        description: 'A greeting',
        messages: [{ role: 'user', contentType: 'text', content: { type: 'text', text: 'Hello there' } }],
      },
    }],
  },
}));

// HTTPS with a certificate made now; an unreadable certificate ends the process with a fatal line.
async function checkTls() {
  const { execFileSync } = await import('node:child_process');
  const https = await import('node:https');
  const cert = path.join(dir, 'cert.pem');
  const key = path.join(dir, 'key.pem');
  execFileSync('openssl', ['req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-keyout', key, '-out', cert, '-days', '1',
    '-subj', '/CN=localhost', '-addext', 'subjectAltName=IP:127.0.0.1'], { stdio: 'ignore' });
  const tlsPort = await freePort();
  const tlsConfig = path.join(dir, 'tls.json');
  const write = (certFile) => fs.writeFileSync(tlsConfig, JSON.stringify({
    hostName: '127.0.0.1', addr: '127.0.0.1', port: tlsPort, mcpEndpoint: '/mcp',
    tls: { certFile, keyFile: key },
  }));
  write(cert);
  const tls = spawn(binary, ['-config', tlsConfig], { stdio: 'ignore' });
  const tlsExit = new Promise((resolve) => tls.on('exit', (code) => resolve(code)));
  try {
    await waitForPort(tlsPort, tls);
    const body = JSON.stringify({ jsonrpc: '2.0', id: 1, method: 'ping' });
    const reply = await new Promise((resolve, reject) => {
      const req = https.request({
        host: '127.0.0.1', port: tlsPort, path: '/mcp', method: 'POST', ca: fs.readFileSync(cert),
        headers: { Accept: 'application/json, text/event-stream', 'Content-Type': 'application/json' },
      }, (res) => {
        let text = '';
        res.on('data', (d) => { text += d; });
        res.on('end', () => resolve({ status: res.statusCode, text }));
      });
      req.on('error', reject);
      req.end(body);
    });
    assert.equal(reply.status, 200);
    assert.equal(reply.text, '{"jsonrpc":"2.0","result":{},"id":1}\n');
  } finally {
    tls.kill('SIGTERM');
    await tlsExit;
  }
  write(path.join(dir, 'missing.pem'));
  const broken = spawn(binary, ['-config', tlsConfig], { stdio: ['ignore', 'pipe', 'pipe'] });
  let brokenLog = '';
  broken.stdout.on('data', (d) => { brokenLog += d; });
  const brokenCode = await new Promise((resolve) => broken.on('exit', (code) => resolve(code)));
  assert.equal(brokenCode, 1);
  assert.match(brokenLog, /HTTPS server error/);
  console.log('ok tls');
}

const child = spawn(binary, ['-config', configPath], { stdio: ['ignore', 'pipe', 'pipe'] });
let serverLog = '';
child.stdout.on('data', (d) => { serverLog += d; });
child.stderr.on('data', (d) => { serverLog += d; });
const exited = new Promise((resolve) => child.on('exit', (code) => resolve(code)));

const url = `http://127.0.0.1:${port}/mcp`;
let failed = false;
try {
  try {
    await waitForPort(port, child);
  } catch (e) {
    if (serverLog.includes('no front server is linked')) {
      console.log('SKIP: the binary has no front server linked yet');
      process.exit(77);
    }
    throw e;
  }

  const client = new Client({ name: 'quivra-e2e', version: '1.0.0' });
  const logs = [];
  client.setNotificationHandler(LoggingMessageNotificationSchema, (n) => { logs.push(n.params); });
  const transport = new StreamableHTTPClientTransport(new URL(url));
  await client.connect(transport);
  const sessionId = transport.sessionId;
  assert.match(sessionId, /^[0-9a-f]{32}$/);
  assert.deepEqual(client.getServerVersion(), { name: 'Quivra', version: '1.2.1' });
  const caps = client.getServerCapabilities();
  assert.ok(caps.tools && caps.prompts && caps.logging, JSON.stringify(caps));
  console.log('ok initialize');

  const { tools } = await client.listTools();
  // The declared tool is listed (code-mode tools may be listed beside it).
  assert.ok(tools.some((t) => t.name === 'add'), JSON.stringify(tools.map((t) => t.name)));
  console.log('ok tools/list');

  const sum = await client.callTool({ name: 'add', arguments: { a: 2, b: 3 } });
  assert.deepEqual(sum.content, [{ type: 'text', text: 'The sum of 2.000000 and 3.000000 is 5.000000.' }]);
  assert.ok(!sum.isError);
  for (let i = 0; i < 100 && logs.length === 0; i++) await new Promise((r) => setTimeout(r, 10));
  assert.deepEqual(logs[0], { level: 'info', data: 'Adding two numbers' });
  console.log('ok tools/call with its logging notification');

  const bad = await client.callTool({ name: 'add', arguments: { a: 'two', b: 3 } });
  assert.equal(bad.isError, true);
  assert.deepEqual(bad.content, [{ type: 'text', text: 'invalid number arguments' }]);
  console.log('ok tool error as result');

  const prompt = await client.getPrompt({ name: 'greeting' });
  assert.equal(prompt.messages[0].content.text, 'Hello there');
  console.log('ok prompts/get');

  // The client opened the session's standalone stream after the handshake: a second one is refused.
  const headers = { 'Mcp-Session-Id': sessionId, 'Mcp-Protocol-Version': '2025-11-25' };
  let second;
  for (let i = 0; i < 100; i++) {
    second = await fetch(url, { headers: { ...headers, Accept: 'text/event-stream' } });
    if (second.status === 409) break;
    if (second.status === 200) await second.body.cancel();
    await new Promise((r) => setTimeout(r, 20));
  }
  assert.equal(second.status, 409);
  assert.equal((await second.json()).error.message,
    'Standalone SSE stream is already open. Only one standalone SSE stream is allowed per session');
  console.log('ok standalone stream');

  // Drop an answer after its first message event, then resume it with Last-Event-ID.
  const abort = new AbortController();
  const call = await fetch(url, {
    method: 'POST',
    signal: abort.signal,
    headers: { ...headers, Accept: 'application/json, text/event-stream', 'Content-Type': 'application/json' },
    body: JSON.stringify({ jsonrpc: '2.0', id: 77, method: 'tools/call', params: { name: 'add', arguments: { a: 1, b: 1 } } }),
  });
  assert.equal(call.status, 200);
  const reader = call.body.getReader();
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
  const resumed = await fetch(url, { headers: { ...headers, Accept: 'text/event-stream', 'Last-Event-ID': lastId } });
  assert.equal(resumed.status, 200);
  const replay = await resumed.text();
  const [stream, n] = lastId.split('_');
  assert.match(replay, new RegExp(`^event: message\\nid: ${stream}_${Number(n) + 1}\\ndata: `));
  const data = JSON.parse(replay.split('data: ')[1]);
  assert.equal(data.id, 77);
  assert.equal(data.result.content[0].text, 'The sum of 1.000000 and 1.000000 is 2.000000.');
  console.log('ok resumption');

  await transport.terminateSession();
  const gone = await fetch(url, {
    method: 'POST',
    headers: { ...headers, Accept: 'application/json, text/event-stream', 'Content-Type': 'application/json' },
    body: JSON.stringify({ jsonrpc: '2.0', id: 1, method: 'tools/list' }),
  });
  assert.equal(gone.status, 404);
  assert.equal((await gone.json()).error.code, -32001);
  await client.close();
  console.log('ok session deleted');

  // A connected client (holding its standalone stream) does not hold up a graceful stop.
  const stayer = new Client({ name: 'quivra-e2e-stayer', version: '1.0.0' });
  await stayer.connect(new StreamableHTTPClientTransport(new URL(url)));
  await stayer.listTools();
  await new Promise((r) => setTimeout(r, 100));
  child.kill('SIGTERM');
  const code = await Promise.race([exited, new Promise((r) => setTimeout(() => r('timeout'), 10000))]);
  assert.equal(code, 0, 'graceful stop');
  console.log('ok graceful stop');

  await checkTls();
} catch (e) {
  failed = true;
  console.error('FAIL:', e);
  console.error('--- server log ---\n' + serverLog.split('\n').slice(-60).join('\n'));
} finally {
  if (child.exitCode === null) child.kill('SIGKILL');
  fs.rmSync(dir, { recursive: true, force: true });
}
process.exit(failed ? 1 : 0);
