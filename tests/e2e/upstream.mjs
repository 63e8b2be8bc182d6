// End-to-end upstream MCP servers: the built server imports the tools of the reference server
// (started here on a loopback port with a scrubbed environment) and of a small fixture server,
// and the official MCP client reaches them through search_docs, execute and declared tools.
// Exit status: 0 passed, 1 failed, 77 skipped (client library or reference server not installed).
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { freePort, loadClientAndBinary, waitForPort } from './support.mjs';
import { FIXTURE_TOKEN, startFixture } from './fixture_upstream.mjs';

const { Client, StreamableHTTPClientTransport, binary } = await loadClientAndBinary();
const here = path.dirname(fileURLToPath(import.meta.url));
const everythingMain = path.join(here, 'node_modules/@modelcontextprotocol/server-everything/dist/index.js');
if (!fs.existsSync(everythingMain)) {
  console.log('SKIP: the reference MCP server is not installed; run npm ci in tests/e2e');
  process.exit(77);
}

const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'quivra-upstream-'));
const evPort = await freePort();
const port = await freePort();
// The reference server has a tool that prints its environment: it gets only what it needs.
const everything = spawn(process.execPath, ['--import', path.join(here, 'loopback_listen.mjs'), everythingMain, 'streamableHttp'], {
  env: { PATH: process.env.PATH ?? '/usr/bin:/bin', HOME: dir, PORT: String(evPort) },
  stdio: 'ignore',
});
const fixture = await startFixture();

const object = (properties = {}) => ({ type: 'object', properties });
const configPath = path.join(dir, 'config.json');
fs.writeFileSync(configPath, JSON.stringify({
  addr: '127.0.0.1',
  port,
  governance: { timeoutSeconds: 4 },
  mcp: { tools: [
    { mcpInfo: { name: 'greet', description: 'Greets', inputSchema: object({ name: { type: 'string' } }) },
      backend: { type: 'mcp', config: { endPoint: fixture.url, authToken: FIXTURE_TOKEN } } },
    // Same upstream, another token: it must never borrow the first configuration's.
    { mcpInfo: { name: 'whoami', description: 'Who am I', inputSchema: object() },
      backend: { type: 'mcp', config: { endPoint: fixture.url, authToken: 'wrong-token' } } },
  ] },
  mcpApi: { servers: [
    { url: `http://127.0.0.1:${evPort}/mcp`, nameSpace: 'ev', description: 'The reference server',
      introspection: { 'get-sum': { a: 1, b: 2 } } },
    { url: fixture.url, nameSpace: 'fx', description: 'The fixture', authToken: FIXTURE_TOKEN,
      insights: { greet: ['Prefer first names'] }, introspection: { fail: {} } },
  ] },
}));

let server;
let log = '';
let failed = false;
const text = (r) => r.content[0].text;
const execute = (client, code) => client.callTool({ name: 'execute', arguments: { code } });
const jsonOf = (r) => JSON.parse(/```json\n([\s\S]*?)\n```/.exec(text(r))[1]);
async function until(what, check) {
  for (let i = 0; i < 100; i++) {
    if (check()) return;
    await new Promise((r) => setTimeout(r, 50));
  }
  assert.fail(`timed out waiting for ${what}`);
}
// The log is written in batches, after the answer that caused a line may have arrived.
const logged = (re) => until(`the log line ${re}`, () => re.test(log));

