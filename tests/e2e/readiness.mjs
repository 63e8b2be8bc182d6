// The admin listener against a real redis-server: readiness follows Redis going away and coming
// back, health stays up, and neither the admin routes nor the MCP endpoint's token leak across ports.
// Exit status: 0 passed, 1 failed, 77 skipped (client library or binary missing).
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { freePort, loadClientAndBinary, startRedis, startServer, waitForPort } from './support.mjs';

const { binary } = await loadClientAndBinary();

// Polls `probe` until it returns a truthy value; fails with the last value seen after `ms`.
async function until(what, probe, ms = 20000) {
  const deadline = Date.now() + ms;
  let last;
  while (Date.now() < deadline) {
    last = await probe();
    if (last) return last;
    await new Promise((r) => setTimeout(r, 100));
  }
  throw new Error(`timed out waiting for ${what}; last: ${JSON.stringify(last)}`);
}

const get = async (port, path, headers = {}) => {
  const res = await fetch(`http://127.0.0.1:${port}${path}`, { headers });
  return { status: res.status, body: await res.text() };
};

// -admin-port turns the listener on without a config file, never on the MCP port.
{
  const port = await freePort();
  const same = spawn(binary, ['-port', String(port), '-admin-port', String(port)], { stdio: ['ignore', 'pipe', 'pipe'] });
  let out = '';
  same.stdout.on('data', (d) => { out += d; });
  same.stderr.on('data', (d) => { out += d; });
  const code = await new Promise((resolve) => same.on('exit', resolve));
  assert.equal(code, 1);
  assert.match(out, /The admin port must differ from the MCP port/);

  const adminPort = await freePort();
  const flagged = spawn(binary, ['-addr', '127.0.0.1', '-port', String(port), '-admin-port', String(adminPort)], { stdio: 'ignore' });
  const exited = new Promise((resolve) => flagged.on('exit', resolve));
  try {
    await waitForPort(adminPort, flagged);
    assert.equal((await get(adminPort, '/healthz')).status, 200);
    await until('ready without a config file', async () => (await get(adminPort, '/readyz')).status === 200);
  } finally {
    if (flagged.exitCode === null) flagged.kill('SIGTERM');
    await exited;
  }
  console.log('ok -admin-port');
}

const redis = await startRedis();
const adminPort = await freePort();
let server;
let failed = false;
try {
  server = await startServer(binary, {
    redis: { addr: redis.addr },
    sessionStorage: { type: 'redis' },
    auth: { authToken: 'admin-e2e-token' },
    admin: { port: adminPort },
  });

  await until('ready', async () => (await get(adminPort, '/readyz')).status === 200);
  const health = await get(adminPort, '/healthz');
  assert.equal(health.status, 200);
  console.log('ok ready with redis up');

  // The admin routes are not on the MCP port, and the MCP token is not asked for on the admin port.
  assert.equal((await get(server.port, '/healthz', { Authorization: 'Bearer admin-e2e-token' })).status, 404);
  assert.equal((await get(adminPort, '/mcp')).status, 404);
  assert.equal((await get(server.port, '/mcp')).status, 401);
  console.log('ok ports apart');

  await redis.stop();
  const down = await until('not ready', async () => {
    const r = await get(adminPort, '/readyz');
    return r.status === 503 ? r : null;
  });
  const body = JSON.parse(down.body);
  assert.equal(body.ready, false);
  assert.equal(body.failing.length, 1);
  assert.equal(body.failing[0].check, 'redis');
  assert.match(body.failing[0].reason, /^PING: /);
  assert.equal((await get(adminPort, '/healthz')).status, 200);
  console.log('ok not ready with redis down:', body.failing[0].reason);

  await redis.restart();
  await until('ready again', async () => (await get(adminPort, '/readyz')).status === 200);
  const metrics = await get(adminPort, '/metrics');
  assert.match(metrics.body, /^quivra_redis_connected 1$/m);
  assert.match(metrics.body, /^quivra_token_checks_total\{outcome="missing"\} [1-9]/m);
  console.log('ok ready again');
} catch (e) {
  failed = true;
  console.error(e);
  if (server) console.error(server.log);
} finally {
  if (server) await server.stop();
  await redis.cleanup();
}
process.exit(failed ? 1 : 0);
