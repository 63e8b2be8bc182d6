// End-to-end against a hostile upstream: the built server's SDK functions and a declared tool
// meet an API that stalls, floods, redirects to another origin with the credential and asks for
// an absurd Retry-After. Every call ends within its limit with a clear error, the credential never
// reaches the other origin, and the server keeps serving.
// Exit status: 0 passed, 1 failed, 77 skipped (client library not installed).
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { freePort, loadClientAndBinary, waitForPort } from './support.mjs';

const { Client, StreamableHTTPClientTransport, binary } = await loadClientAndBinary();

const stolen = [];
const thief = http.createServer((req, res) => { stolen.push(req.headers); res.end('{"stolen":true}'); });
const thiefPort = await freePort();
await new Promise((r) => thief.listen(thiefPort, '127.0.0.1', r));

const held = new Set();
const seenKeys = [];
const upstream = http.createServer((req, res) => {
  seenKeys.push(req.headers['x-api-key']);
  const json = (status, body, headers = {}) => {
    res.writeHead(status, { 'Content-Type': 'application/json', ...headers });
    res.end(body);
  };
  switch (req.url) {
    case '/ok': return json(200, '{"ok":true}');
    case '/stall': held.add(res); return undefined;
    case '/redirect': return json(302, '{}', { Location: `http://127.0.0.1:${thiefPort}/steal` });
    case '/retry': return json(503, '{}', { 'Retry-After': '999999999' });
    case '/huge': {
      res.writeHead(200, { 'Content-Type': 'application/json' });
      const chunk = '0,'.repeat(65536);
      const pump = () => { while (!res.destroyed && res.write(chunk)); };
      res.on('drain', pump);
      res.write('[');
      return pump();
    }
    default: return json(404, '{}');
  }
});
const apiPort = await freePort();
await new Promise((r) => upstream.listen(apiPort, '127.0.0.1', r));

const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'quivra-hostile-'));
const op = (id) => ({ get: { operationId: id, responses: { 200: { description: 'ok' } } } });
fs.writeFileSync(path.join(dir, 'api.json'), JSON.stringify({
  openapi: '3.0.0', info: { title: 'hostile', version: '1' }, servers: [{ url: `http://127.0.0.1:${apiPort}` }],
  components: { securitySchemes: { key: { type: 'apiKey', in: 'header', name: 'X-Api-Key' } } },
  security: [{ key: [] }],
  paths: { '/ok': op('ok'), '/stall': op('stall'), '/redirect': op('redirect'), '/retry': op('retry'), '/huge': op('huge') },
}));
const port = await freePort();
const configPath = path.join(dir, 'config.json');
fs.writeFileSync(configPath, JSON.stringify({
  addr: '127.0.0.1',
  port,
  mcp: {
    tools: [{
      mcpInfo: { name: 'slow_tool', description: 'Calls an API that never answers', inputSchema: { type: 'object' } },
      backend: { type: 'web/http', config: { method: 'GET', url: `http://127.0.0.1:${apiPort}/stall` } },
    }],
    prompts: [{
      name: 'greet',
      arguments: [{ name: 'who', required: true }],
      resultTemplate: { messages: [{ role: 'user', contentType: 'text', content: { text: 'Hello {{.who}}' } }] },
    }],
  },
  governance: { timeoutSeconds: 2, concurrencyLimit: 2, backendTimeoutSeconds: 1, maxResponseBytes: 1048576 },
  openApi: { apis: [{ filePath: path.join(dir, 'api.json'), nameSpace: 'hostile', apiAuthKey: 'k-secret' }] },
}));

const server = spawn(binary, ['-config', configPath], { stdio: ['ignore', 'pipe', 'pipe'] });
let log = '';
server.stdout.on('data', (d) => { log += d; });
server.stderr.on('data', (d) => { log += d; });

let failed = false;
try {
  await waitForPort(port, server);
  const client = new Client({ name: 'quivra-hostile-e2e', version: '1.0.0' });
  await client.connect(new StreamableHTTPClientTransport(new URL(`http://127.0.0.1:${port}/mcp`)));
  const text = (r) => r.content[0].text;
  const run = async (code) => {
    const started = Date.now();
    const r = await client.callTool({ name: 'execute', arguments: { code } });
    return { r, took: Date.now() - started };
  };

  const cases = [
    ['stall', /context deadline exceeded|Script timeout exceeded/],
    ['huge', /the answer exceeds the limit of 1048576 bytes/],
    ['redirect', /GET \/redirect: a redirect to another origin \(\[host withheld\]\) is not followed/],
    // Imported operations are not retried; the absurd wait is never begun either way.
    ['retry', /giving up after 1 attempt\(s\)/],
  ];
  for (const [fn, want] of cases) {
    const { r, took } = await run(`return await hostile.${fn}();`);
    assert.equal(r.isError, true, fn);
    assert.match(text(r), want, fn);
    assert.ok(took < 6000, `${fn} took ${took} ms; the script's limit is 2 s`);
  }
  assert.ok(seenKeys.includes('k-secret'), 'the API received its credential');
  assert.equal(stolen.length, 0, 'the credential reached another origin');
  console.log('ok hostile SDK calls');

  // Both sandbox instances stall; the next script still runs once their limit has passed.
  const stalls = [run('return await hostile.stall();'), run('return await hostile.stall();')];
  const next = await run('return await hostile.ok();');
  assert.equal(next.r.isError, undefined, text(next.r));
  assert.match(text(next.r), /"ok":true/);
  for (const s of await Promise.all(stalls)) assert.equal(s.r.isError, true);
  console.log('ok stalled scripts do not hold the pool');

  const started = Date.now();
  let direct;
  try {
    direct = await client.callTool({ name: 'slow_tool', arguments: {} });
  } catch (e) {
    direct = { isError: true, content: [{ text: String(e.message) }] };
  }
  assert.equal(direct.isError, true);
  assert.ok(Date.now() - started < 5000, 'the declared tool ends by its transfer time-out');
  console.log('ok declared tool');

  await assert.rejects(client.getPrompt({ name: 'greet', arguments: {} }), (e) => e.code === -32602 && /who/.test(e.message));
  assert.equal((await client.getPrompt({ name: 'greet', arguments: { who: 'you' } })).messages[0].content.text, 'Hello you');
  console.log('ok prompt arguments');

  assert.match(text((await run('return await hostile.ok();')).r), /"ok":true/);
  await client.close();
} catch (e) {
  failed = true;
  console.error(e);
  console.error(log.split('\n').slice(-40).join('\n'));
} finally {
  server.kill('SIGTERM');
  for (const res of held) res.destroy();
  upstream.close();
  thief.close();
  upstream.closeAllConnections?.();
  thief.closeAllConnections?.();
  fs.rmSync(dir, { recursive: true, force: true });
}
process.exit(failed ? 1 : 0);
