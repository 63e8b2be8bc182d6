// End-to-end tracing: a client's traceparent (in params._meta) is continued through execute into
// an SDK call to a loopback API, and the spans of the request reach an OTLP collector as one tree.
// Exit status: 0 passed, 1 failed, 77 skipped (client library not installed).
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { freePort, loadClientAndBinary, startServer } from './support.mjs';

const { Client, StreamableHTTPClientTransport, binary } = await loadClientAndBinary();

const traceId = '4bf92f3577b34da6a3ce929d0e0e4736';
const clientSpan = '00f067aa0ba902b7';

const waitFor = async (what, pred, ms = 15000) => {
  const until = Date.now() + ms;
  while (Date.now() < until) {
    if (await pred()) return;
    await new Promise((r) => setTimeout(r, 20));
  }
  throw new Error(`timed out waiting for ${what}`);
};

// The API: remembers the trace headers of each call.
const apiSeen = [];
const apiPort = await freePort();
const api = http.createServer((req, res) => {
  apiSeen.push({ traceparent: req.headers.traceparent, tracestate: req.headers.tracestate });
  res.writeHead(200, { 'Content-Type': 'application/json' });
  res.end(JSON.stringify({ items: [{ id: 1, name: 'one' }] }));
}).listen(apiPort, '127.0.0.1');

// The collector: keeps every span it is sent, and the raw bodies.
const spans = [];
const bodies = [];
const otlpPort = await freePort();
const collector = http.createServer((req, res) => {
  let body = '';
  req.on('data', (d) => { body += d; });
  req.on('end', () => {
    if (req.method === 'POST' && req.url === '/v1/traces') {
      bodies.push(body);
      for (const rs of JSON.parse(body).resourceSpans) {
        for (const ss of rs.scopeSpans) spans.push(...ss.spans.map((s) => ({ ...s, resource: rs.resource })));
      }
    }
    res.writeHead(200, { 'Content-Type': 'application/json' });
    res.end('{}');
  });
}).listen(otlpPort, '127.0.0.1');

const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'quivra-tracing-'));
const doc = path.join(dir, 'items.json');
fs.writeFileSync(doc, JSON.stringify({
  openapi: '3.0.3',
  info: { title: 'Items', version: '1' },
  paths: {
    '/items': {
      get: {
        operationId: 'listItems',
        responses: { 200: { description: 'ok', content: { 'application/json': { schema: { type: 'object' } } } } },
      },
    },
  },
}));

let server;
let failed = false;
try {
  server = await startServer(binary, {
    logJson: true,
    openApi: { apis: [{ filePath: doc, serverName: `http://127.0.0.1:${apiPort}`, nameSpace: 'inv' }] },
    tracing: { otlpEndpoint: `http://127.0.0.1:${otlpPort}`, serviceName: 'quivra-e2e' },
  });
  const client = new Client({ name: 'quivra-tracing-e2e', version: '1.0.0' });
  await client.connect(new StreamableHTTPClientTransport(new URL(server.url)));

  const secret = 'argument-that-must-not-be-exported';
  const out = await client.callTool({
    name: 'execute',
    arguments: { code: `const r = await inv.listItems({}); return { n: r.items.length, s: '${secret}' };` },
    _meta: { traceparent: `00-${traceId}-${clientSpan}-01`, tracestate: 'vendor=1' },
  });
  assert.match(out.content[0].text, /execute SUCCESS/, out.content[0].text);

  // The API saw the client's trace with a parent of ours.
  assert.equal(apiSeen.length, 1);
  const [, seenTrace, seenParent, flags] = apiSeen[0].traceparent.split('-');
  assert.equal(seenTrace, traceId);
  assert.notEqual(seenParent, clientSpan);
  assert.equal(flags, '01');
  assert.equal(apiSeen[0].tracestate, 'vendor=1');
  console.log('ok traceparent reaches the API');

  // The span tree, sent within the batching interval.
  const named = (name, kind) => spans.find((s) => s.name === name && s.kind === kind);
  await waitFor('the spans of the call', () => named('tools/call', 2) && named('GET', 3));
  const request = named('tools/call', 2);
  const tool = named('tools/call', 1);
  const execute = named('execute', 1);
  const sdk = named('sdk call', 1);
  const get = named('GET', 3);
  for (const s of [request, tool, execute, sdk, get]) {
    assert.ok(s, JSON.stringify(spans, null, 1));
    assert.equal(s.traceId, traceId);
    assert.ok(BigInt(s.endTimeUnixNano) >= BigInt(s.startTimeUnixNano));
  }
  assert.equal(request.parentSpanId, clientSpan);
  assert.equal(tool.parentSpanId, request.spanId);
  assert.equal(execute.parentSpanId, tool.spanId);
  assert.equal(sdk.parentSpanId, execute.spanId);
  assert.equal(get.parentSpanId, sdk.spanId);
  assert.equal(seenParent, get.spanId);
  const attr = (s, key) => s.attributes.find((a) => a.key === key)?.value;
  assert.deepEqual(attr(tool, 'mcp.tool.name'), { stringValue: 'execute' });
  assert.deepEqual(attr(sdk, 'sdk.function'), { stringValue: 'inv.listItems' });
  assert.deepEqual(attr(sdk, 'sdk.namespace'), { stringValue: 'inv' });
  assert.deepEqual(attr(get, 'http.response.status_code'), { intValue: '200' });
  assert.deepEqual(attr(request, 'rpc.method'), { stringValue: 'tools/call' });
  assert.deepEqual(request.resource.attributes[0], { key: 'service.name', value: { stringValue: 'quivra-e2e' } });
  assert.ok(!bodies.some((b) => b.includes(secret)), 'arguments and results never leave in spans');
  console.log('ok span tree');

  // A request without a trace starts its own.
  await client.listTools();
  await waitFor('a new trace', () => spans.some((s) => s.name === 'tools/list' && s.traceId !== traceId));
  console.log('ok new trace');

  // Lines logged while serving the request carry its trace id.
  await waitFor('traced log lines', () => server.log.split('\n').some(
    (l) => l.includes(`"trace_id":"${traceId}"`) && l.includes('http-backend received tool call')));
  console.log('ok log lines carry the trace id');
  await client.close();
} catch (e) {
  failed = true;
  console.error(e);
  if (server) console.error(server.log.slice(-4000));
} finally {
  if (server) await server.stop();
  api.close();
  collector.close();
  fs.rmSync(dir, { recursive: true, force: true });
}
process.exit(failed ? 1 : 0);
