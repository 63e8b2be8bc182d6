// A small user agent for sign-in tests: it keeps cookies per host, never follows redirects on its
// own, and answers the gateway's consent page the way a person's browser does (reads the form,
// posts it back with the page's cookie). `localAddress` makes its requests come from another
// loopback address.
import http from 'node:http';

export class Browser {
  constructor({ localAddress } = {}) {
    this.jar = new Map();  // host -> Map(name -> value)
    this.localAddress = localAddress;
  }

  cookiesFor(url) {
    const jar = this.jar.get(url.host);
    if (!jar || jar.size === 0) return undefined;
    return [...jar].map(([k, v]) => `${k}=${v}`).join('; ');
  }

  keep(url, setCookies) {
    if (!this.jar.has(url.host)) this.jar.set(url.host, new Map());
    const jar = this.jar.get(url.host);
    for (const line of setCookies) {
      const [pair] = line.split(';');
      const eq = pair.indexOf('=');
      const name = pair.slice(0, eq).trim();
      if (/max-age=0/i.test(line)) jar.delete(name);
      else jar.set(name, pair.slice(eq + 1));
    }
  }

  // One request; resolves with { status, headers (lower-case names), location, body }.
  request(target, { method = 'GET', headers = {}, body } = {}) {
    const url = new URL(target);
    const all = { ...headers };
    const cookie = this.cookiesFor(url);
    if (cookie) all.Cookie = cookie;
    if (body !== undefined) all['Content-Length'] = Buffer.byteLength(body);
    return new Promise((resolve, reject) => {
      const req = http.request(url, { method, headers: all, localAddress: this.localAddress }, (res) => {
        let text = '';
        res.setEncoding('utf8');
        res.on('data', (d) => { text += d; });
        res.on('end', () => {
          const set = res.headers['set-cookie'] ?? [];
          this.keep(url, Array.isArray(set) ? set : [set]);
          resolve({ status: res.statusCode, headers: res.headers, location: res.headers.location, body: text });
        });
      });
      req.on('error', reject);
      if (body !== undefined) req.write(body);
      req.end();
    });
  }

  // The hidden fields of a consent page.
  static consentForm(html) {
    const field = (name) => (html.match(new RegExp(`name="${name}" value="([^"]*)"`)) ?? [])[1];
    return { flow: field('flow'), csrf: field('csrf') };
  }

  // Answers a consent page `page` (fetched from `base`) with `decision`.
  answer(base, page, decision = 'approve') {
    const { flow, csrf } = Browser.consentForm(page.body);
    return this.request(`${base}/oauth/authorize`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/x-www-form-urlencoded' },
      body: new URLSearchParams({ flow, csrf, decision }).toString(),
    });
  }

  // Opens an authorization URL and approves the consent page when one is shown; resolves with the
  // redirect that follows (to the client, or to the integration's consent page).
  async authorize(authorizationUrl) {
    const url = new URL(authorizationUrl);
    const first = await this.request(url);
    if (first.status !== 200) return first;
    return this.answer(url.origin, first);
  }
}
