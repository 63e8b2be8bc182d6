// End-to-end: a loopback listener without a configured host name gives out, in its OAuth
// documents and challenges, the loopback name each client used; the official MCP client then
// signs in through 127.0.0.1 and calls a tool. A configured host name is kept as given.
// Exit status: 0 passed, 1 failed, 77 skipped.
import assert from 'node:assert/strict';
import http from 'node:http';
import { Browser } from './browser.mjs';
import { loadClientAndBinary, startServer } from './support.mjs';

const { Client, StreamableHTTPClientTransport, binary } = await loadClientAndBinary();
const { UnauthorizedError } = await import('@modelcontextprotocol/sdk/client/auth.js');

// A GET to 127.0.0.1 with the Host header as given (fetch does not let a script set Host).
function get(port, path, host) {
  return new Promise((resolve, reject) => {
    const req = http.request({ host: '127.0.0.1', port, path, method: 'GET', headers: { Host: host } }, (res) => {
      let body = '';
      res.on('data', (d) => { body += d; });
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body }));
    });
    req.on('error', reject);
    req.end();
  });
}

const redirectUrl = 'http://127.0.0.1:1/callback';
class HeadlessProvider {
  constructor() { this.browser = new Browser(); }
  get redirectUrl() { return redirectUrl; }
  get clientMetadata() {
    return { client_name: 'quivra-e2e-loopback', redirect_uris: [redirectUrl], grant_types: ['authorization_code', 'refresh_token'],
      response_types: ['code'], token_endpoint_auth_method: 'none' };
  }
  clientInformation() { return this.info; }
  saveClientInformation(info) { this.info = info; }
  tokens() { return this.saved; }
  saveTokens(t) { this.saved = t; }
  saveCodeVerifier(v) { this.verifier = v; }
  codeVerifier() { return this.verifier; }
  async redirectToAuthorization(url) {
    this.authorizationUrl = url;
    const page = await this.browser.request(url);
    const res = page.status === 200 ? await this.browser.answer(url.origin, page) : page;
    this.code = new URL(res.location).searchParams.get('code');
  }
}

const tool = {
  mcpInfo: { name: 'add', description: 'Adds two numbers',
    inputSchema: { type: 'object', properties: { a: { type: 'number' }, b: { type: 'number' } }, required: ['a', 'b'] } },
  backend: { type: 'demo/add' },
};

let failed = false;
const servers = [];
try {
  const server = await startServer(binary, { hostName: undefined, auth: { oauth: {} }, mcp: { tools: [tool] } });
  servers.push(server);
  const { port } = server;

  for (const host of [`127.0.0.1:${port}`, `localhost:${port}`, `[::1]:${port}`, '127.0.0.2']) {
    const base = `http://${host}`;
    const prm = await get(port, '/.well-known/oauth-protected-resource', host);
    assert.equal(prm.status, 200, host);
    assert.deepEqual(JSON.parse(prm.body), { resource: `${base}/mcp`, authorization_servers: [base], scopes_supported: ['read', 'write', 'manage'] });
    const asm = JSON.parse((await get(port, '/.well-known/oauth-authorization-server', host)).body);
    assert.equal(asm.issuer, base);
    assert.equal(asm.token_endpoint, `${base}/oauth/token`);
    assert.equal(asm.authorization_endpoint, `${base}/oauth/authorize`);
    const bare = await get(port, '/mcp', host);
    assert.equal(bare.status, 401);
    assert.equal(bare.headers['www-authenticate'], `Bearer resource_metadata="${base}/.well-known/oauth-protected-resource", scope="read"`);
  }
  console.log('ok every loopback name is answered with itself');

  // Another name is refused on a loopback listener, and the refusal says what to set.
  const other = await get(port, '/mcp', `mcp.example.com:${port}`);
  assert.equal(other.status, 403);
  assert.match(other.body, /set hostName/);
  // A Host that is not a plain loopback authority falls back to the configured default.
  const odd = await get(port, '/.well-known/oauth-protected-resource', `127.0.0.1:${port}/x"`);
  assert.equal(JSON.parse(odd.body).resource, `http://localhost:${port}/mcp`);
  console.log('ok other names refused with the fix, odd ones answered with the default');

  const base = `http://127.0.0.1:${port}`;
  const provider = new HeadlessProvider();
  let transport = new StreamableHTTPClientTransport(new URL(`${base}/mcp`), { authProvider: provider });
  let client = new Client({ name: 'quivra-e2e-loopback', version: '1.0.0' });
  await assert.rejects(client.connect(transport), UnauthorizedError);
  assert.equal(provider.authorizationUrl.origin, base);
  await transport.finishAuth(provider.code);
  transport = new StreamableHTTPClientTransport(new URL(`${base}/mcp`), { authProvider: provider });
  client = new Client({ name: 'quivra-e2e-loopback', version: '1.0.0' });
  await client.connect(transport);
  const sum = await client.callTool({ name: 'add', arguments: { a: 2, b: 3 } });
  assert.match(sum.content[0].text, /is 5/);
  await transport.close();
  console.log('ok the client signs in through 127.0.0.1 and calls a tool');

  // A configured host name is what every client is told.
  const named = await startServer(binary, { hostName: 'localhost', auth: { oauth: {} } });
  servers.push(named);
  const prm = JSON.parse((await get(named.port, '/.well-known/oauth-protected-resource', `127.0.0.1:${named.port}`)).body);
  assert.equal(prm.resource, `http://localhost:${named.port}/mcp`);
  console.log('ok a configured host name is kept');
} catch (e) {
  failed = true;
  console.error(e);
  for (const s of servers) console.error('--- server log ---\n' + s.log.slice(-3000));
} finally {
  for (const s of servers) {
    const code = await s.stop();
    if (code !== 0) {
      console.error(`server exited with ${code}`);
      failed = true;
    }
  }
}
process.exit(failed ? 1 : 0);
