// End-to-end code mode: the official MCP client against the built server, which imports the demo
// bookshop API (started here on a free loopback port) and serves a prompt and a file resource.
// Exit status: 0 passed, 1 failed, 77 skipped (client library not installed).
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { freePort, loadClientAndBinary, waitForPort } from './support.mjs';
import { fileURLToPath } from 'node:url';

const { Client, StreamableHTTPClientTransport, LoggingMessageNotificationSchema, binary } = await loadClientAndBinary();
const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');


const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'quivra-codemode-'));
const docs = path.join(dir, 'docs');
fs.mkdirSync(docs);
fs.writeFileSync(path.join(docs, 'guide.md'), '# Guide\nHello from the file backend.\n');

const apiPort = await freePort();
const port = await freePort();
// An API that answers with an image, behind a declared tool.
const png = Buffer.from('89504e470d0a1a0a0000000d49484452', 'hex');
const imagePort = await freePort();
const images = http.createServer((req, res) => {
  res.writeHead(200, { 'Content-Type': 'image/png', 'Content-Length': png.length });
  res.end(png);
}).listen(imagePort, '127.0.0.1');
const configPath = path.join(dir, 'config.json');
fs.writeFileSync(configPath, JSON.stringify({
  addr: '127.0.0.1',
  port,
  mcp: {
    prompts: [{
      name: 'book_report',
      arguments: [{ name: 'author', required: true }],
      resultTemplate: {
        description: 'A book report request',
        messages: [{ role: 'user', contentType: 'text', content: { text: 'Report on {{.author}}' } }],
      },
    }],
    tools: [{
      mcpInfo: { name: 'cover', description: 'The cover image', inputSchema: { type: 'object', properties: {} } },
      backend: { type: 'web/http', config: { method: 'GET', url: `http://127.0.0.1:${imagePort}/cover.png` } },
    }],
    resources: [{
      mcpInfo: { uri: 'file:///docs/{name}', name: 'docs', mimeType: 'text/markdown' },
      backend: { type: 'file', config: { path: path.join(docs, '{{.name}}') } },
    }],
  },
  governance: { timeoutSeconds: 2, concurrencyLimit: 2 },
  openApi: { apis: [{
    filePath: path.join(root, 'examples/demo-api/openapi.yaml'),
    serverName: `http://127.0.0.1:${apiPort}`,
    nameSpace: 'shop',
  }] },
}));

const api = spawn(process.execPath, [path.join(root, 'examples/demo-api/server.mjs'), String(apiPort)], { stdio: 'ignore' });
const server = spawn(binary, ['-config', configPath], { stdio: ['ignore', 'pipe', 'pipe'] });
let log = '';
server.stdout.on('data', (d) => { log += d; });
server.stderr.on('data', (d) => { log += d; });

