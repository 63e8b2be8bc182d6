// The reference for the load comparison: an MCP server built with the official TypeScript SDK's
// Streamable HTTP server transport, stateful (one transport per session, SSE answers, events kept
// in the SDK's in-memory event store for resumption), serving the same demonstration tool "add".
//
//   node bench/server/sdk_server.mjs --port 18802 [--tools tools.json]
//
// --tools names a JSON file holding the "tools" array our server lists, so that tools/list
// serialises the same list; without it only "add" is listed. Plain node:http, no framework.
import http from 'node:http';
import { randomUUID } from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const sdkRoot = path.join(here, '../../tests/e2e/node_modules/@modelcontextprotocol/sdk/dist/esm');
const { Server } = await import(path.join(sdkRoot, 'server/index.js'));
const { StreamableHTTPServerTransport } = await import(path.join(sdkRoot, 'server/streamableHttp.js'));
const { InMemoryEventStore } = await import(path.join(sdkRoot, 'examples/shared/inMemoryEventStore.js'));
const { ListToolsRequestSchema, CallToolRequestSchema, isInitializeRequest } = await import(path.join(sdkRoot, 'types.js'));

function option(name, fallback) {
  const i = process.argv.indexOf(name);
  return i >= 0 && i + 1 < process.argv.length ? process.argv[i + 1] : fallback;
}

const port = Number(option('--port', '18802'));
const addTool = {
  name: 'add',
  description: 'Adds two numbers',
  inputSchema: { type: 'object', properties: { a: { type: 'number' }, b: { type: 'number' } } },
};
const toolsFile = option('--tools', '');
const tools = toolsFile ? JSON.parse(fs.readFileSync(toolsFile, 'utf8')) : [addTool];

// "%f": six decimals, as the demonstration tool prints its numbers.
const six = (x) => x.toFixed(6);

function newServer() {
  const server = new Server({ name: 'sdk-reference', version: '1.0.0' }, { capabilities: { tools: { listChanged: true }, logging: {} } });
  server.setRequestHandler(ListToolsRequestSchema, async () => ({ tools }));
  server.setRequestHandler(CallToolRequestSchema, async (req, extra) => {
    if (req.params.name !== 'add') return { content: [{ type: 'text', text: `unknown tool ${req.params.name}` }], isError: true };
    // Same steps as ours: a log notification on the request's stream, then the sum.
    await extra.sendNotification({ method: 'notifications/message', params: { level: 'info', data: 'Adding two numbers' } });
    const { a, b } = req.params.arguments ?? {};
    if (typeof a !== 'number' || typeof b !== 'number') throw new Error('invalid number arguments');
    return { content: [{ type: 'text', text: `The sum of ${six(a)} and ${six(b)} is ${six(a + b)}.` }] };
  });
  return server;
}

const transports = new Map();

function readBody(req) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => resolve(Buffer.concat(chunks).toString('utf8')));
    req.on('error', reject);
  });
}

function jsonError(res, status, message) {
  res.writeHead(status, { 'Content-Type': 'application/json' });
  res.end(JSON.stringify({ jsonrpc: '2.0', error: { code: -32000, message }, id: null }));
}

const httpServer = http.createServer(async (req, res) => {
  try {
    const sessionId = req.headers['mcp-session-id'];
    if (req.method === 'POST') {
      const text = await readBody(req);
      let body;
      try {
        body = JSON.parse(text);
      } catch {
        return jsonError(res, 400, 'Parse error');
      }
      if (sessionId && transports.has(sessionId)) return await transports.get(sessionId).handleRequest(req, res, body);
      if (!sessionId && isInitializeRequest(body)) {
        const transport = new StreamableHTTPServerTransport({
          sessionIdGenerator: () => randomUUID(),
          eventStore: new InMemoryEventStore(),
          onsessioninitialized: (sid) => transports.set(sid, transport),
        });
        transport.onclose = () => {
          if (transport.sessionId) transports.delete(transport.sessionId);
        };
        await newServer().connect(transport);
        return await transport.handleRequest(req, res, body);
      }
      return jsonError(res, 400, 'Bad Request: No valid session ID provided');
    }
    if (req.method === 'GET' || req.method === 'DELETE') {
      if (!sessionId || !transports.has(sessionId)) return jsonError(res, 400, 'Invalid or missing session ID');
      return await transports.get(sessionId).handleRequest(req, res);
    }
    res.writeHead(405, { Allow: 'POST, GET, DELETE' }).end();
  } catch (e) {
    if (!res.headersSent) jsonError(res, 500, String(e));
  }
});
httpServer.keepAliveTimeout = 0;
httpServer.listen(port, '127.0.0.1', () => console.log(`SDK reference server on http://127.0.0.1:${port}/mcp`));