try {
  await waitForPort(evPort, everything);
  server = spawn(binary, ['-config', configPath], { stdio: ['ignore', 'pipe', 'pipe'] });
  server.stdout.on('data', (d) => { log += d; });
  server.stderr.on('data', (d) => { log += d; });
  await waitForPort(port, server);
  await logged(/Could not introspect output schema for a tool/);
  await logged(/skipped_destructive=1 destructive_option=allowDestructive/);

  const connect = async () => {
    const c = new Client({ name: 'quivra-upstream-e2e', version: '1.0.0' });
    const transport = new StreamableHTTPClientTransport(new URL(`http://127.0.0.1:${port}/mcp`));
    await c.connect(transport);
    return { c, transport };
  };
  const { c: client, transport } = await connect();

  // search_docs finds imported tools of both servers, second page and introspected result included.
  const weather = await client.callTool({ name: 'search_docs', arguments: { query: 'structured content weather' } });
  assert.match(text(weather), /ev\.get_structured_content/);
  const sum = await client.callTool({ name: 'search_docs', arguments: { query: 'get sum of two numbers' } });
  assert.match(text(sum), /ev\.get_sum/);
  assert.match(text(sum), /text\?: string/, 'the result type inferred from a real call');
  const caller = await client.callTool({ name: 'search_docs', arguments: { query: 'upstream session of the caller' } });
  assert.match(text(caller), /fx\.whoami/);
  console.log('ok import and search_docs');

  // Several reference tools in one script, with and without structured output.
  const several = await execute(client, `
    const echoed = await ev.echo({ message: 'hi there' });
    const summed = await ev.get_sum({ a: 2, b: 3 });
    const weather = await ev.get_structured_content({ location: 'Chicago' });
    return { echo: echoed[0].text, sum: summed[0].text, humidity: weather.humidity };`);
  assert.ok(!several.isError, text(several));
  const s = jsonOf(several);
  assert.match(s.echo, /hi there/);
  assert.match(s.sum, /5/);
  assert.equal(s.humidity, 82);
  console.log('ok execute against the reference server');

  // The "_meta" wrap variants and the error result of the fixture.
  const wraps = await execute(client, `
    const out = {};
    for (const v of ['plain', 'json', 'text', 'number', 'unwrapped', 'odd']) out[v] = await fx.wrapped({ variant: v });
    return out;`);
  assert.deepEqual(jsonOf(wraps), { plain: { a: 1 }, json: [1, 2], text: 'not json', number: null, unwrapped: { b: 2 }, odd: null });
  await logged(/mcpback process response returned error/);
  const failing = await execute(client, 'return await fx.fail();');
  assert.equal(failing.isError, true);
  assert.match(text(failing), /RuntimeError: boom/);
  const failure = await execute(client, 'try { await fx.fail(); } catch (e) { return { code: e.code, body: e.body }; }');
  assert.deepEqual(jsonOf(failure), { code: 'TOOL_ERROR', body: [{ type: 'text', text: 'boom' }] });
  const wipe = await execute(client, 'return typeof fx.wipe;');
  assert.match(text(wipe), /"undefined"|undefined/);
  console.log('ok fixture results');

  // Declared tools of type "mcp" called directly carry the caller's session; tokens are not shared.
  const greeted = await client.callTool({ name: 'greet', arguments: { name: 'Ada' } });
  assert.equal(text(greeted), 'Hello, Ada');
  const unauthorized = fixture.state.unauthorized;
  const wrong = await client.callTool({ name: 'whoami', arguments: {} });
  assert.equal(wrong.isError, true);
  assert.match(text(wrong), /401/);
  assert.ok(fixture.state.unauthorized > unauthorized, 'the other token was sent');
  console.log('ok declared tools');

  // One upstream session per client session, kept across scripts.
  const first = text(await execute(client, 'return await fx.whoami();'));
  const again = text(await execute(client, 'return await fx.whoami();'));
  assert.equal(first, again);
  const { c: other, transport: otherTransport } = await connect();
  const theirs = text(await execute(other, 'return await fx.whoami();'));
  assert.notEqual(theirs, first);

  // An upstream restart forgets the session: a new one is opened and the call goes through.
  await fixture.restart();
  const afterRestart = await execute(client, 'return (await fx.whoami())[0].text;');
  assert.ok(!afterRestart.isError, text(afterRestart));
  const upstreamSession = /```text\n(.*)\n```/.exec(text(afterRestart))?.[1] ?? jsonOf(afterRestart);
  assert.ok(!first.includes(upstreamSession));
  await logged(/Upstream MCP session is gone, opening a new one/);
  console.log('ok upstream sessions and restart');

  // A call that never answers ends with the script's time limit.
  const started = Date.now();
  const stalled = await execute(client, 'return await fx.stall();');
  assert.equal(stalled.isError, true);
  assert.ok(Date.now() - started < 15000, 'the stalled call ends at the time limit');
  console.log('ok stalled upstream');

  // The end of the client session ends its upstream session.
  await transport.terminateSession();
  await until('the upstream DELETE', () => fixture.state.deletes.some((d) => upstreamSession.includes(d)));
  await otherTransport.terminateSession();
  await client.close();
  await other.close();
  console.log('ok session end');
} catch (e) {
  failed = true;
  console.error(e);
  console.error(log.split('\n').slice(-60).join('\n'));
} finally {
  server?.kill('SIGTERM');
  everything.kill('SIGTERM');
  await fixture.stop().catch(() => {});
}
process.exit(failed ? 1 : 0);
