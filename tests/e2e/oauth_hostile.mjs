// End-to-end, hostile: the sign-in of the built binary ($QUIVRA_BINARY) attacked as an outsider
// would, with the Gmail integration against a loopback stand-in for Google, once with the
// authorization data in memory and once in Redis. Every attack is followed by a legitimate
// sign-in that must still succeed.
// Exit status: 0 passed, 1 failed, 77 skipped.
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import http from 'node:http';
import { Browser } from './browser.mjs';
import { loadClientAndBinary, startRedis, startServer } from './support.mjs';

const { binary } = await loadClientAndBinary();

// ---- Google, as far as the sign-in uses it: a returning user is granted silently unless the
// consent page is forced; each account has its own code and token.
const google = { account: 'ada', prompts: [] };
const googleServer = http.createServer((req, res) => {
  const url = new URL(req.url, 'http://127.0.0.1');
  let body = '';
  req.on('data', (d) => { body += d; });
  req.on('end', () => {
    const json = (status, o) => { res.writeHead(status, { 'Content-Type': 'application/json' }); res.end(JSON.stringify(o)); };
    if (url.pathname === '/auth') {
      google.prompts.push(url.searchParams.get('prompt'));
      const back = new URL(url.searchParams.get('redirect_uri'));
      back.searchParams.set('state', url.searchParams.get('state'));
      back.searchParams.set('code', `code-${google.account}`);
      res.writeHead(302, { Location: back.toString() });
      return res.end();
    }
    if (url.pathname === '/token') {
      const form = Object.fromEntries(new URLSearchParams(body));
      const who = (form.code ?? '').replace(/^code-/, '');
      if (!['ada', 'mallory'].includes(who)) return json(400, { error: 'invalid_grant' });
      return json(200, { access_token: `tok-${who}`, token_type: 'Bearer', expires_in: 3599 });
    }
    const who = (req.headers.authorization ?? '').replace(/^Bearer tok-/, '');
    if (url.pathname === '/gmail/v1/users/me/profile' && ['ada', 'mallory'].includes(who)) {
      return json(200, { emailAddress: `${who}@example.org` });
    }
    json(404, { error: { code: 404, message: 'not found' } });
  });
});
await new Promise((r) => googleServer.listen(0, '127.0.0.1', r));
const googleBase = `http://127.0.0.1:${googleServer.address().port}`;
const integration = { type: 'google', config: { oauth: { clientId: 'g-client', clientSecret: 'g-secret',
  scopes: ['https://www.googleapis.com/auth/gmail.readonly'], authUrl: `${googleBase}/auth`, tokenUrl: `${googleBase}/token` },
  apiUrl: googleBase } };

const verifier = crypto.randomBytes(32).toString('base64url');
const challenge = crypto.createHash('sha256').update(verifier).digest('base64url');
const form = (o) => ({ method: 'POST', headers: { 'Content-Type': 'application/x-www-form-urlencoded' },
  body: new URLSearchParams(o).toString() });
const jsonBody = (o) => ({ method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(o) });

async function waitUntil(cond, what, ms = 15000) {
  const end = Date.now() + ms;
  while (Date.now() < end) {
    if (await cond()) return;
    await new Promise((r) => setTimeout(r, 100));
  }
  assert.fail(`timed out waiting for ${what}`);
}

