// A small bookshop API for the demo configuration: books, authors and orders kept in memory.
// Usage: node server.mjs [port]   (listens on 127.0.0.1)
import http from 'node:http';

const port = Number(process.argv[2] || process.env.DEMO_API_PORT || 8089);

const authors = [
  { id: 1, name: 'Ursula K. Le Guin', country: 'US', born: 1929 },
  { id: 2, name: 'Italo Calvino', country: 'IT', born: 1923 },
  { id: 3, name: 'Wisława Szymborska', country: 'PL', born: 1923 },
];
const books = [
  { id: 101, title: 'The Left Hand of Darkness', authorId: 1, year: 1969, price: 12.5, tags: ['scifi', 'classic'], stock: 4 },
  { id: 102, title: 'The Dispossessed', authorId: 1, year: 1974, price: 13.0, tags: ['scifi'], stock: 0 },
  { id: 103, title: 'Invisible Cities', authorId: 2, year: 1972, price: 10.0, tags: ['fiction', 'classic'], stock: 7 },
  { id: 104, title: 'If on a winter\'s night a traveler', authorId: 2, year: 1979, price: 11.25, tags: ['fiction'], stock: 2 },
  { id: 105, title: 'View with a Grain of Sand', authorId: 3, year: 1995, price: 9.5, tags: ['poetry'], stock: 5 },
];
const orders = [];

function send(res, status, body) {
  const text = JSON.stringify(body);
  res.writeHead(status, { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(text) });
  res.end(text);
}

function readBody(req) {
  return new Promise((resolve, reject) => {
    let data = '';
    req.on('data', (c) => { data += c; if (data.length > 1e6) req.destroy(); });
    req.on('end', () => resolve(data));
    req.on('error', reject);
  });
}

const server = http.createServer(async (req, res) => {
  const url = new URL(req.url, `http://${req.headers.host || 'localhost'}`);
  const parts = url.pathname.split('/').filter(Boolean);
  try {
    if (req.method === 'GET' && url.pathname === '/books') {
      let list = books;
      const tag = url.searchParams.get('tag');
      const authorId = url.searchParams.get('authorId');
      const inStock = url.searchParams.get('inStock');
      if (tag) list = list.filter((b) => b.tags.includes(tag));
      if (authorId) list = list.filter((b) => b.authorId === Number(authorId));
      if (inStock === 'true') list = list.filter((b) => b.stock > 0);
      const limit = Number(url.searchParams.get('limit') || 50);
      return send(res, 200, { items: list.slice(0, limit), total: list.length });
    }
    if (req.method === 'GET' && parts[0] === 'books' && parts.length === 2) {
      const book = books.find((b) => b.id === Number(parts[1]));
      return book ? send(res, 200, book) : send(res, 404, { error: 'book not found' });
    }
    if (req.method === 'GET' && url.pathname === '/authors') return send(res, 200, authors);
    if (req.method === 'GET' && parts[0] === 'authors' && parts.length === 2) {
      const author = authors.find((a) => a.id === Number(parts[1]));
      return author ? send(res, 200, author) : send(res, 404, { error: 'author not found' });
    }
    if (req.method === 'POST' && url.pathname === '/orders') {
      const body = JSON.parse((await readBody(req)) || '{}');
      const book = books.find((b) => b.id === body.bookId);
      if (!book) return send(res, 404, { error: 'book not found' });
      const quantity = body.quantity ?? 1;
      if (!Number.isInteger(quantity) || quantity < 1) return send(res, 400, { error: 'quantity must be a positive integer' });
      if (book.stock < quantity) return send(res, 409, { error: 'not enough stock' });
      book.stock -= quantity;
      const order = { id: orders.length + 1, bookId: book.id, quantity, total: book.price * quantity, status: 'placed' };
      orders.push(order);
      return send(res, 201, order);
    }
    if (req.method === 'GET' && parts[0] === 'orders' && parts.length === 2) {
      const order = orders.find((o) => o.id === Number(parts[1]));
      return order ? send(res, 200, order) : send(res, 404, { error: 'order not found' });
    }
    send(res, 404, { error: 'not found' });
  } catch (err) {
    send(res, 400, { error: String(err.message || err) });
  }
});

server.listen(port, '127.0.0.1', () => console.log(`demo API listening on http://127.0.0.1:${port}`));
process.on('SIGTERM', () => server.close(() => process.exit(0)));
process.on('SIGINT', () => server.close(() => process.exit(0)));
