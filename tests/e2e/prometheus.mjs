// Metrics read back through a real Prometheus server: it scrapes the gateway's admin listener
// every second while the official MCP client lists tools, searches the docs and runs scripts, and
// the gateway's series are then queried through Prometheus's HTTP API.
// Exit status: 0 passed, 1 failed, 77 skipped (no prometheus binary, client library or binary missing).
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { freePort, loadClientAndBinary, startServer, waitForPort } from './support.mjs';

const prometheusBinary = '/usr/bin/prometheus';
if (!fs.existsSync(prometheusBinary)) {
  console.log(`SKIP: ${prometheusBinary} is not installed`);
  process.exit(77);
}
const { Client, StreamableHTTPClientTransport, binary } = await loadClientAndBinary();
const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');

async function until(what, probe, ms = 30000) {
  const deadline = Date.now() + ms;
  let last;
  while (Date.now() < deadline) {
    last = await probe();
    if (last) return last;
    await new Promise((r) => setTimeout(r, 200));
  }
  throw new Error(`timed out waiting for ${what}; last: ${JSON.stringify(last)}`);
}

const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'quivra-prometheus-'));
const apiPort = await freePort();
const adminPort = await freePort();
const promPort = await freePort();
const api = spawn(process.execPath, [path.join(root, 'examples/demo-api/server.mjs'), String(apiPort)], { stdio: 'ignore' });
let server;
let prom;
let promLog = '';
let failed = false;
try {
  await waitForPort(apiPort, api);
  server = await startServer(binary, {
    admin: { addr: '127.0.0.1', port: adminPort },
    governance: { timeoutSeconds: 1 },
    openApi: { apis: [{
      filePath: path.join(root, 'examples/demo-api/openapi.yaml'),
      serverName: `http://127.0.0.1:${apiPort}`,
      nameSpace: 'shop',
    }] },
  });

  fs.writeFileSync(path.join(dir, 'prometheus.yml'), [
    'global:',
    '  scrape_interval: 1s',
    '  evaluation_interval: 1s',
    'scrape_configs:',
    '  - job_name: quivra',
    '    scrape_interval: 1s',
    '    static_configs:',
    `      - targets: ['127.0.0.1:${adminPort}']`,
    '',
  ].join('\n'));
  prom = spawn(prometheusBinary, [
    `--config.file=${path.join(dir, 'prometheus.yml')}`,
    `--storage.tsdb.path=${path.join(dir, 'data')}`,
    `--web.listen-address=127.0.0.1:${promPort}`,
    '--log.level=warn',
  ], { stdio: ['ignore', 'pipe', 'pipe'], cwd: dir });
  prom.stdout.on('data', (d) => { promLog += d; });
  prom.stderr.on('data', (d) => { promLog += d; });
  const promExited = new Promise((resolve) => prom.on('exit', resolve));
  prom.exitedPromise = promExited;
  await waitForPort(promPort, prom);

  // The instant value of `expr` as numbers, one per series ([] when none).
  const query = async (expr) => {
    const res = await fetch(`http://127.0.0.1:${promPort}/api/v1/query?query=${encodeURIComponent(expr)}`);
    const body = await res.json();
    assert.equal(body.status, 'success', JSON.stringify(body));
    return body.data.result.map((r) => ({ labels: r.metric, value: Number(r.value[1]) }));
  };
  const atLeast = (expr, n) => until(expr, async () => {
    const r = await query(expr);
    return r.length > 0 && r.every((s) => s.value >= n) ? r : null;
  });

  await atLeast('up{job="quivra"}', 1);
  console.log('ok prometheus scrapes the admin listener');

  const client = new Client({ name: 'quivra-prometheus-e2e', version: '1.0.0' });
  await client.connect(new StreamableHTTPClientTransport(new URL(server.url)));
  const tools = await client.listTools();
  assert.ok(tools.tools.some((t) => t.name === 'execute'));
  const docs = await client.callTool({ name: 'search_docs', arguments: { query: 'list books' } });
  assert.notEqual(docs.isError, true);
  const run = await client.callTool({ name: 'execute', arguments: { code:
    'const books = await shop.listBooks({ tag: "classic" }); return books.items.length;' } });
  assert.notEqual(run.isError, true, run.content[0].text);
  // A busy loop spends the run's budget before its time.
  const spin = await client.callTool({ name: 'execute', arguments: { code: 'while (true) {}' } });
  assert.equal(spin.isError, true);
  // Names a client makes up never become label values.
  await assert.rejects(client.callTool({ name: 'made_up_tool_name', arguments: {} }));
  const raw = await fetch(server.url, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json', Accept: 'application/json, text/event-stream',
      'Mcp-Session-Id': client.transport?.sessionId ?? 'none' },
    body: JSON.stringify({ jsonrpc: '2.0', id: 7, method: 'made/up/method' }),
  });
  await raw.text();
  console.log('ok calls made');

  await atLeast('quivra_requests_total{method="tools/list",status="200"}', 1);
  await atLeast('quivra_request_duration_seconds_count{method="tools/call"}', 3);
  await atLeast('quivra_tool_calls_total{tool="search_docs",outcome="ok"}', 1);
  await atLeast('quivra_tool_calls_total{tool="execute",outcome="ok"}', 1);
  await atLeast('quivra_tool_calls_total{tool="execute",outcome="error"}', 1);
  await atLeast('quivra_execute_runs_total{outcome="ok"}', 1);
  await atLeast('quivra_execute_runs_total{outcome="budget"}', 1);
  await atLeast('quivra_execute_queue_wait_seconds_count', 2);
  await atLeast('quivra_sdk_calls_total{namespace="shop",outcome="ok"}', 1);
  await atLeast('quivra_sdk_call_duration_seconds_count{namespace="shop"}', 1);
  await atLeast('quivra_requests_total{method="other"}', 1);
  await atLeast('quivra_sessions_open', 1);
  await atLeast('process_resident_memory_bytes', 1);
  await atLeast('process_open_fds', 1);
  assert.deepEqual(await query('quivra_sandbox_instances_busy'), [{ labels: { __name__: 'quivra_sandbox_instances_busy', instance: `127.0.0.1:${adminPort}`, job: 'quivra' }, value: 0 }]);
  for (const made of ['made_up_tool_name', 'made/up/method']) {
    const series = await query(`{__name__=~"quivra_.+", tool="${made}"} or {__name__=~"quivra_.+", method="${made}"}`);
    assert.deepEqual(series, [], `no series is labelled ${made}`);
  }
  console.log('ok series read back through prometheus');
  await client.close();
} catch (e) {
  failed = true;
  console.error(e);
  if (server) console.error(server.log);
  console.error(promLog);
} finally {
  if (prom && prom.exitCode === null) {
    prom.kill('SIGTERM');
    await prom.exitedPromise;
  }
  if (server) await server.stop();
  api.kill();
  fs.rmSync(dir, { recursive: true, force: true });
}
process.exit(failed ? 1 : 0);
