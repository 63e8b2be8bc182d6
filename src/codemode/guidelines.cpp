/*
 * Builds the instruction text that tells a client's model how to write scripts for the execute
 * tool. One long base text holds a marker where the advice on timers belongs, and two variants are
 * made from it: one says timers do not exist, the other describes them and adds a section on the
 * extra globals. Both variants are built once, on the first call, and live until the program ends,
 * so callers get a view and no new string. The flag passed in chooses between them, and the text
 * has to agree with what the sandbox really offers under the same setting.
 */
#include "codemode/guidelines.h"

#include <string>

namespace quivra::codemode {

namespace {

// Takes the marker's place in the plain variant. The closing newline is needed: in the base text
// the marker stands directly before the "- **Limits:**" bullet on the same line, so without it the
// two bullets would run together into one.
constexpr std::string_view kNoTimers =
    "- **No timers:** `setTimeout`, `setInterval`, `setImmediate` and `process.nextTick` do not exist. All asynchronous work is a sequence of `await`ed SDK calls; do not try to schedule, delay or poll.\n";
// Takes the marker's place when the extra globals are on, and ends in a newline for the same
// reason. The section on extra globals names `setTimeout` and `clearTimeout` again, so a change to
// how timers behave has to be made in both texts.
constexpr std::string_view kTimers =
    "- **Timers:** `setTimeout(fn, ms)` and `clearTimeout(id)` exist; a timer still pending when the run's time limit passes never fires. `setInterval`, `setImmediate` and `process.nextTick` do not exist.\n";

// The web-style globals, described when they are enabled.
constexpr std::string_view kHostGlobals = R"GUIDE(
## 🧰 Extra Globals

Besides the standard built-ins, these globals are available:

- `structuredClone(value)`: a deep copy of plain data, arrays, `Date`, `RegExp`, `Map`, `Set`, array buffers and typed arrays, keeping cycles; functions and symbols cannot be cloned.
- `atob(text)` / `btoa(text)`: Base64 decoding and encoding of Latin-1 text (use `TextEncoder` first for other text).
- `TextEncoder` / `TextDecoder`: UTF-8 only; `new TextEncoder().encode(text)` gives a `Uint8Array`, `new TextDecoder().decode(bytes)` gives text (invalid bytes become U+FFFD unless `{ fatal: true }`).
- `URL` / `URLSearchParams`: parse and build URLs and query strings, e.g. `new URL('/v1/items?page=2', 'https://api.example.com').searchParams.get('page')`. Parsing a URL does not fetch it.
- `crypto.randomUUID()` and `crypto.getRandomValues(typedArray)` (at most 65536 bytes per call).
- `setTimeout(fn, ms)` / `clearTimeout(id)`: bounded by the run's time limit.
)GUIDE";

}  // namespace

