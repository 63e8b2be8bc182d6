// Standard built-ins of later editions that the engine lacks, installed once per instance before
// its scope is sealed. Each is defined like a native one (non-enumerable) and only where missing.
(function () {
  'use strict';
  const define = (target, methods) => {
    for (const key of Reflect.ownKeys(methods)) {
      if (Object.prototype.hasOwnProperty.call(target, key)) continue;
      const d = Object.getOwnPropertyDescriptor(methods, key);
      d.enumerable = false;
      Object.defineProperty(target, key, d);
    }
  };
  const toInt = (v) => {
    const n = Number(v);
    return Number.isNaN(n) ? 0 : Math.trunc(n);
  };
  const callable = (f, what) => {
    if (typeof f !== 'function') throw new TypeError(what + ' is not a function');
    return f;
  };
  const propertyKey = (k) => (typeof k === 'symbol' ? k : String(k));

  define(Object, {
    hasOwn(o, k) { return Object.prototype.hasOwnProperty.call(Object(o), k); },
    groupBy(items, callback) {
      callable(callback, 'callback');
      const out = Object.create(null);
      let i = 0;
      for (const item of items) {
        const key = propertyKey(callback(item, i++));
        if (Object.prototype.hasOwnProperty.call(out, key)) out[key].push(item);
        else out[key] = [item];
      }
      return out;
    },
  });
  define(Map, {
    groupBy(items, callback) {
      callable(callback, 'callback');
      const out = new Map();
      let i = 0;
      for (const item of items) {
        let key = callback(item, i++);
        if (key === 0) key = 0;  // -0 and +0 are one key
        const group = out.get(key);
        if (group) group.push(item);
        else out.set(key, [item]);
      }
      return out;
    },
  });
  define(Promise, {
    withResolvers() {
      let resolve, reject;
      const promise = new this((res, rej) => { resolve = res; reject = rej; });
      return { promise, resolve, reject };
    },
  });
  define(Array, {
    async fromAsync(items, mapFn, thisArg) {
      if (mapFn !== undefined) callable(mapFn, 'mapFn');
      const out = [];
      let i = 0;
      if (items != null && (items[Symbol.asyncIterator] || items[Symbol.iterator])) {
        if (items[Symbol.asyncIterator]) {
          for await (const v of items) out.push(mapFn ? await mapFn.call(thisArg, v, i++) : v);
        } else {
          for (const v of items) {
            const w = await v;
            out.push(mapFn ? await mapFn.call(thisArg, w, i++) : w);
          }
        }
        return out;
      }
      const o = Object(items);
      const len = toInt(o.length);
      for (; i < len; i++) {
        const w = await o[i];
        out.push(mapFn ? await mapFn.call(thisArg, w, i) : w);
      }
      return out;
    },
  });

  const relative = (i, len) => {
    const n = toInt(i);
    return n < 0 ? len + n : n;
  };
  define(Array.prototype, {
    at(i) {
      const o = Object(this), len = toInt(o.length), k = relative(i, len);
      return k < 0 || k >= len ? undefined : o[k];
    },
    findLast(pred, thisArg) {
      callable(pred, 'predicate');
      const o = Object(this);
      for (let k = toInt(o.length) - 1; k >= 0; k--) if (pred.call(thisArg, o[k], k, o)) return o[k];
      return undefined;
    },
    findLastIndex(pred, thisArg) {
      callable(pred, 'predicate');
      const o = Object(this);
      for (let k = toInt(o.length) - 1; k >= 0; k--) if (pred.call(thisArg, o[k], k, o)) return k;
      return -1;
    },
    toReversed() { return Array.prototype.slice.call(this).reverse(); },
    toSorted(compare) {
      if (compare !== undefined) callable(compare, 'comparator');
      return Array.prototype.slice.call(this).sort(compare);
    },
    toSpliced(start, skip, ...items) {
      const copy = Array.prototype.slice.call(this);
      if (arguments.length === 0) return copy;
      if (arguments.length === 1) copy.splice(start);
      else copy.splice(start, skip, ...items);
      return copy;
    },
    with(i, value) {
      const copy = Array.prototype.slice.call(this);
      const k = relative(i, copy.length);
      if (k < 0 || k >= copy.length) throw new RangeError('Invalid index : ' + i);
      copy[k] = value;
      return copy;
    },
  });
  define(String.prototype, {
    at(i) {
      const s = String(this), k = relative(i, s.length);
      return k < 0 || k >= s.length ? undefined : s[k];
    },
    isWellFormed() {
      const s = String(this);
      for (let i = 0; i < s.length; i++) {
        const c = s.charCodeAt(i);
        if (c >= 0xd800 && c <= 0xdbff) {
          const d = s.charCodeAt(i + 1);
          if (d >= 0xdc00 && d <= 0xdfff) { i++; continue; }
          return false;
        }
        if (c >= 0xdc00 && c <= 0xdfff) return false;
      }
      return true;
    },
    toWellFormed() {
      const s = String(this);
      let out = '';
      for (let i = 0; i < s.length; i++) {
        const c = s.charCodeAt(i);
        if (c >= 0xd800 && c <= 0xdbff) {
          const d = s.charCodeAt(i + 1);
          if (d >= 0xdc00 && d <= 0xdfff) { out += s[i] + s[i + 1]; i++; continue; }
          out += '\ufffd';
        } else if (c >= 0xdc00 && c <= 0xdfff) {
          out += '\ufffd';
        } else {
          out += s[i];
        }
      }
      return out;
    },
  });

  // Set methods take any set-like argument (size, has, keys).
  const setLike = (o) => {
    if (o === null || typeof o !== 'object') throw new TypeError('argument is not set-like');
    callable(o.has, 'has');
    callable(o.keys, 'keys');
    return o;
  };
  const keysOf = (o) => {
    const out = [];
    const it = o.keys();
    for (let r = it.next(); !r.done; r = it.next()) out.push(r.value);
    return out;
  };
  define(Set.prototype, {
    union(other) {
      const out = new Set(this);
      for (const v of keysOf(setLike(other))) out.add(v);
      return out;
    },
    intersection(other) {
      setLike(other);
      const out = new Set();
      for (const v of this) if (other.has(v)) out.add(v);
      return out;
    },
    difference(other) {
      setLike(other);
      const out = new Set(this);
      for (const v of this) if (other.has(v)) out.delete(v);
      return out;
    },
    symmetricDifference(other) {
      const out = new Set(this);
      for (const v of keysOf(setLike(other))) {
        if (this.has(v)) out.delete(v);
        else out.add(v);
      }
      return out;
    },
    isSubsetOf(other) {
      setLike(other);
      for (const v of this) if (!other.has(v)) return false;
      return true;
    },
    isSupersetOf(other) {
      for (const v of keysOf(setLike(other))) if (!this.has(v)) return false;
      return true;
    },
    isDisjointFrom(other) {
      setLike(other);
      for (const v of this) if (other.has(v)) return false;
      return true;
    },
  });

  // Iterator helpers on every built-in iterator (and on generators).
  const IteratorPrototype = Object.getPrototypeOf(Object.getPrototypeOf([][Symbol.iterator]()));
  function* mapped(it, fn) { let i = 0; for (const v of it) yield fn(v, i++); }
  function* filtered(it, fn) { let i = 0; for (const v of it) if (fn(v, i++)) yield v; }
  function* taken(it, n) { if (n <= 0) return; for (const v of it) { yield v; if (--n <= 0) return; } }
  function* dropped(it, n) { for (const v of it) { if (n > 0) { n--; continue; } yield v; } }
  function* flatMapped(it, fn) { let i = 0; for (const v of it) yield* fn(v, i++); }
  const self = (it) => ({ [Symbol.iterator]() { return it; } });
  const count = (n) => {
    const v = Number(n);
    if (Number.isNaN(v) || v < 0) throw new RangeError(n + ' must be positive');
    return Math.trunc(v);
  };
  define(IteratorPrototype, {
    map(fn) { return mapped(self(this), callable(fn, 'mapper')); },
    filter(fn) { return filtered(self(this), callable(fn, 'predicate')); },
    take(n) { return taken(self(this), count(n)); },
    drop(n) { return dropped(self(this), count(n)); },
    flatMap(fn) { return flatMapped(self(this), callable(fn, 'mapper')); },
    reduce(fn, ...init) {
      callable(fn, 'reducer');
      let i = 0, acc, first = init.length === 0;
      if (!first) acc = init[0];
      for (const v of self(this)) {
        if (first) { acc = v; first = false; i++; continue; }
        acc = fn(acc, v, i++);
      }
      if (first) throw new TypeError('Reduce of empty iterator with no initial value');
      return acc;
    },
    toArray() { return Array.from(self(this)); },
    forEach(fn) { callable(fn, 'fn'); let i = 0; for (const v of self(this)) fn(v, i++); },
    some(fn) { callable(fn, 'predicate'); let i = 0; for (const v of self(this)) if (fn(v, i++)) return true; return false; },
    every(fn) { callable(fn, 'predicate'); let i = 0; for (const v of self(this)) if (!fn(v, i++)) return false; return true; },
    find(fn) { callable(fn, 'predicate'); let i = 0; for (const v of self(this)) if (fn(v, i++)) return v; return undefined; },
  });
  if (!Object.prototype.hasOwnProperty.call(globalThis, 'Iterator')) {
    function Iterator() {
      if (new.target === undefined || new.target === Iterator) throw new TypeError('Iterator cannot be constructed directly');
    }
    Object.defineProperty(Iterator, 'prototype', { value: IteratorPrototype, writable: false });
    define(Iterator, {
      from(o) {
        const it = o != null && typeof o[Symbol.iterator] === 'function' ? o[Symbol.iterator]() : o;
        if (it instanceof Iterator) return it;
        return mapped(self(it), (v) => v);
      },
    });
    Object.defineProperty(globalThis, 'Iterator', { value: Iterator, writable: true, configurable: true });
  }
})();
