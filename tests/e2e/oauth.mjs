// End-to-end: the official MCP client signs in to the built-in authorization server of the built
// binary ($QUIVRA_BINARY) with its OAuth client provider, headless: discovery, registration, the
// authorization redirect followed by the test itself (approving the consent page as a browser does), the code exchange, MCP calls, a refresh once
// the access token has expired, and revocation.
// Exit status: 0 passed, 1 failed, 77 skipped.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { Browser } from './browser.mjs';
import { freePort, loadClientAndBinary, waitForPort } from './support.mjs';

const { Client, StreamableHTTPClientTransport, binary } = await loadClientAndBinary();
const { UnauthorizedError } = await import('@modelcontextprotocol/sdk/client/auth.js');

const port = await freePort();
const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'quivra-e2e-oauth-'));
const configPath = path.join(dir, 'config.json');
const lifetime = 2;
fs.writeFileSync(configPath, JSON.stringify({
  hostName: '127.0.0.1',
  addr: '127.0.0.1',
  port,
  mcpEndpoint: '/mcp',
  auth: { oauth: { tokenExpirationSeconds: lifetime } },
  authStorage: { type: 'inmemory' },
  mcp: {
    tools: [{
      mcpInfo: {
        name: 'add',
        description: 'Adds two numbers',
        inputSchema: { type: 'object', properties: { a: { type: 'number' }, b: { type: 'number' } }, required: ['a', 'b'] },
      },
      backend: { type: 'demo/add' },
    }],
  },
}));

const base = `http://127.0.0.1:${port}`;
const redirectUrl = 'http://127.0.0.1:1/callback';

// An OAuth client provider that keeps everything in memory and follows the authorization
// redirect itself instead of opening a browser.
class HeadlessProvider {
  constructor() {
    this.info = undefined;
    this.saved = undefined;
    this.verifier = undefined;
    this.code = undefined;
    this.tokenHistory = [];
    this.browser = new Browser();
    this.consentPages = 0;
  }
  get redirectUrl() { return redirectUrl; }
  get clientMetadata() {
    return { client_name: 'quivra-e2e', redirect_uris: [redirectUrl], grant_types: ['authorization_code', 'refresh_token'],
      response_types: ['code'], token_endpoint_auth_method: 'none' };
  }
  state() { return 'st-' + Math.random().toString(16).slice(2); }
  clientInformation() { return this.info; }
  saveClientInformation(info) { this.info = info; }
  tokens() { return this.saved; }
  saveTokens(t) { this.saved = t; this.tokenHistory.push(t); }
  saveCodeVerifier(v) { this.verifier = v; }
  codeVerifier() { return this.verifier; }
  async redirectToAuthorization(url) {
    const page = await this.browser.request(url);
    let res = page;
    if (page.status === 200) {
      this.consentPages += 1;
      assert.match(page.body, /quivra-e2e/);
      assert.equal(page.headers['x-frame-options'], 'DENY');
      res = await this.browser.answer(url.origin, page);
      assert.equal(res.status, 303);
    } else {
      assert.equal(res.status, 307);
    }
    const location = new URL(res.location);
    assert.equal(location.origin + location.pathname, redirectUrl);
    assert.equal(location.searchParams.get('state'), url.searchParams.get('state'));
    this.code = location.searchParams.get('code');
    assert.match(this.code, /^[0-9a-f]{32}$/);
  }
}

const child = spawn(binary, ['-config', configPath], { stdio: ['ignore', 'pipe', 'pipe'] });
let serverLog = '';
child.stdout.on('data', (d) => { serverLog += d; });
child.stderr.on('data', (d) => { serverLog += d; });
const exited = new Promise((resolve) => child.on('exit', (code) => resolve(code)));

const form = (o) => new URLSearchParams(o).toString();
const postForm = (p, o) => fetch(base + p, {
  method: 'POST', headers: { 'Content-Type': 'application/x-www-form-urlencoded' }, body: form(o) });

