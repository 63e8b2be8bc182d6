// End-to-end: tokens checked at a slow identity provider (RFC 7662 introspection) by the built
// binary. One client address floods it with bogus tokens: only a few of its checks reach the
// provider, the rest are refused at once with 503, and a client at another address is served
// meanwhile. A provider that is down gives 503 without a challenge; an inactive token 401 with one,
// and its verdict is reused; a token without "exp" passes for the configured lifetime.
// Exit status: 0 passed, 1 failed, 77 skipped.
import assert from 'node:assert/strict';
import http from 'node:http';
import { freePort, loadClientAndBinary, startServer } from './support.mjs';

const { binary } = await loadClientAndBinary();

// ---- the identity provider ----
const seen = new Map();  // token -> introspections
const hanging = [];      // answers of "slow" tokens, held until released
const provider = http.createServer((req, res) => {
  let body = '';
  req.on('data', (d) => { body += d; });
  req.on('end', () => {
    const token = new URLSearchParams(body).get('token');
    seen.set(token, (seen.get(token) ?? 0) + 1);
    const json = (status, o) => { res.writeHead(status, { 'Content-Type': 'application/json' }); res.end(JSON.stringify(o)); };
    if (req.headers.authorization !== 'Basic ' + Buffer.from('gw:s3cret').toString('base64')) return json(401, {});
    if (token.startsWith('slow')) return hanging.push(() => json(200, { active: false }));
    if (token === 'down') return json(503, {});
    if (token === 'no-exp') return json(200, { active: true, scope: 'read' });
    if (token.startsWith('good')) return json(200, { active: true, scope: 'read', exp: Math.floor(Date.now() / 1000) + 3600 });
    return json(200, { active: false });
  });
});
const providerPort = await freePort();
await new Promise((resolve) => provider.listen(providerPort, '127.0.0.1', resolve));

const server = await startServer(binary, {
  auth: { externalAuth: {
    authorizationServer: 'https://idp.example',
    introspectionEndpoint: `http://127.0.0.1:${providerPort}/introspect`,
    clientId: 'gw', clientSecret: 's3cret', maxTokenLifetimeSeconds: 7200 } },
});

// A ping with `token`, sent from `from` (any address of 127/8 is the loopback interface).
function ping(token, from = '127.0.0.1') {
  return new Promise((resolve, reject) => {
    const body = JSON.stringify({ jsonrpc: '2.0', id: 1, method: 'ping' });
    const req = http.request(server.url, {
      method: 'POST', localAddress: from, agent: false,
      headers: { Authorization: `Bearer ${token}`, 'Content-Type': 'application/json',
        Accept: 'application/json, text/event-stream', 'Content-Length': Buffer.byteLength(body) },
    }, (res) => {
      let text = '';
      res.on('data', (d) => { text += d; });
      res.on('end', () => resolve({ status: res.statusCode, challenge: res.headers['www-authenticate'], text }));
    });
    req.on('error', reject);
    req.end(body);
  });
}

async function waitFor(what, condition, ms = 20000) {
  const until = Date.now() + ms;
  while (!condition()) {
    if (Date.now() > until) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 10));
  }
}

let failed = false;
try {
  // A token seen before the flood.
  assert.equal((await ping('good-before')).status, 200);

  const answers = [];
  const flood = [];
  for (let i = 0; i < 40; i++) flood.push(ping(`slow-bogus-${i}`, '127.0.0.2').then((a) => answers.push(a)));
  await waitFor('the flood to be refused', () => hanging.length === 4 && answers.length === 36);
  for (const a of answers) {
    assert.equal(a.status, 503);
    assert.equal(a.challenge, undefined);
  }

  // Meanwhile another address is served, with a new token and with a known one.
  const fresh = await ping('good-during', '127.0.0.1');
  assert.equal(fresh.status, 200, fresh.text);
  assert.equal((await ping('good-before', '127.0.0.3')).status, 200);
  assert.equal(seen.get('good-before'), 1);

  // A provider that is down is no bad token: 503, no challenge. An inactive token is: 401 with
  // the challenge, and asking again does not reach the provider.
  const down = await ping('down');
  assert.equal(down.status, 503);
  assert.equal(down.challenge, undefined);
  for (let i = 0; i < 3; i++) {
    const bogus = await ping('nope');
    assert.equal(bogus.status, 401);
    assert.match(bogus.challenge, /^Bearer resource_metadata=/);
  }
  assert.equal(seen.get('nope'), 1);
  // No "exp": accepted for the configured lifetime.
  assert.equal((await ping('no-exp')).status, 200);

  for (const answer of hanging.splice(0)) answer();
  await Promise.all(flood);
  assert.deepEqual(answers.slice(36).map((a) => a.status), [401, 401, 401, 401]);
  assert.equal((await ping('good-after', '127.0.0.2')).status, 200);
} catch (e) {
  failed = true;
  console.error(e);
  console.error(server.log.slice(-4000));
} finally {
  for (const answer of hanging.splice(0)) answer();
  await server.stop();
  provider.closeAllConnections?.();
  provider.close();
}
process.exit(failed ? 1 : 0);
