// A first session with the official MCP client: search the catalogue, then run a script.
// Start the demo first (`make run`), then: node examples/first-session.mjs [http://127.0.0.1:8080/mcp]
import { createRequire } from 'node:module';
import { pathToFileURL } from 'node:url';

// The client library is installed for the end-to-end tests by scripts/setup.sh.
const require = createRequire(new URL('../tests/e2e/package.json', import.meta.url));
const load = (p) => import(pathToFileURL(require.resolve(p)).href);
const { Client } = await load('@modelcontextprotocol/sdk/client/index.js');
const { StreamableHTTPClientTransport } = await load('@modelcontextprotocol/sdk/client/streamableHttp.js');

const url = new URL(process.argv[2] || 'http://127.0.0.1:8080/mcp');
const client = new Client({ name: 'first-session', version: '1.0.0' });
await client.connect(new StreamableHTTPClientTransport(url));

console.log('tools:', (await client.listTools()).tools.map((t) => t.name).join(', '));

const docs = await client.callTool({ name: 'search_docs', arguments: { query: 'list books in stock' } });
console.log(docs.content[0].text.slice(0, 1500), '\n...\n');

const run = await client.callTool({ name: 'execute', arguments: { code: `
  const books = await shop.listBooks({ inStock: true });
  const authors = await shop.listAuthors();
  console.log('books in stock:', books.total);
  return books.items.map((b) => ({ title: b.title, author: authors.find((a) => a.id === b.authorId)?.name, price: b.price }));
` } });
console.log(run.content[0].text);

const guide = await client.readResource({ uri: 'file:///getting-started.md' });
console.log(guide.contents[0].text);
await client.close();
