// A small upstream MCP server for the end-to-end tests, built with the official SDK server, for what
// the reference server does not show: tools listed in two pages, a destructive tool, structured
// content with the "_meta" wrap variants, an error result, a call that never answers, a restart
// that forgets every session, a bearer token it requires, and a record of the DELETEs it receives.
import http from 'node:http';
import { randomUUID } from 'node:crypto';
import { Server } from '@modelcontextprotocol/sdk/server/index.js';
import { StreamableHTTPServerTransport } from '@modelcontextprotocol/sdk/server/streamableHttp.js';
import { CallToolRequestSchema, ListToolsRequestSchema } from '@modelcontextprotocol/sdk/types.js';

export const FIXTURE_TOKEN = 'fixture-token';

const object = (properties = {}) => ({ type: 'object', properties });
const PAGES = [
  [
    { name: 'greet', title: 'Greet someone', description: 'Says hello to a person by name', inputSchema: object({ name: { type: 'string' } }) },
    { name: 'wipe', description: 'Deletes everything', inputSchema: object(), annotations: { destructiveHint: true } },
    { name: 'wrapped', description: 'Structured content in wrapped variants', inputSchema: object({ variant: { type: 'string' } }) },
  ],
  [
    { name: 'fail', description: 'Always fails', inputSchema: object() },
    { name: 'stall', description: 'Never answers', inputSchema: object() },
    { name: 'whoami', description: 'The upstream session of the caller', inputSchema: object() },
  ],
];

const WRAPS = {
  plain: { structuredContent: { a: 1 } },
  json: { structuredContent: { result: '[1,2]' }, _meta: { fastmcp: { wrap_result: true } } },
  text: { structuredContent: { result: 'not json' }, _meta: { fastmcp: { wrap_result: true } } },
  number: { structuredContent: { result: 5 }, _meta: { fastmcp: { wrap_result: true } } },
  unwrapped: { structuredContent: { result: { b: 2 } }, _meta: { fastmcp: {} } },
  odd: { structuredContent: { result: 1 }, _meta: { fastmcp: 'yes' } },
};

function newMcpServer() {
  const server = new Server({ name: 'fixture', version: '1.0.0' }, { capabilities: { tools: {} } });
  server.setRequestHandler(ListToolsRequestSchema, async (req) => {
    const page = req.params?.cursor === 'page-2' ? 1 : 0;
    return page === 0 ? { tools: PAGES[0], nextCursor: 'page-2' } : { tools: PAGES[1] };
  });
  server.setRequestHandler(CallToolRequestSchema, async (req, extra) => {
    const args = req.params.arguments ?? {};
    switch (req.params.name) {
      case 'greet': return { content: [{ type: 'text', text: `Hello, ${args.name}` }] };
      case 'wipe': return { content: [{ type: 'text', text: 'wiped' }] };
      case 'wrapped': {
        const w = WRAPS[args.variant];
        return { content: [{ type: 'text', text: JSON.stringify(w.structuredContent) }], ...w };
      }
      case 'fail': return { isError: true, content: [{ type: 'text', text: 'boom' }] };
      case 'stall': return new Promise(() => {});
      case 'whoami': return { content: [{ type: 'text', text: extra.sessionId }] };
      default: throw new Error(`unknown tool ${req.params.name}`);
    }
  });
  return server;
}

// Starts the fixture on `port` (0: any free port) of the loopback address. `makeServer` builds the
// MCP server of each session (the fixture's own by default); `token` is the bearer token it
// requires (null: none).
export async function startFixture(port = 0, { makeServer = newMcpServer, token = FIXTURE_TOKEN } = {}) {
  const state = { deletes: [], sessions: new Map(), unauthorized: 0, generation: 0 };
  let httpServer;
  const sockets = new Set();

  async function handle(req, res) {
    if (token !== null && req.headers.authorization !== `Bearer ${token}`) {
      state.unauthorized++;
      res.writeHead(401, { 'content-type': 'application/json' }).end('{"error":"unauthorized"}');
      return;
    }
    const sid = req.headers['mcp-session-id'];
    if (req.method === 'DELETE' && sid) state.deletes.push(sid);
    let transport = sid ? state.sessions.get(sid) : undefined;
    if (sid && !transport) {
      res.writeHead(404, { 'content-type': 'application/json' })
        .end('{"jsonrpc":"2.0","error":{"code":-32001,"message":"Session not found"},"id":null}');
      return;
    }
    if (!transport) {
      transport = new StreamableHTTPServerTransport({
        sessionIdGenerator: () => randomUUID(),
        onsessioninitialized: (id) => state.sessions.set(id, transport),
      });
      transport.onclose = () => { if (transport.sessionId) state.sessions.delete(transport.sessionId); };
      await makeServer().connect(transport);
    }
    await transport.handleRequest(req, res);
  }

  async function listen(p) {
    httpServer = http.createServer((req, res) => {
      handle(req, res).catch((e) => { if (!res.headersSent) res.writeHead(500).end(String(e)); });
    });
    httpServer.on('connection', (s) => { sockets.add(s); s.on('close', () => sockets.delete(s)); });
    await new Promise((resolve) => httpServer.listen(p, '127.0.0.1', resolve));
    return httpServer.address().port;
  }

  async function stop() {
    for (const t of state.sessions.values()) await t.close().catch(() => {});
    state.sessions.clear();
    for (const s of sockets) s.destroy();
    await new Promise((resolve) => httpServer.close(resolve));
  }

  const bound = await listen(port);
  return {
    port: bound,
    url: `http://127.0.0.1:${bound}/mcp`,
    state,
    stop,
    // A restart forgets every session: later requests for them are answered 404.
    async restart() { await stop(); state.generation++; await listen(bound); },
  };
}