async function scenario(storage, redis) {
  const gw = await startServer(binary, { auth: { oauth: {} }, authStorage: { type: storage },
    ...(redis ? { redis: { addr: redis.addr } } : {}), mcp: { integration } });
  const base = `http://127.0.0.1:${gw.port}`;
  const anyone = new Browser();
  const register = (meta, from = anyone) => from.request(`${base}/oauth/register`, jsonBody(meta)).then((r) => ({ ...r, json: r.body ? JSON.parse(r.body) : undefined }));
  const authorizeUrl = (clientId, redirect, state = 'st') => `${base}/oauth/authorize?` + new URLSearchParams({
    client_id: clientId, redirect_uri: redirect, response_type: 'code', code_challenge: challenge,
    code_challenge_method: 'S256', scope: 'read', state });
  const token = (fields, headers = {}, from = anyone) => from.request(`${base}/oauth/token`,
    { ...form(fields), headers: { 'Content-Type': 'application/x-www-form-urlencoded', ...headers } });

  // The whole journey of a browser: the gateway's page when shown, Google, the callback, the code.
  async function signIn(browser, clientId, redirect) {
    const toGoogle = await browser.authorize(authorizeUrl(clientId, redirect));
    assert.ok([303, 307].includes(toGoogle.status), `authorize: ${toGoogle.status} ${toGoogle.body}`);
    const back = await browser.request(toGoogle.location);
    const toClient = await browser.request(back.location);
    assert.equal(toClient.status, 307, toClient.body);
    return new URL(toClient.location).searchParams.get('code');
  }
  const legit = { browser: new Browser(), redirect: 'http://127.0.0.1:1/callback' };
  const legitClient = (await register({ client_name: 'Legit', redirect_uris: [legit.redirect], token_endpoint_auth_method: 'none' })).json;
  async function legitimateSignIn(label) {
    google.account = 'ada';
    const code = await signIn(legit.browser, legitClient.client_id, legit.redirect);
    const r = await token({ grant_type: 'authorization_code', client_id: legitClient.client_id, code, code_verifier: verifier });
    assert.equal(r.status, 200, `${label}: ${r.body}`);
    const t = JSON.parse(r.body);
    const ping = await fetch(`${base}/mcp`, { method: 'POST', headers: { 'Content-Type': 'application/json',
      Accept: 'application/json, text/event-stream', Authorization: `Bearer ${t.access_token}` },
    body: JSON.stringify({ jsonrpc: '2.0', id: 1, method: 'ping' }) });
    assert.equal(ping.status, 200, label);
    console.log(`ok ${storage}: ${label}, then a legitimate sign-in`);
    return t;
  }
  await legitimateSignIn('first sign-in');

  // Confused deputy: an attacker's client, the victim's browser (signed in to Google, the
  // gateway's page approved for another client). No code may reach the attacker without the
  // victim approving the attacker's client by name.
  const stolen = [];
  const steal = http.createServer((req, res) => { stolen.push(req.url); res.end('thanks'); });
  await new Promise((r) => steal.listen(0, '127.0.0.1', r));
  const stealUrl = `http://127.0.0.1:${steal.address().port}/steal`;
  const evil = (await register({ client_name: 'Evil Corp', redirect_uris: [stealUrl], token_endpoint_auth_method: 'none' })).json;
  const deputy = await legit.browser.request(authorizeUrl(evil.client_id, stealUrl));
  assert.equal(deputy.status, 200);
  assert.match(deputy.body, /Evil Corp/);
  assert.match(deputy.body, new RegExp(`127\\.0\\.0\\.1:${steal.address().port}`));
  assert.equal(deputy.headers['x-frame-options'], 'DENY');
  // A cross-site form post from the attacker's page carries no consent cookie.
  const forged = await new Browser().answer(base, deputy);
  assert.equal(forged.status, 403);
  assert.equal(forged.location, undefined);
  assert.deepEqual(stolen, []);
  steal.close();
  await legitimateSignIn('confused deputy refused');

  // Account substitution: the attacker's Google code against the victim's state, from the
  // attacker's browser, and the attacker's callback opened in the victim's browser.
  const victimToGoogle = await legit.browser.authorize(authorizeUrl(legitClient.client_id, legit.redirect));
  const victimState = new URL(victimToGoogle.location).searchParams.get('state');
  const mallory = new Browser();
  const swap = await mallory.request(`${base}/oauth/integrations/authorize?state=${victimState}&code=code-mallory`);
  assert.equal(swap.status, 400);
  const byClientId = await mallory.request(`${base}/oauth/integrations/authorize?state=${legitClient.client_id}&code=code-mallory`);
  assert.equal(byClientId.status, 400);
  google.account = 'mallory';
  const malloryToGoogle = await mallory.authorize(authorizeUrl(legitClient.client_id, legit.redirect));
  const malloryCallback = (await mallory.request(malloryToGoogle.location)).location;
  const planted = await legit.browser.request(malloryCallback);
  assert.equal(planted.status, 400);
  assert.equal(planted.location, undefined);
  await legitimateSignIn('account substitution refused');

  // Double exchange, and a code presented as a client id.
  const code = await signIn(legit.browser, legitClient.client_id, legit.redirect);
  const once = await token({ grant_type: 'authorization_code', client_id: legitClient.client_id, code, code_verifier: verifier });
  assert.equal(once.status, 200);
  const twice = await token({ grant_type: 'authorization_code', client_id: legitClient.client_id, code, code_verifier: verifier });
  assert.equal(JSON.parse(twice.body).error, 'invalid_grant');
  const asId = await token({ grant_type: 'authorization_code', client_id: code, code, code_verifier: verifier });
  assert.equal(asId.status, 401);
  await legitimateSignIn('double exchange refused');

  // Redirect URIs of every shape that must not register.
  for (const uri of ['javascript:alert(1)', 'data:text/html,x', 'file:///etc/passwd', '/relative', 'https://a.example/cb#f',
    'http://evil.example/steal', 'http://127.0.0.1.evil.example/cb', 'https://u@evil.example/cb']) {
    const r = await register({ redirect_uris: [uri] });
    assert.equal(r.status, 400, uri);
    assert.equal(r.json.error, 'invalid_redirect_uri', uri);
  }
  for (const meta of [{}, { redirect_uris: [] }]) assert.equal((await register(meta)).status, 400);
  await legitimateSignIn('redirect URI shapes refused');

  // Client authentication as registered.
  const conf = (await register({ redirect_uris: [legit.redirect], token_endpoint_auth_method: 'client_secret_basic' })).json;
  const confCode = await signIn(legit.browser, conf.client_id, legit.redirect);
  const basic = (user, pass) => ({ Authorization: 'Basic ' + Buffer.from(`${user}:${pass}`).toString('base64') });
  const exchange = { grant_type: 'authorization_code', code: confCode, code_verifier: verifier };
  for (const [label, fields, headers] of [
    ['no secret', { ...exchange, client_id: conf.client_id }, {}],
    ['wrong secret in the form', { ...exchange, client_id: conf.client_id, client_secret: 'x' }, {}],
    ['right secret in the form', { ...exchange, client_id: conf.client_id, client_secret: conf.client_secret }, {}],
    ['empty basic password', exchange, basic(conf.client_id, '')],
    ['wrong basic password', exchange, basic(conf.client_id, 'x')],
  ]) {
    const r = await token(fields, headers);
    assert.equal(r.status, 401, label);
    assert.equal(JSON.parse(r.body).error, 'invalid_client', label);
  }
  const inQuery = await anyone.request(`${base}/oauth/token?code=${confCode}`,
    { ...form({ grant_type: 'authorization_code', code_verifier: verifier }), headers: { 'Content-Type': 'application/x-www-form-urlencoded', ...basic(conf.client_id, conf.client_secret) } });
  assert.equal(JSON.parse(inQuery.body).error_description, 'Missing code');
  const right = await token(exchange, basic(conf.client_id, conf.client_secret));
  assert.equal(right.status, 200, right.body);
  await legitimateSignIn('client authentication enforced');

  // A flood of registrations from one address; a second address is still served.
  const flooder = new Browser();
  let refused;
  for (let i = 0; i < 60 && !refused; i++) {
    const r = await register({ redirect_uris: [legit.redirect] }, flooder);
    if (r.status !== 201) refused = r;
  }
  assert.equal(refused?.status, 429);
  assert.equal(refused.headers['retry-after'], '60');
  const neighbour = new Browser({ localAddress: '127.0.0.2' });
  const other = await register({ redirect_uris: [legit.redirect], token_endpoint_auth_method: 'none' }, neighbour);
  assert.equal(other.status, 201, other.body);
  const otherCode = await signIn(neighbour, other.json.client_id, legit.redirect);
  assert.equal((await token({ grant_type: 'authorization_code', client_id: other.json.client_id, code: otherCode,
    code_verifier: verifier }, {}, neighbour)).status, 200);
  console.log(`ok ${storage}: a flooding address gets 429, another address signs in`);

  // Redis away: 503 everywhere on the auth path, never 401 with the challenge.
  if (redis) {
    const t = await legitimateSignIn('before the outage');
    await redis.stop();
    const ping = () => fetch(`${base}/mcp`, { method: 'POST', headers: { 'Content-Type': 'application/json',
      Accept: 'application/json, text/event-stream', Authorization: `Bearer ${t.access_token}` },
    body: JSON.stringify({ jsonrpc: '2.0', id: 1, method: 'ping' }) });
    const during = await ping();
    assert.equal(during.status, 503);
    assert.equal(during.headers.get('www-authenticate'), null);
    const refresh = await token({ grant_type: 'refresh_token', client_id: legitClient.client_id, refresh_token: t.refresh_token });
    assert.equal(refresh.status, 503);
    assert.equal(refresh.headers['www-authenticate'], undefined);
    assert.equal((await register({ redirect_uris: [legit.redirect] })).status, 503);
    await redis.restart();
    // Nothing survives the restart here: a new client signs in.
    await waitUntil(async () => (await register({ redirect_uris: [legit.redirect] }, new Browser({ localAddress: '127.0.0.3' })))
      .status === 201, 'Redis back');
    const again = (await register({ client_name: 'Legit', redirect_uris: [legit.redirect], token_endpoint_auth_method: 'none' },
      new Browser({ localAddress: '127.0.0.4' }))).json;
    legitClient.client_id = again.client_id;
    await legitimateSignIn('Redis stopped: 503 without the challenge');
  }

  const exitCode = await gw.stop();
  assert.equal(exitCode, 0, 'server exit status');
}

let failed = false;
let redis;
try {
  await scenario('inmemory');
  try {
    redis = await startRedis();
  } catch (e) {
    console.log(`SKIP redis part: redis-server could not be started (${e.message})`);
  }
  if (redis) await scenario('redis', redis);
} catch (e) {
  failed = true;
  console.error(e);
} finally {
  if (redis) await redis.cleanup();
  googleServer.close();
}
process.exit(failed ? 1 : 0);