// Returns a view of one of two strings with static storage, so the caller need not keep anything
// alive and may copy the text, as the registration code does when it fills the server's
// instructions. That code passes the same HostGlobals setting here and to the sandbox pool.
// Passing different values would advertise globals that scripts lack, or hide ones they have.
std::string_view RuntimeGuidelines(bool hostGlobals) {
  // Everything between the delimiters reaches the client as written, blank lines and backticks
  // included, so a C++ comment placed inside would become part of the instructions. The GUIDE
  // delimiter lets the text hold quotes and parentheses freely, as it ends just at the closing
  // parenthesis followed by GUIDE and a quote. Figures in the prose, such as "up to 8 at once per
  // run", are fixed words and not computed from the configuration, so they must be edited by hand
  // when the behaviour they describe changes.
  static constexpr std::string_view kText = R"GUIDE(# Runtime Environment & Execution Guidelines

You are an agent that solves tasks by writing and executing multi-step TypeScript/JavaScript scripts. Each script chains calls to SDK functions into one self-contained data flow: it fetches what it needs, combines and reshapes the data, and hands back one final result. Plan the whole flow first, then send it as a single script instead of making many small round-trips.

## 🛡️ Runtime & Sandbox Constraints

- **Language:** full TypeScript syntax and modern JavaScript (ES2025 built-ins included: `Object.groupBy`, `Map.groupBy`, `Promise.withResolvers`, `Array.fromAsync`, the `Set` methods, `toSorted`/`toReversed`/`with`, `at`, `findLast` and iterator helpers) are supported. Type annotations, interfaces and type aliases are removed before the script runs, so use them freely for clarity.
- **No network access:** there is no global `fetch`, no `XMLHttpRequest`, no WebSocket and no other way to open a connection. You must interact with external systems *exclusively* via the provided SDK instances.
- **No file system:** files cannot be read or written; keep all data in variables.
- **No Node.js built-ins or modules:** `require`, `import`, `path`, `crypto`, `os`, `fs`, `process` and `Buffer` do not exist.
- **No browser globals:** `window`, `document`, `localStorage` and the DOM are not available.
@TIMERS@- **Limits:** every run has a time limit, a memory budget and a maximum call depth. Prefer straightforward loops over deep recursion and avoid building huge intermediate structures.

## 🧱 Script Structure & Return Pathways

- Your code already runs inside an implicit asynchronous function. Write the statements directly at the top level.
- Do not wrap the logic in helper wrappers such as IIFEs, `main()` functions or `async function run() {...}` that you call yourself; small helper functions for reuse are fine.
- Use `return` at the root level of the script to hand back the result, for example `return { total, items };`.
- Every successful run must return a data object. Do not merely log the results; return them. A script without a top-level `return` produces a `null` result.
- Top-level `await` is allowed and expected: `const users = await sdk.listUsers({ limit: 50 });`.
- SDK functions take at most one argument: a payload object whose members follow the Payload Structure. Functions without a payload are called with empty parentheses.
- SDK functions return promises. Calls you start without awaiting each one, e.g. `await Promise.all(ids.map((id) => sdk.getItem({ id })))`, run at the same time (up to 8 at once per run; the rest wait their turn). Use this for independent calls; await in turn when one call needs the result of another.
- A thrown error that is not caught ends the run; the error text and the console output so far are reported back to you.

## 🧭 Navigation Tools (MCP Integration)

- **`search_docs`** searches the SDK documentation and API reference. Give it natural-language keywords or function names ("list invoices", "create customer") and it answers with the matching SDK functions, their call signatures, TypeScript declarations of payloads and responses, and an example call.
- **`execute`** runs your TypeScript/JavaScript code in the sandbox with every SDK function available as `namespace.method(payload)`. It answers with the JSON of the value you returned, followed by the console output of the run.

Always look a function up with `search_docs` before you call it for the first time; never guess names or payload layouts.

## 📘 Understanding Method Metadata

Each function in a `search_docs` answer is described by three parts:

1. **Payload Structure** — the TypeScript declaration of the single argument the function takes. Inspect it first: member names, which members are required, enumerations and nested objects. Payloads are validated before the call, and a mismatch is reported as an error that names the offending property.
2. **Example Usage Code** — a ready-to-adapt call with a generated example payload. Replace the example values with real ones.
3. **Expected Response Structure** — the TypeScript declaration of what the function returns. Use it to pick the right selectors (for example `response.items[0].id`) instead of guessing the shape of the data.

Shared types referenced by several declarations are listed once in the registries at the end of the answer.

## ✍️ Guidelines for Writing Multi-Step Code

- Use optional chaining (`a?.b?.c`) and nullish coalescing (`value ?? 'n/a'`) on fields that the declarations mark as optional.
- Use array methods (`map`, `filter`, `reduce`, `find`, `some`, `flatMap`) to transform data instead of manual index bookkeeping.
- Wrap calls whose outcome is unpredictable in `try/catch`, record the failure and continue with the remaining items, so that one bad item does not discard the work already done.
- Keep only the fields the user needs; large raw payloads waste the answer's space.
- Return a flat or neatly aggregated output object with clear member names, such as counts, totals and the list of processed items.
- Page through long listings with the pagination members the declarations show (cursors, page numbers, limits) and stop when the API reports no further page.
- Convert units, dates and currencies explicitly in the script and state them in the returned member names (for example `totalCents`, `createdAtIso`).

## 🐞 Debugging and Error Fixing

- Use `console.log(...)` freely: the console output of every run is shown after the result, also when the run fails.
- Print whole payloads with `console.log(JSON.stringify(response))` when you are unsure of their shape.
- Print intermediate variables before the step that fails, then fix the script and run it again.
- Error messages name the function and the property at fault, and runtime errors give the line and column in your code; read them fully before changing the code.
- Calling a function a namespace does not have lists its closest names; check them with `search_docs` before retrying.
- A validation error such as "Property `items[0].name` is a REQUIRED parameter but was missing" points at the exact member to add or correct in the payload.
- A failed SDK call throws an `Error` that you can catch. When the API behind the function answered with an error status, the error carries that answer:

  ```typescript
  interface SdkHttpError extends Error { name: 'SdkHttpError'; code: 'HTTP_ERROR'; status: number; statusText: string; body: unknown /* the answer's JSON, or its text */ }
  ```

  Branch on these members instead of parsing the message: `try { pet = await sdk.getPet({ id }); } catch (e) { if (e.status === 404) pet = null; else throw e; }`. Other failures carry a `code` too: `INVALID_PAYLOAD` (the payload does not match the declaration), `TIMEOUT`, `UNAVAILABLE` (the API could not be reached) and `TOOL_ERROR` (a tool reported a failure; its content is in `body`).
- A 4xx status means the request was wrong: check the ids and values you sent, read `body` for the API's explanation, and look the function up again with `search_docs` if it suggests a different payload.
- When a run times out or exceeds its memory budget, reduce the amount of data you fetch per call, page through results, or split the work into several runs.

## 🧪 Code Flow Example

```typescript
// Step 1: query the users you need, with a filter in the payload
const response = await sdk.listUsers({ status: 'active', limit: 100 });

// Step 2: stop early when there is nothing to work on
if (!response?.users?.length) {
  throw new Error('No active users found');
}

// Step 3: filter and map nested optional fields
const admins = response.users
  .filter((u) => u.roles?.includes('admin'))
  .map((u) => ({ id: u.id, name: u.profile?.displayName ?? u.email }));

// Step 4: call a second function for each id, collecting successes and failures
const succeeded = [];
const failed = [];
for (const admin of admins) {
  try {
    const perms = await sdk.getPermissions({ userId: admin.id });
    succeeded.push({ ...admin, permissions: perms?.items ?? [] });
  } catch (err) {
    failed.push({ id: admin.id, status: err.status, error: err.message });
  }
}

return { adminCount: admins.length, succeeded, failed };
```
)GUIDE";
  // Initialised by a lambda that runs the first time control gets here. The language guarantees
  // that concurrent first callers wait for that one initialisation, so no lock is needed. Both
  // variants are built on the first call, whichever of them was asked for.
  static const std::string kPlain = [] {
    // The base text is a constant view, so the edit is made on a copy, which leaves the marker in
    // place for the second variant.
    std::string t(kText);
    // The 8 is the length of "@TIMERS@" and has to change with the marker's spelling: a smaller
    // count would leave the marker's tail in the text, a larger one would eat into the Limits
    // bullet. The marker must be present, since `find` would otherwise give npos and `replace`
    // would throw std::out_of_range. Just the first occurrence is replaced, so the base text
    // should hold the marker once.
    t.replace(t.find("@TIMERS@"), 8, kNoTimers);
    return t;
  }();
  // Starts again from the base text and not from the plain variant, whose marker is already gone.
  static const std::string kWithGlobals = [] {
    std::string t(kText);
    // The same replacement with the other bullet, so the same rules on the marker and its length
    // hold here.
    t.replace(t.find("@TIMERS@"), 8, kTimers);
    // The added section opens with a newline and the base text ends with one after its closing
    // code fence. Together they leave the blank line that sets the new heading apart from the
    // example.
    t += kHostGlobals;
    return t;
  }();
  // Both operands are const std::string lvalues, so the conditional yields a reference to a static
  // string and the view stays valid. An operand of another type, such as a literal, could make it
  // produce a temporary string, and the returned view would dangle.
  return hostGlobals ? kWithGlobals : kPlain;
}

}  // namespace quivra::codemode
