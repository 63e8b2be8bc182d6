// End-to-end: the Gmail integration against a loopback stand-in for Google's endpoints. The
// official MCP client signs in with its OAuth client provider, headless; the authorization makes
// its detour through the stand-in's consent page, and the three mailbox tools then read the
// stand-in's mailbox with the Google token the gateway stored. A denied consent reaches the client
// as an error; a token issued without the detour gets "server error".
// Exit status: 0 passed, 1 failed, 77 skipped.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { Browser } from './browser.mjs';
import { freePort, loadClientAndBinary, waitForPort } from './support.mjs';

const { Client, StreamableHTTPClientTransport, binary } = await loadClientAndBinary();
const { UnauthorizedError } = await import('@modelcontextprotocol/sdk/client/auth.js');

const b64 = (text) => Buffer.from(text).toString('base64url') + '='.repeat((3 - (Buffer.byteLength(text) % 3)) % 3);

// ---- Google's endpoints, as far as the integration uses them ----
const google = { deny: false, tokenForms: [], apiAuth: [] };
const mailbox = {
  m1: { mimeType: 'multipart/alternative', parts: [
    { mimeType: 'text/plain', body: { data: b64('Hello  Ada,\n\n\n\nthe minutes are attached.  \n') } },
    { mimeType: 'text/html', body: { data: b64('<p>Hello <b>Ada</b></p>') } }] },
  m2: { mimeType: 'text/html', body: { data: b64('<html><style>p{}</style><body><p>Only &amp; HTML</p><script>x()</script></body></html>') } },
  m3: { mimeType: 'multipart/mixed', parts: [{ mimeType: 'application/pdf', filename: 'a.pdf', body: { attachmentId: 'att', size: 9 } }] },
};
const googleServer = http.createServer((req, res) => {
  const url = new URL(req.url, 'http://127.0.0.1');
  let body = '';
  req.on('data', (d) => { body += d; });
  req.on('end', () => {
    const json = (status, o) => { res.writeHead(status, { 'Content-Type': 'application/json' }); res.end(JSON.stringify(o)); };
    if (url.pathname === '/auth') {
      // Consent granted (or denied) at once: back to the gateway's callback with the state.
      const back = new URL(url.searchParams.get('redirect_uri'));
      back.searchParams.set('state', url.searchParams.get('state'));
      if (google.deny) back.searchParams.set('error', 'access_denied');
      else back.searchParams.set('code', 'g-code-1');
      res.writeHead(302, { Location: back.toString() });
      return res.end();
    }
    if (url.pathname === '/token') {
      const form = Object.fromEntries(new URLSearchParams(body));
      google.tokenForms.push(form);
      if (form.grant_type !== 'authorization_code' || form.code !== 'g-code-1' || form.client_id !== 'g-client' ||
          form.client_secret !== 'g-secret' || !form.redirect_uri.endsWith('/oauth/integrations/authorize')) {
        return json(400, { error: 'invalid_grant' });
      }
      return json(200, { access_token: 'ya29.ada', token_type: 'Bearer', expires_in: 3599, scope: 'gmail.readonly' });
    }
    if (url.pathname === '/gmail/v1/users/me/profile' && req.headers.authorization === 'Bearer ya29.ada') {
      return json(200, { emailAddress: 'ada@example.org', messagesTotal: 3 });
    }
    google.apiAuth.push(req.headers.authorization);
    if (req.headers.authorization !== 'Bearer ya29.ada') return json(401, { error: { code: 401, message: 'Invalid Credentials' } });
    if (url.pathname === '/gmail/v1/users/me/labels') return json(200, { labels: [{ id: 'INBOX', name: 'INBOX', type: 'system' }] });
    if (url.pathname === '/gmail/v1/users/me/messages') {
      assert.equal(url.searchParams.get('labelIds'), 'INBOX');
      return json(200, { messages: [{ id: 'm1', threadId: 't1' }, { id: 'm2', threadId: 't2' }], resultSizeEstimate: 2 });
    }
    const m = url.pathname.match(/^\/gmail\/v1\/users\/me\/messages\/(\w+)$/);
    if (m && mailbox[m[1]]) {
      if (url.searchParams.get('format') === 'metadata') {
        return json(200, { id: m[1], payload: { headers: [{ name: 'From', value: 'ada@example.org' }, { name: 'Subject', value: 'Minutes' }] } });
      }
      return json(200, { id: m[1], payload: mailbox[m[1]] });
    }
    json(404, { error: { code: 404, message: 'Requested entity was not found.' } });
  });
});
await new Promise((r) => googleServer.listen(0, '127.0.0.1', r));
const googleBase = `http://127.0.0.1:${googleServer.address().port}`;

