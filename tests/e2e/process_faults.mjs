// Start-up faults and the licence listing, against the built binary: a directory given as the
// configuration, a port out of range from the command line, an endpoint path the router could
// never match, and a licence listing that names every library the binary links.
// Exit status: 0 passed, 1 failed, 77 skipped (server binary missing).
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { freePort, waitForPort } from './support.mjs';

const binary = process.env.QUIVRA_BINARY;
if (!binary || !fs.existsSync(binary)) {
  console.log('SKIP: QUIVRA_BINARY is not set or missing');
  process.exit(77);
}
setTimeout(() => { console.log('FAIL: the start-up cases took too long'); process.exit(1); }, 100000).unref();

const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'quivra-faults-'));
const config = (extra) => {
  const p = path.join(dir, `config-${Math.random().toString(36).slice(2)}.json`);
  fs.writeFileSync(p, JSON.stringify({ addr: '127.0.0.1', port: 1, ...extra }));
  return p;
};

// Runs the binary to its end; the output of both streams and the exit status.
function run(args) {
  return new Promise((resolve) => {
    const child = spawn(binary, args, { stdio: ['ignore', 'pipe', 'pipe'] });
    let out = '';
    child.stdout.on('data', (d) => { out += d; });
    child.stderr.on('data', (d) => { out += d; });
    const timer = setTimeout(() => child.kill('SIGKILL'), 20000);
    // 'close' comes after the output pipes are drained; 'exit' may come before.
    child.on('close', (code, signal) => { clearTimeout(timer); resolve({ code, signal, out }); });
  });
}

let failed = 0;
async function step(name, fn) {
  try {
    await fn();
    console.log(`ok - ${name}`);
  } catch (e) {
    failed++;
    console.log(`not ok - ${name}\n${e.stack}`);
  }
}

await step('refused start-ups end with status 1 and say why', async () => {
  const cases = [
    { name: 'a directory as the configuration', args: ['-config', dir], want: /Error reading config file.*is a directory/s },
    { name: 'a port flag out of range beside a configuration', args: ['-config', config({}), '-port', '84637'],
      want: /Invalid 'port' flag/ },
    { name: 'an endpoint path without a leading slash', args: ['-config', config({ mcpEndpoint: 'mcp' })],
      want: /mcpEndpoint must be a path beginning with/ },
  ];
  for (const c of cases) {
    const r = await run(c.args);
    assert.equal(r.code, 1, `${c.name}: exit ${r.code} ${r.signal ?? ''}\n${r.out.slice(0, 2000)}`);
    assert.match(r.out, c.want, c.name);
    assert.doesNotMatch(r.out, /terminate called/, c.name);
  }
});

await step('the licence listing names every linked library', async () => {
  const r = await run(['-licenses']);
  assert.equal(r.code, 0, r.out.slice(0, 500));
  let ldd;
  try {
    ldd = execFileSync('ldd', [binary], { encoding: 'utf8' });
  } catch {
    console.log('  (ldd not available: only the named libraries are checked)');
  }
  for (const name of ['hiredis', 'gumbo', 'gperftools', 'curl', 'nghttp2', 'openssl']) assert.match(r.out, new RegExp(name, 'i'), name);
  if (!ldd) return;
  const missing = [];
  for (const m of ldd.matchAll(/=> (\/\S+)/g)) {
    let owner;
    try {
      owner = execFileSync('dpkg', ['-S', fs.realpathSync(m[1])], { encoding: 'utf8' }).split(':')[0];
    } catch {
      try { owner = execFileSync('dpkg', ['-S', m[1]], { encoding: 'utf8' }).split(':')[0]; } catch { continue; }
    }
    // Each package's copyright file is embedded as it stands (Boost's is cut to the licence text).
    if (/^libboost/.test(owner)) {
      if (!r.out.includes('Package: boost.org/boost')) missing.push(owner);
      continue;
    }
    const copyright = `/usr/share/doc/${owner}/copyright`;
    const head = fs.existsSync(copyright) ? fs.readFileSync(copyright, 'utf8').slice(0, 400) : null;
    if (head === null || !r.out.includes(head)) missing.push(`${owner} (${m[1]})`);
  }
  assert.deepEqual(missing, [], 'linked libraries missing from the listing');
});

await step('completion/complete is refused while completions are not declared', async () => {
  const port = await freePort();
  const server = spawn(binary, ['-config', config({ port })], { stdio: ['ignore', 'pipe', 'pipe'] });
  process.on('exit', () => { if (server.exitCode === null) server.kill('SIGKILL'); });
  try {
    await waitForPort(port, server);
    const url = `http://127.0.0.1:${port}/mcp`;
    const headers = { 'Content-Type': 'application/json', Accept: 'application/json, text/event-stream' };
    const init = await fetch(url, { method: 'POST', headers, body: JSON.stringify({ jsonrpc: '2.0', id: 1, method: 'initialize',
      params: { protocolVersion: '2025-11-25', capabilities: {}, clientInfo: { name: 'faults', version: '1' } } }) });
    const initText = await init.text();
    assert.doesNotMatch(initText, /"completions"/);
    const sid = init.headers.get('mcp-session-id');
    const h = { ...headers, 'Mcp-Session-Id': sid, 'Mcp-Protocol-Version': '2025-11-25' };
    await fetch(url, { method: 'POST', headers: h, body: JSON.stringify({ jsonrpc: '2.0', method: 'notifications/initialized' }) });
    const res = await fetch(url, { method: 'POST', headers: h, body: JSON.stringify({ jsonrpc: '2.0', id: 2, method: 'completion/complete',
      params: { ref: { type: 'ref/prompt', name: 'x' }, argument: { name: 'a', value: 'b' } } }) });
    assert.match(await res.text(), /"code":-32601/);
  } finally {
    server.kill('SIGTERM');
  }
});

fs.rmSync(dir, { recursive: true, force: true });
if (failed) {
  console.log(`FAIL: ${failed} case(s)`);
  process.exit(1);
}
console.log('PASS');
