// Shared helpers of the end-to-end tests: free loopback ports and waiting for a listener.
import net from 'node:net';

export function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
    s.on('error', reject);
  });
}

// Resolves once something accepts connections on `port`; fails when `child` exits first.
export async function waitForPort(port, child) {
  for (let i = 0; i < 200; i++) {
    if (child.exitCode !== null) throw new Error(`process exited with ${child.exitCode}`);
    const ok = await new Promise((resolve) => {
      const c = net.connect(port, '127.0.0.1', () => { c.end(); resolve(true); });
      c.on('error', () => resolve(false));
    });
    if (ok) return;
    await new Promise((r) => setTimeout(r, 50));
  }
  throw new Error(`nothing listens on ${port}`);
}

// The client library and the server binary under test; exits with 77 (skipped) when either is missing.
export async function loadClientAndBinary() {
  const fs = await import('node:fs');
  let sdk;
  try {
    sdk = {
      ...(await import('@modelcontextprotocol/sdk/client/index.js')),
      ...(await import('@modelcontextprotocol/sdk/client/streamableHttp.js')),
      ...(await import('@modelcontextprotocol/sdk/types.js')),
    };
  } catch (e) {
    console.log(`SKIP: MCP client library not installed (${e.message}); run npm ci in tests/e2e`);
    process.exit(77);
  }
  const binary = process.env.QUIVRA_BINARY;
  if (!binary || !fs.existsSync(binary)) {
    console.log('SKIP: QUIVRA_BINARY is not set or missing');
    process.exit(77);
  }
  return { ...sdk, binary };
}