const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'quivra-e2e-gmail-'));
const integration = { type: 'google', config: { oauth: { clientId: 'g-client', clientSecret: 'g-secret',
  scopes: ['https://www.googleapis.com/auth/gmail.readonly'], authUrl: `${googleBase}/auth`, tokenUrl: `${googleBase}/token` },
  apiUrl: googleBase } };

async function startGateway(name, auth) {
  const port = await freePort();
  const configPath = path.join(dir, `${name}.json`);
  fs.writeFileSync(configPath, JSON.stringify({ hostName: '127.0.0.1', addr: '127.0.0.1', port, mcpEndpoint: '/mcp', auth,
    mcp: { loggingCapability: true, integration } }));
  const child = spawn(binary, ['-config', configPath], { stdio: ['ignore', 'pipe', 'pipe'] });
  const g = { port, child, log: '', base: `http://127.0.0.1:${port}` };
  child.stdout.on('data', (d) => { g.log += d; });
  child.stderr.on('data', (d) => { g.log += d; });
  g.exited = new Promise((resolve) => child.on('exit', (code) => resolve(code)));
  await waitForPort(port, child);
  return g;
}

const redirectUrl = 'http://127.0.0.1:1/callback';

// Follows the whole browser journey itself: gateway authorize -> gateway consent page (when this
// browser has not approved the client) -> Google consent -> gateway callback -> client.
class HeadlessProvider {
  constructor(browser = new Browser()) {
    this.info = undefined; this.saved = undefined; this.verifier = undefined; this.final = undefined;
    this.browser = browser; this.consent = undefined;
  }
  get redirectUrl() { return redirectUrl; }
  get clientMetadata() {
    return { client_name: 'quivra-e2e-gmail', redirect_uris: [redirectUrl], grant_types: ['authorization_code', 'refresh_token'],
      response_types: ['code'], token_endpoint_auth_method: 'none' };
  }
  state() { return 'st-' + Math.random().toString(16).slice(2); }
  clientInformation() { return this.info; }
  saveClientInformation(info) { this.info = info; }
  tokens() { return this.saved; }
  saveTokens(t) { this.saved = t; }
  saveCodeVerifier(v) { this.verifier = v; }
  codeVerifier() { return this.verifier; }
  async redirectToAuthorization(url) {
    const toGoogle = await this.browser.authorize(url);
    assert.ok(toGoogle.status === 303 || toGoogle.status === 307, `status ${toGoogle.status}`);
    const consent = new URL(toGoogle.location);
    this.consent = consent;
    assert.equal(consent.origin + consent.pathname, `${googleBase}/auth`);
    assert.equal(consent.searchParams.get('client_id'), 'g-client');
    assert.equal(consent.searchParams.get('response_type'), 'code');
    const back = await this.browser.request(consent);
    const callback = new URL(back.location);
    assert.equal(callback.pathname, '/oauth/integrations/authorize');
    const toClient = await this.browser.request(callback);
    assert.equal(toClient.status, 307);
    this.final = new URL(toClient.location);
    assert.equal(this.final.origin + this.final.pathname, redirectUrl);
  }
}