let failed = false;
try {
  await waitForPort(port, child);

  // Discovery documents.
  const prm = await (await fetch(`${base}/.well-known/oauth-protected-resource`)).json();
  assert.deepEqual(prm, { resource: `${base}/mcp`, authorization_servers: [base], scopes_supported: ['read', 'write', 'manage'] });
  const asm = await (await fetch(`${base}/.well-known/oauth-authorization-server`)).json();
  assert.equal(asm.token_endpoint, `${base}/oauth/token`);
  assert.deepEqual(asm.code_challenge_methods_supported, ['S256']);
  assert.deepEqual(asm.response_types_supported, ['code']);
  assert.ok(Object.values(asm).every((v) => v !== ''), 'no empty members');
  console.log('ok discovery');

  // Without a token: 401 with the challenge that starts the client's discovery.
  const bare = await fetch(`${base}/mcp`, { method: 'POST', headers: { 'Content-Type': 'application/json', Accept: 'application/json, text/event-stream' }, body: '{}' });
  assert.equal(bare.status, 401);
  assert.equal(bare.headers.get('www-authenticate'),
    `Bearer resource_metadata="${base}/.well-known/oauth-protected-resource", scope="read"`);

  // Sign-in: the first connect registers, sends the "browser" to the authorization endpoint and
  // stops with UnauthorizedError; finishAuth exchanges the code.
  const provider = new HeadlessProvider();
  let transport = new StreamableHTTPClientTransport(new URL(`${base}/mcp`), { authProvider: provider });
  let client = new Client({ name: 'quivra-e2e-oauth', version: '1.0.0' });
  await assert.rejects(client.connect(transport), UnauthorizedError);
  assert.match(provider.info.client_id, /^[0-9a-f]{32}$/);
  await transport.finishAuth(provider.code);
  assert.equal(provider.saved.token_type, 'Bearer');
  assert.equal(provider.saved.scope, 'read');
  assert.equal(provider.consentPages, 1);
  console.log('ok sign-in after the consent page');

  // The same code again is refused: codes are single-use.
  const again = await postForm('/oauth/token', { grant_type: 'authorization_code', client_id: provider.info.client_id,
    code: provider.code, code_verifier: provider.verifier });
  assert.equal(again.status, 400);
  assert.deepEqual(await again.json(), { error: 'invalid_grant', error_description: 'The authorization code is invalid' });
  console.log('ok code reuse refused');

  transport = new StreamableHTTPClientTransport(new URL(`${base}/mcp`), { authProvider: provider });
  client = new Client({ name: 'quivra-e2e-oauth', version: '1.0.0' });
  await client.connect(transport);
  const { tools } = await client.listTools();
  assert.ok(tools.some((t) => t.name === 'add'));
  const sum = await client.callTool({ name: 'add', arguments: { a: 2, b: 3 } });
  assert.match(sum.content[0].text, /is 5/);
  console.log('ok initialize, list and call with the access token');

  // Past its lifetime the access token is refused; the client refreshes and carries on.
  const first = provider.saved;
  await new Promise((r) => setTimeout(r, lifetime * 1000 + 600));
  const sum2 = await client.callTool({ name: 'add', arguments: { a: 4, b: 5 } });
  assert.match(sum2.content[0].text, /is 9/);
  assert.notEqual(provider.saved.access_token, first.access_token);
  assert.notEqual(provider.saved.refresh_token, first.refresh_token);
  // The old refresh token went with its pair.
  const stale = await postForm('/oauth/token', { grant_type: 'refresh_token', client_id: provider.info.client_id,
    refresh_token: first.refresh_token });
  assert.deepEqual(await stale.json(), { error: 'invalid_grant', error_description: 'Invalid refresh_token' });
  console.log('ok refresh after expiry');

  // A revoked token is refused with 401 and the challenge.
  const current = provider.saved.access_token;
  const revoked = await postForm('/oauth/revoke', { token: current });
  assert.equal(revoked.status, 200);
  const after = await fetch(`${base}/mcp`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json', Accept: 'application/json, text/event-stream', Authorization: `Bearer ${current}` },
    body: JSON.stringify({ jsonrpc: '2.0', id: 1, method: 'ping' }),
  });
  assert.equal(after.status, 401);
  assert.equal(await after.text(), 'invalid access token\n');
  assert.match(after.headers.get('www-authenticate'), /^Bearer resource_metadata=".*", scope="read", error="invalid_token"$/);
  console.log('ok revoked token refused');

  // Secrets stay out of the log.
  for (const secret of [provider.code, provider.verifier, first.access_token, first.refresh_token, provider.info.client_secret]) {
    assert.ok(!serverLog.includes(secret), 'a secret was logged');
  }
  console.log('ok nothing secret logged');
  await transport.close();
} catch (e) {
  failed = true;
  console.error(e);
  console.error('--- server log ---\n' + serverLog.slice(-4000));
} finally {
  child.kill('SIGTERM');
  const code = await exited;
  fs.rmSync(dir, { recursive: true, force: true });
  if (code !== 0) {
    console.error(`server exited with ${code}`);
    failed = true;
  }
}
process.exit(failed ? 1 : 0);