let failed = false;
try {
  await waitForPort(apiPort, api);
  await waitForPort(port, server);
  const client = new Client({ name: 'quivra-codemode-e2e', version: '1.0.0' });
  await client.connect(new StreamableHTTPClientTransport(new URL(`http://127.0.0.1:${port}/mcp`)));
  const text = (r) => r.content[0].text;

  const tools = await client.listTools();
  assert.deepEqual(tools.tools.map((t) => t.name).sort(), ['cover', 'execute', 'search_docs']);
  assert.match(client.getInstructions(), /^# Runtime Environment & Execution Guidelines/);

  const first = await client.callTool({ name: 'search_docs', arguments: { query: 'list books' } });
  assert.match(text(first), /^# General instructions before using SDK!/);
  assert.match(text(first), /#### 1\. `shop\.listBooks\(payload\)` \[Relevance: matches your words\]/);
  assert.deepEqual(first.content[0]._meta, { mimeType: 'text/markdown' });
  const second = await client.callTool({ name: 'search_docs', arguments: { query: 'place an order' } });
  assert.match(text(second), /^### Search Results for: "place an order"/);
  console.log('ok search_docs');

  const aggregate = await client.callTool({ name: 'execute', arguments: { code: `
    interface Book { id: number; title: string; authorId: number; price: number }
    const books: { items: Book[] } = await shop.listBooks({ tag: 'classic' });
    const authors = await shop.listAuthors();
    console.log('books', books.items.length);
    const byAuthor = books.items.map((b: Book) => ({ title: b.title, author: authors.find((a) => a.id === b.authorId)?.name }));
    return { count: byAuthor.length, byAuthor };` } });
  assert.equal(aggregate.isError, undefined);
  assert.match(text(aggregate), /^\*\* execute SUCCESS: \*\*\n\n```json\n\{"byAuthor":\[\{"author":"Ursula K\. Le Guin","title":"The Left Hand of Darkness"\},\{"author":"Italo Calvino","title":"Invisible Cities"\}\],"count":2\}\n```/);
  assert.match(text(aggregate), /### Execution System Logs: ###[\s\S]*books 2/);
  console.log('ok execute aggregate');

  const invalid = await client.callTool({ name: 'execute', arguments: { code: 'return await shop.getBook({ bookId: "x" });' } });
  assert.equal(invalid.isError, true);
  assert.match(text(invalid), /Failed to execute `shop\.getBook\(\)`/);
  assert.match(text(invalid), /Property `bookId`/);

  const missing = await client.callTool({ name: 'execute', arguments: { code: 'return await shop.getBook({ bookId: 999 });' } });
  assert.equal(missing.isError, true);
  assert.match(text(missing), /SdkHttpError: shop\.getBook: GET \/\S*999 answered 404 Not Found: \{"error":"book not found"\}/);

  // A script tells the statuses apart by the error's members, not by its text.
  const caught = await client.callTool({ name: 'execute', arguments: { code: `
    try { await shop.getBook({ bookId: 999 }); } catch (e) {
      return { isError: e instanceof Error, status: e.status, statusText: e.statusText, body: e.body, code: e.code };
    }` } });
  assert.match(text(caught), /\{"body":\{"error":"book not found"\},"code":"HTTP_ERROR","isError":true,"status":404,"statusText":"Not Found"\}/);

  const syntax = await client.callTool({ name: 'execute', arguments: { code: 'const a = 1;\nconst b = 2;\nconst c = ;\nreturn c;' } });
  assert.equal(syntax.isError, true);
  assert.match(text(syntax), /:3:/);

  const started = Date.now();
  const timeout = await client.callTool({ name: 'execute', arguments: { code: 'while (true) {}' } });
  assert.equal(timeout.isError, true);
  assert.ok(Date.now() - started < 10000, 'the run ends at its time limit');
  console.log('ok execute failures');

  // A client that follows a run: progress per settled SDK call, console lines as log messages.
  const progress = [];
  const logs = [];
  client.setNotificationHandler(LoggingMessageNotificationSchema, (n) => { logs.push(n.params); });
  const followed = await client.callTool({ name: 'execute', arguments: { code: `
    const books = await Promise.all([101, 103, 105].map((id) => shop.getBook({ bookId: id })));
    console.log('fetched', books.length);
    return books.map((b) => b.id);` } }, undefined, { onprogress: (p) => progress.push(p) });
  assert.match(text(followed), /```json\n\[101,103,105\]\n```/);
  assert.deepEqual(progress.map((p) => p.progress), [1, 2, 3]);
  assert.match(progress[0].message, /^shop\.getBook completed$/);
  assert.deepEqual(logs.filter((l) => l.logger === 'execute'), [{ level: 'info', logger: 'execute', data: 'fetched 3' }]);
  console.log('ok execute progress');

  const cover = await client.callTool({ name: 'cover', arguments: {} });
  assert.deepEqual(cover.content, [{ type: 'image', data: png.toString('base64'), mimeType: 'image/png' }]);
  console.log('ok image content');

  const prompt = await client.getPrompt({ name: 'book_report', arguments: { author: 'Calvino' } });
  assert.equal(prompt.messages[0].content.text, 'Report on Calvino');
  const templates = await client.listResourceTemplates();
  assert.equal(templates.resourceTemplates[0].uriTemplate, 'file:///docs/{name}');
  const guide = await client.readResource({ uri: 'file:///docs/guide.md' });
  assert.equal(guide.contents[0].text, '# Guide\nHello from the file backend.\n');
  await assert.rejects(client.readResource({ uri: 'file:///docs/..%2F..%2Fetc%2Fpasswd' }));
  console.log('ok prompts and resources');

  await client.close();
} catch (e) {
  failed = true;
  console.error(e);
  console.error(log.split('\n').slice(-40).join('\n'));
} finally {
  server.kill('SIGTERM');
  api.kill('SIGTERM');
  images.close();
}
process.exit(failed ? 1 : 0);