const gateways = [];
let failed = false;
try {
  const gw = await startGateway('oauth', { oauth: {} });
  gateways.push(gw);

  // Sign-in with the detour through Google's consent.
  const provider = new HeadlessProvider();
  let transport = new StreamableHTTPClientTransport(new URL(`${gw.base}/mcp`), { authProvider: provider });
  let client = new Client({ name: 'quivra-e2e-gmail', version: '1.0.0' });
  await assert.rejects(client.connect(transport), UnauthorizedError);
  const code = provider.final.searchParams.get('code');
  assert.match(code, /^[0-9a-f]{32}$/);
  await transport.finishAuth(code);
  assert.equal(google.tokenForms.length, 1);
  // No account had approved this client: Google is asked to show its consent again.
  assert.equal(provider.consent.searchParams.get('prompt'), 'consent');
  console.log('ok sign-in through the consent page and the Google detour');

  transport = new StreamableHTTPClientTransport(new URL(`${gw.base}/mcp`), { authProvider: provider });
  client = new Client({ name: 'quivra-e2e-gmail', version: '1.0.0' });
  await client.connect(transport);
  const { tools } = await client.listTools();
  assert.deepEqual(tools.filter((t) => t.name.startsWith('get_')).map((t) => t.name), ['get_labels', 'get_messages', 'get_message_body']);

  const labels = await client.callTool({ name: 'get_labels', arguments: {} });
  assert.equal(labels.isError, undefined);
  assert.deepEqual(labels.structuredContent, { labels: [{ id: 'INBOX', name: 'INBOX', type: 'system' }] });
  assert.deepEqual(JSON.parse(labels.content[0].text), labels.structuredContent);

  const messages = await client.callTool({ name: 'get_messages', arguments: { label: 'INBOX' } });
  assert.deepEqual(messages.structuredContent.messages.map((m) => m.id), ['m1', 'm2']);
  assert.equal(messages.structuredContent.messages[0].payload.headers[1].value, 'Minutes');

  const bodies = {};
  for (const id of ['m1', 'm2', 'm3']) {
    const r = await client.callTool({ name: 'get_message_body', arguments: { message_id: id } });
    bodies[id] = r.structuredContent.body;
  }
  assert.deepEqual(bodies, { m1: 'Hello Ada,\n\nthe minutes are attached.', m2: 'Only & HTML', m3: 'No readable text content found' });
  assert.ok(google.apiAuth.every((a) => a === 'Bearer ya29.ada'));
  assert.equal(labels.structuredContent.labels.length, 1);

  const wrong = await client.callTool({ name: 'get_messages', arguments: { label: 7 } });
  assert.equal(wrong.isError, true);
  assert.match(wrong.content[0].text, /^failed to parse label parameter/);
  console.log('ok the three tools read the mailbox with the stored Google token');
  await transport.close();

  // The same browser signs in again: no gateway page, and Google is not forced to ask again.
  const again = new HeadlessProvider(provider.browser);
  again.info = provider.info;
  transport = new StreamableHTTPClientTransport(new URL(`${gw.base}/mcp`), { authProvider: again });
  client = new Client({ name: 'quivra-e2e-gmail', version: '1.0.0' });
  await assert.rejects(client.connect(transport), UnauthorizedError);
  assert.equal(again.consent.searchParams.get('prompt'), null);
  assert.match(again.final.searchParams.get('code'), /^[0-9a-f]{32}$/);
  console.log('ok an approval is remembered for the browser and the account');

  // A denied consent: the client gets access_denied and no code.
  google.deny = true;
  const denied = new HeadlessProvider();
  transport = new StreamableHTTPClientTransport(new URL(`${gw.base}/mcp`), { authProvider: denied });
  client = new Client({ name: 'quivra-e2e-gmail', version: '1.0.0' });
  await assert.rejects(client.connect(transport), UnauthorizedError);
  assert.equal(denied.final.searchParams.get('error'), 'access_denied');
  assert.equal(denied.final.searchParams.get('error_description'), 'Server error');
  assert.equal(denied.final.searchParams.get('code'), null);
  google.deny = false;
  console.log('ok a denied consent reaches the client as access_denied');

  // Secrets stay out of the log.
  for (const secret of ['g-secret', 'ya29.ada', 'g-code-1', code]) assert.ok(!gw.log.includes(secret), `${secret} was logged`);
  console.log('ok nothing secret logged');

  // A token issued without the detour (here the static token method) carries no Google token.
  const plain = await startGateway('static', { authToken: 'static-secret' });
  gateways.push(plain);
  transport = new StreamableHTTPClientTransport(new URL(`${plain.base}/mcp`),
    { requestInit: { headers: { Authorization: 'Bearer static-secret' } } });
  client = new Client({ name: 'quivra-e2e-gmail', version: '1.0.0' });
  await client.connect(transport);
  const refused = await client.callTool({ name: 'get_labels', arguments: {} });
  assert.equal(refused.isError, true);
  assert.match(refused.content[0].text, /^server error/);
  console.log('ok a token without the detour gets "server error"');
  await transport.close();
} catch (e) {
  failed = true;
  console.error(e);
  for (const g of gateways) console.error(`--- server log (${g.port}) ---\n` + g.log.slice(-3000));
} finally {
  for (const g of gateways) {
    g.child.kill('SIGTERM');
    const code = await g.exited;
    if (code !== 0) {
      console.error(`server exited with ${code}`);
      failed = true;
    }
  }
  googleServer.close();
  fs.rmSync(dir, { recursive: true, force: true });
}
process.exit(failed ? 1 : 0);
