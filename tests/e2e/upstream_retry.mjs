// End-to-end: an upstream MCP server that is down when the gateway starts. The gateway starts
// without it, search_docs and execute say that its namespace is unavailable, and once the
// upstream comes up (retried in the background) its functions are found and called. A gateway
// whose upstream never comes stops promptly on SIGTERM, in a retry wait or in a stalled import.
// Exit status: 0 passed, 1 failed, 77 skipped (client library or binary missing).
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { freePort, loadClientAndBinary, waitForPort } from './support.mjs';
import { FIXTURE_TOKEN, startFixture } from './fixture_upstream.mjs';

const { Client, StreamableHTTPClientTransport, binary } = await loadClientAndBinary();
const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'quivra-retry-'));
const text = (r) => r.content[0].text;

// Starts the gateway with one upstream at `upstreamUrl`, retrying every few tens of milliseconds.
async function startGateway(name, upstreamUrl) {
  const port = await freePort();
  const adminPort = await freePort();
  const configPath = path.join(dir, `${name}.json`);
  fs.writeFileSync(configPath, JSON.stringify({
    addr: '127.0.0.1', port, governance: { timeoutSeconds: 4 }, admin: { port: adminPort },
    mcpApi: { servers: [{ url: upstreamUrl, nameSpace: 'fx', description: 'The fixture', authToken: FIXTURE_TOKEN }] },
  }));
  const proc = spawn(binary, ['-config', configPath], {
    stdio: ['ignore', 'pipe', 'pipe'],
    env: { ...process.env, QUIVRA_UPSTREAM_RETRY_MAX_MS: '50' },
  });
  const g = { port, adminPort, proc, log: '' };
  proc.stdout.on('data', (d) => { g.log += d; });
  proc.stderr.on('data', (d) => { g.log += d; });
  g.exited = new Promise((resolve) => proc.on('exit', (code, signal) => resolve(code ?? signal)));
  await waitForPort(port, proc);
  return g;
}

async function until(what, check, tries = 200) {
  for (let i = 0; i < tries; i++) {
    if (await check()) return;
    await new Promise((r) => setTimeout(r, 50));
  }
  assert.fail(`timed out waiting for ${what}`);
}

// SIGTERM ends the process; a stop held up by an upstream ends with the process anyway.
async function stops(g) {
  g.proc.kill('SIGTERM');
  let timer;
  const late = new Promise((resolve) => { timer = setTimeout(() => resolve('still running'), 10000); });
  const code = await Promise.race([g.exited, late]);
  clearTimeout(timer);
  if (code === 'still running') g.proc.kill('SIGKILL');
  assert.equal(code, 0, 'the gateway ends within its grace');
}

let failed = false;
const cleanups = [];
try {
  const upstreamPort = await freePort();
  const upstreamUrl = `http://127.0.0.1:${upstreamPort}/mcp`;
  const g = await startGateway('late', upstreamUrl);
  cleanups.push(() => g.proc.kill('SIGKILL'));
  await until('the unavailable log line', () => /upstream MCP server is unavailable/.test(g.log));

  const client = new Client({ name: 'quivra-retry-e2e', version: '1.0.0' });
  await client.connect(new StreamableHTTPClientTransport(new URL(`http://127.0.0.1:${g.port}/mcp`)));
  const search = async (query) => text(await client.callTool({ name: 'search_docs', arguments: { query } }));
  const execute = (code) => client.callTool({ name: 'execute', arguments: { code } });
  const unavailable = 'namespace `fx` is unavailable: its upstream MCP server is not reachable; retrying';

  // Down: the namespace is named as unavailable where it matters, and naming it in a script
  // fails with that reason instead of "not defined".
  assert.ok((await search('fx greet')).includes(unavailable));
  const nothing = await search('zebra crossing');
  assert.match(nothing, /Namespaces:\n[^]*- namespace `fx` is unavailable/);
  for (const code of ['return await fx.greet({ name: "Ada" });', 'return Object.keys(fx.anything);']) {
    const r = await execute(code);
    assert.equal(r.isError, true, code);
    assert.ok(text(r).includes(unavailable), text(r));
  }
  // Not ready while an upstream has never been imported; the body names it without its URL.
  const notReady = await fetch(`http://127.0.0.1:${g.adminPort}/readyz`);
  const body = await notReady.text();
  assert.equal(notReady.status, 503, body);
  assert.match(body, /"check":"upstreams"/);
  assert.ok(body.includes('fx (mcpApi.servers[0])') && !body.includes(String(upstreamPort)), body);
  // A script may still use the name for a variable of its own.
  const shadowed = await execute('const fx = 2; return fx * 21;');
  assert.ok(text(shadowed).includes('42'), text(shadowed));
  console.log('ok unavailable upstream is reported');

  // Up: the functions appear in search_docs and execute calls them.
  const fixture = await startFixture(upstreamPort);
  cleanups.push(() => fixture.stop().catch(() => {}));
  await until('fx.greet in search_docs', async () => (await search('greet someone by name')).includes('fx.greet'));
  const found = await search('greet someone by name');
  assert.ok(!found.includes(unavailable), found);
  const greeted = await execute('return await fx.greet({ name: "Ada" });');
  assert.ok(!greeted.isError, text(greeted));
  assert.ok(text(greeted).includes('Hello, Ada'), text(greeted));
  await until('the added log line', () => /upstream MCP server is available again/.test(g.log));
  await until('readiness', async () => (await fetch(`http://127.0.0.1:${g.adminPort}/readyz`)).status === 200);
  await client.close();
  await stops(g);
  console.log('ok upstream added once it is up');

  // An upstream that never comes: SIGTERM in a retry wait.
  const never = await startGateway('never', `http://127.0.0.1:${await freePort()}/mcp`);
  cleanups.push(() => never.proc.kill('SIGKILL'));
  await until('a failed retry', () => /still unavailable, retrying/.test(never.log));
  await stops(never);

  // An upstream that comes up accepting connections and never answering: SIGTERM during the
  // stalled import of a retry.
  const silentPort = await freePort();
  const stalled = await startGateway('stalled', `http://127.0.0.1:${silentPort}/mcp`);
  cleanups.push(() => stalled.proc.kill('SIGKILL'));
  await until('a failed retry', () => /still unavailable, retrying/.test(stalled.log));
  const sockets = new Set();
  const silent = net.createServer((s) => { sockets.add(s); s.on('error', () => {}); });
  await new Promise((resolve) => silent.listen(silentPort, '127.0.0.1', resolve));
  cleanups.push(() => { for (const s of sockets) s.destroy(); silent.close(); });
  await until('a retry reaching the silent upstream', () => sockets.size > 0);
  await stops(stalled);
  console.log('ok stops during retries');
} catch (e) {
  failed = true;
  console.error(e);
} finally {
  for (const c of cleanups.reverse()) await c();
  fs.rmSync(dir, { recursive: true, force: true });
}
process.exit(failed ? 1 : 0);
