// End-to-end: a client's session and its upstream MCP sessions end together (expiry in memory,
// DELETE on another process with sessions in Redis), and one client flooding the server with
// sessions is refused its share's excess while another client is still served, in both storages.
// Exit status: 0 passed, 1 failed, 77 skipped (client library missing).
import assert from 'node:assert/strict';
import http from 'node:http';
import { loadClientAndBinary, startRedis, startServer } from './support.mjs';
import { FIXTURE_TOKEN, startFixture } from './fixture_upstream.mjs';

const { binary } = await loadClientAndBinary();
const fixture = await startFixture();
let redis = null;
try {
  redis = await startRedis();
} catch (e) {
  console.log(`note: redis-server could not be started (${e.message}); the Redis cases are left out`);
}

const whoami = {
  mcpInfo: { name: 'whoami', description: 'The upstream session of the caller', inputSchema: { type: 'object', properties: {} } },
  backend: { type: 'mcp', config: { endPoint: fixture.url, authToken: FIXTURE_TOKEN } },
};
const baseConfig = { authStorage: { type: 'inmemory' }, mcp: { tools: [whoami] } };
const jsonHeaders = { Accept: 'application/json, text/event-stream', 'Content-Type': 'application/json' };

// One raw request from the loopback address `from` (another client when not 127.0.0.1).
function request(url, { method = 'POST', body, sessionId, from = '127.0.0.1' } = {}) {
  const headers = { ...jsonHeaders };
  if (sessionId) headers['Mcp-Session-Id'] = sessionId;
  const data = body === undefined ? '' : JSON.stringify(body);
  return new Promise((resolve, reject) => {
    const req = http.request(url, { method, headers: { ...headers, 'Content-Length': Buffer.byteLength(data) }, localAddress: from, agent: false },
      (res) => {
        let text = '';
        res.on('data', (d) => { text += d; });
        res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, text }));
      });
    req.on('error', reject);
    req.end(data);
  });
}

async function session(url, from) {
  const init = await request(url, { from, body: { jsonrpc: '2.0', id: 1, method: 'initialize',
    params: { protocolVersion: '2025-11-25', capabilities: {}, clientInfo: { name: 'raw', version: '1' } } } });
  if (init.status !== 200) return { status: init.status, text: init.text };
  const id = init.headers['mcp-session-id'];
  const done = await request(url, { from, sessionId: id, body: { jsonrpc: '2.0', method: 'notifications/initialized' } });
  assert.equal(done.status, 202);
  return { status: 200, id };
}

// The upstream session the fixture saw for `sessionId`'s call.
async function upstreamSessionOf(url, sessionId) {
  const r = await request(url, { sessionId, body: { jsonrpc: '2.0', id: 2, method: 'tools/call', params: { name: 'whoami', arguments: {} } } });
  assert.equal(r.status, 200, r.text);
  const answer = JSON.parse(/data: (\{"jsonrpc".*"id":2\})/.exec(r.text)[1]);
  return answer.result.content[0].text;
}

async function until(what, check, ms = 20000) {
  const deadline = Date.now() + ms;
  while (Date.now() < deadline) {
    if (await check()) return;
    await new Promise((r) => setTimeout(r, 50));
  }
  assert.fail(`timed out waiting for ${what}`);
}

// A flood of sessions from 127.0.0.2 stops at the client's share; 127.0.0.1 is still served.
async function flood(urls, share) {
  const outcomes = await Promise.all(Array.from({ length: share + 6 }, (_, i) => session(urls[i % urls.length], '127.0.0.2')));
  assert.equal(outcomes.filter((o) => o.status === 200).length, share);
  const refused = outcomes.filter((o) => o.status !== 200);
  assert.ok(refused.every((o) => o.status === 429 && o.text.includes(`at most ${share} at once`)), JSON.stringify(refused[0]));
  for (const url of urls) {
    const mine = await session(url, '127.0.0.1');
    assert.equal(mine.status, 200, 'another client is still served');
    const ping = await request(url, { sessionId: mine.id, body: { jsonrpc: '2.0', id: 3, method: 'ping' } });
    assert.equal(ping.status, 200);
  }
}

const servers = [];
let failed = false;
try {
  {
    // In memory: an idle session expires, and its upstream session ends with it.
    const s = await startServer(binary, { ...baseConfig, sessionStorage: { type: 'inmemory', expireSeconds: 2 }, limits: { maxSessions: 40 } });
    servers.push(s);
    const { id } = await session(s.url);
    const upstream = await upstreamSessionOf(s.url, id);
    await until('the upstream DELETE after expiry', () => fixture.state.deletes.includes(upstream));
    const gone = await request(s.url, { sessionId: id, body: { jsonrpc: '2.0', id: 4, method: 'tools/list' } });
    assert.equal(gone.status, 404);
    console.log('ok an expired session ends its upstream session');
    await flood([s.url], 10);
    console.log('ok a session flood from one client leaves another served (in memory)');
  }
  if (redis) {
    // Two processes sharing Redis: a DELETE on one ends the upstream session the other opened.
    const config = { ...baseConfig, redis: { addr: redis.addr }, sessionStorage: { type: 'redis' }, eventsStorage: { type: 'redis' },
      limits: { maxSessions: 40 } };
    const a = await startServer(binary, config);
    const b = await startServer(binary, config);
    servers.push(a, b);
    const { id } = await session(a.url);
    const upstream = await upstreamSessionOf(a.url, id);
    const del = await request(b.url, { method: 'DELETE', sessionId: id });
    assert.equal(del.status, 200);
    await until('the upstream DELETE after a DELETE elsewhere', () => fixture.state.deletes.includes(upstream));
    console.log('ok a DELETE on another process ends the upstream session');
    // The client's share is counted across both processes.
    await flood([a.url, b.url], 10);
    console.log('ok a session flood from one client leaves another served (in Redis, across processes)');
  }
} catch (e) {
  failed = true;
  console.error(e);
  for (const [i, s] of servers.entries()) console.error(`--- server ${i} log (tail)\n${s.log.slice(-3000)}`);
} finally {
  for (const s of servers) await s.stop().catch(() => {});
  await fixture.stop().catch(() => {});
  await redis?.cleanup().catch(() => {});
}
process.exit(failed ? 1 : 0);
