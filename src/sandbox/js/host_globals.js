// Web-style globals offered when the server enables them. The value of this script is a function
// that receives the host's native helpers: { fillRandom(typedArray), parseUrl(text, base),
// setTimer(fn, ms), clearTimer(id) }.
(function (native) {
  'use strict';
  const define = (target, props) => {
    for (const key of Reflect.ownKeys(props)) {
      const d = Object.getOwnPropertyDescriptor(props, key);
      d.enumerable = false;
      Object.defineProperty(target, key, d);
    }
  };
  const domError = (name, message) => {
    const e = new Error(message);
    e.name = name;
    return e;
  };

  // structuredClone: plain data, arrays, Date, RegExp, Map, Set, ArrayBuffer and typed arrays,
  // errors; cycles and shared references are kept.
  const clone = (value, seen) => {
    if (value === null || (typeof value !== 'object' && typeof value !== 'function')) {
      if (typeof value === 'symbol') throw domError('DataCloneError', 'Symbol() could not be cloned.');
      return value;
    }
    if (typeof value === 'function') throw domError('DataCloneError', 'function could not be cloned.');
    if (seen.has(value)) return seen.get(value);
    let out;
    if (Array.isArray(value)) {
      out = new Array(value.length);
      seen.set(value, out);
      for (let i = 0; i < value.length; i++) if (i in value) out[i] = clone(value[i], seen);
      return out;
    }
    if (value instanceof Date) { out = new Date(value.getTime()); seen.set(value, out); return out; }
    if (value instanceof RegExp) { out = new RegExp(value.source, value.flags); seen.set(value, out); return out; }
    if (value instanceof Map) {
      out = new Map();
      seen.set(value, out);
      for (const [k, v] of value) out.set(clone(k, seen), clone(v, seen));
      return out;
    }
    if (value instanceof Set) {
      out = new Set();
      seen.set(value, out);
      for (const v of value) out.add(clone(v, seen));
      return out;
    }
    if (value instanceof ArrayBuffer) { out = value.slice(0); seen.set(value, out); return out; }
    if (ArrayBuffer.isView(value)) {
      const buffer = clone(value.buffer, seen);
      out = value instanceof DataView ? new DataView(buffer, value.byteOffset, value.byteLength)
                                       : new value.constructor(buffer, value.byteOffset, value.length);
      seen.set(value, out);
      return out;
    }
    if (value instanceof Error) {
      out = new Error(value.message);
      out.name = value.name;
      seen.set(value, out);
      return out;
    }
    if (value instanceof Promise || value instanceof WeakMap || value instanceof WeakSet) {
      throw domError('DataCloneError', Object.prototype.toString.call(value) + ' could not be cloned.');
    }
    out = {};
    seen.set(value, out);
    for (const k of Object.keys(value)) out[k] = clone(value[k], seen);
    return out;
  };

  const B64 = 'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/';
  const btoa = function btoa(data) {
    const s = String(data);
    let out = '';
    for (let i = 0; i < s.length; i += 3) {
      const a = s.charCodeAt(i), b = s.charCodeAt(i + 1), c = s.charCodeAt(i + 2);
      if (a > 255 || b > 255 || c > 255) {
        throw domError('InvalidCharacterError', 'The string to be encoded contains characters outside of the Latin1 range.');
      }
      const n = (a << 16) | ((b || 0) << 8) | (c || 0);
      out += B64[(n >> 18) & 63] + B64[(n >> 12) & 63] +
             (i + 1 < s.length ? B64[(n >> 6) & 63] : '=') + (i + 2 < s.length ? B64[n & 63] : '=');
    }
    return out;
  };
  const atob = function atob(data) {
    let s = String(data).replace(/[\t\n\f\r ]/g, '');
    if (s.length % 4 === 0) s = s.replace(/==?$/, '');
    if (s.length % 4 === 1 || /[^A-Za-z0-9+/]/.test(s)) {
      throw domError('InvalidCharacterError', 'The string to be decoded is not correctly encoded.');
    }
    let out = '', bits = 0, n = 0;
    for (let i = 0; i < s.length; i++) {
      n = (n << 6) | B64.indexOf(s[i]);
      bits += 6;
      if (bits >= 8) {
        bits -= 8;
        out += String.fromCharCode((n >> bits) & 255);
      }
    }
    return out;
  };

  class TextEncoder {
    get encoding() { return 'utf-8'; }
    encode(input = '') {
      const s = String(input);
      const bytes = [];
      for (let i = 0; i < s.length; i++) {
        let c = s.charCodeAt(i);
        if (c >= 0xd800 && c <= 0xdbff && i + 1 < s.length) {
          const d = s.charCodeAt(i + 1);
          if (d >= 0xdc00 && d <= 0xdfff) { c = 0x10000 + ((c - 0xd800) << 10) + (d - 0xdc00); i++; }
        }
        if (c >= 0xd800 && c <= 0xdfff) c = 0xfffd;
        if (c < 0x80) bytes.push(c);
        else if (c < 0x800) bytes.push(0xc0 | (c >> 6), 0x80 | (c & 63));
        else if (c < 0x10000) bytes.push(0xe0 | (c >> 12), 0x80 | ((c >> 6) & 63), 0x80 | (c & 63));
        else bytes.push(0xf0 | (c >> 18), 0x80 | ((c >> 12) & 63), 0x80 | ((c >> 6) & 63), 0x80 | (c & 63));
      }
      return new Uint8Array(bytes);
    }
  }
  class TextDecoder {
    constructor(label = 'utf-8', options = {}) {
      const l = String(label).trim().toLowerCase();
      if (l !== 'utf-8' && l !== 'utf8' && l !== 'unicode-1-1-utf-8') throw new RangeError('The encoding "' + label + '" is not supported; only utf-8 is');
      this.fatal = !!(options && options.fatal);
    }
    get encoding() { return 'utf-8'; }
    decode(input) {
      if (input === undefined) return '';
      const b = input instanceof ArrayBuffer ? new Uint8Array(input)
              : ArrayBuffer.isView(input) ? new Uint8Array(input.buffer, input.byteOffset, input.byteLength)
              : null;
      if (!b) throw new TypeError('The input must be an ArrayBuffer or a view of one');
      let out = '';
      const bad = () => {
        if (this.fatal) throw new TypeError('The encoded data was not valid utf-8');
        out += '\ufffd';
      };
      let i = b[0] === 0xef && b[1] === 0xbb && b[2] === 0xbf ? 3 : 0;
      while (i < b.length) {
        const c = b[i];
        let need = 0, cp = 0, min = 0;
        if (c < 0x80) { out += String.fromCharCode(c); i++; continue; }
        if (c >= 0xc2 && c <= 0xdf) { need = 1; cp = c & 31; min = 0x80; }
        else if (c >= 0xe0 && c <= 0xef) { need = 2; cp = c & 15; min = 0x800; }
        else if (c >= 0xf0 && c <= 0xf4) { need = 3; cp = c & 7; min = 0x10000; }
        else { bad(); i++; continue; }
        let j = 1;
        for (; j <= need; j++) {
          const d = b[i + j];
          if (d === undefined || (d & 0xc0) !== 0x80) break;
          cp = (cp << 6) | (d & 63);
        }
        if (j <= need || cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) { bad(); i += Math.max(1, j - 1); continue; }
        out += String.fromCodePoint(cp);
        i += need + 1;
      }
      return out;
    }
  }

  const encodeForm = (s) => encodeURIComponent(s).replace(/%20/g, '+').replace(/[!'()~]/g, (c) => '%' + c.charCodeAt(0).toString(16).toUpperCase());
  const decodeForm = (s) => {
    try { return decodeURIComponent(s.replace(/\+/g, ' ')); } catch (e) { return s; }
  };
  const LIST = Symbol('list');
  const OWNER = Symbol('owner');
  class URLSearchParams {
    constructor(init = '') {
      this[LIST] = [];
      if (typeof init === 'object' && init !== null) {
        if (typeof init[Symbol.iterator] === 'function') {
          for (const pair of init) {
            const p = Array.from(pair);
            if (p.length !== 2) throw new TypeError('Each pair must have exactly two members');
            this[LIST].push([String(p[0]), String(p[1])]);
          }
        } else {
          for (const k of Object.keys(init)) this[LIST].push([k, String(init[k])]);
        }
      } else {
        let s = String(init);
        if (s.startsWith('?')) s = s.slice(1);
        for (const part of s.split('&')) {
          if (!part) continue;
          const eq = part.indexOf('=');
          this[LIST].push(eq < 0 ? [decodeForm(part), ''] : [decodeForm(part.slice(0, eq)), decodeForm(part.slice(eq + 1))]);
        }
      }
    }
    get size() { return this[LIST].length; }
    append(k, v) { this[LIST].push([String(k), String(v)]); this._update(); }
    delete(k) { k = String(k); this[LIST] = this[LIST].filter(([n]) => n !== k); this._update(); }
    get(k) { k = String(k); const e = this[LIST].find(([n]) => n === k); return e ? e[1] : null; }
    getAll(k) { k = String(k); return this[LIST].filter(([n]) => n === k).map(([, v]) => v); }
    has(k) { k = String(k); return this[LIST].some(([n]) => n === k); }
    set(k, v) {
      k = String(k);
      const i = this[LIST].findIndex(([n]) => n === k);
      if (i < 0) this[LIST].push([k, String(v)]);
      else this[LIST] = this[LIST].filter(([n], j) => n !== k || j === i).map((e, j) => (e[0] === k ? [k, String(v)] : e));
      this._update();
    }
    sort() { this[LIST].sort((a, b) => (a[0] < b[0] ? -1 : a[0] > b[0] ? 1 : 0)); this._update(); }
    forEach(fn, thisArg) { for (const [k, v] of this[LIST]) fn.call(thisArg, v, k, this); }
    keys() { return this[LIST].map(([k]) => k)[Symbol.iterator](); }
    values() { return this[LIST].map(([, v]) => v)[Symbol.iterator](); }
    entries() { return this[LIST].map(([k, v]) => [k, v])[Symbol.iterator](); }
    [Symbol.iterator]() { return this.entries(); }
    toString() { return this[LIST].map(([k, v]) => encodeForm(k) + '=' + encodeForm(v)).join('&'); }
    _update() { if (this[OWNER]) this[OWNER]._setSearch(this.toString()); }
  }
  Object.defineProperty(URLSearchParams.prototype, '_update', { enumerable: false });

  const PARTS = Symbol('parts');
  class URL {
    constructor(url, base) {
      const parts = native.parseUrl(String(url), base === undefined ? undefined : String(base));
      if (typeof parts === 'string') throw new TypeError(parts);
      this[PARTS] = parts;
      const params = new URLSearchParams(parts.search);
      params[OWNER] = this;
      this._params = params;
    }
    static canParse(url, base) {
      return typeof native.parseUrl(String(url), base === undefined ? undefined : String(base)) !== 'string';
    }
    _reparse(href) {
      const parts = native.parseUrl(href, undefined);
      if (typeof parts === 'string') throw new TypeError(parts);
      this[PARTS] = parts;
    }
    _setSearch(s) {
      const p = this[PARTS];
      p.search = s ? '?' + s : '';
      this._reparse(p.protocol + '//' + (p.username ? p.username + (p.password ? ':' + p.password : '') + '@' : '') + p.host + p.pathname + p.search + p.hash);
    }
    get href() { return this[PARTS].href; }
    get origin() { return this[PARTS].origin; }
    get protocol() { return this[PARTS].protocol; }
    get username() { return this[PARTS].username; }
    get password() { return this[PARTS].password; }
    get host() { return this[PARTS].host; }
    get hostname() { return this[PARTS].hostname; }
    get port() { return this[PARTS].port; }
    get pathname() { return this[PARTS].pathname; }
    get search() { return this[PARTS].search; }
    get hash() { return this[PARTS].hash; }
    get searchParams() { return this._params; }
    toString() { return this.href; }
    toJSON() { return this.href; }
  }
  for (const k of ['_reparse', '_setSearch']) Object.defineProperty(URL.prototype, k, { enumerable: false });

  const crypto = {
    getRandomValues(array) {
      if (!(array instanceof Int8Array || array instanceof Uint8Array || array instanceof Uint8ClampedArray ||
            array instanceof Int16Array || array instanceof Uint16Array || array instanceof Int32Array ||
            array instanceof Uint32Array)) {
        throw domError('TypeMismatchError', 'The data argument must be an integer-type TypedArray');
      }
      if (array.byteLength > 65536) {
        throw domError('QuotaExceededError', 'The ArrayBufferView\'s byte length (' + array.byteLength + ') exceeds the number of bytes of entropy available via this API (65536)');
      }
      native.fillRandom(array);
      return array;
    },
    randomUUID() {
      const b = native.fillRandom(new Uint8Array(16));
      b[6] = (b[6] & 0x0f) | 0x40;
      b[8] = (b[8] & 0x3f) | 0x80;
      const h = Array.from(b, (x) => x.toString(16).padStart(2, '0')).join('');
      return h.slice(0, 8) + '-' + h.slice(8, 12) + '-' + h.slice(12, 16) + '-' + h.slice(16, 20) + '-' + h.slice(20);
    },
  };

  const setTimeout = function setTimeout(fn, ms, ...args) {
    if (typeof fn !== 'function') throw new TypeError('setTimeout: the callback must be a function');
    return native.setTimer(() => fn(...args), Number(ms) || 0);
  };
  const clearTimeout = function clearTimeout(id) { native.clearTimer(Number(id) || 0); };

  define(globalThis, {
    structuredClone: function structuredClone(value) { return clone(value, new Map()); },
    atob, btoa, TextEncoder, TextDecoder, URL, URLSearchParams, crypto, setTimeout, clearTimeout,
  });
})
