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

// A throw-away redis-server on a free loopback port with its own directory. `persist` writes every
// acknowledged command to its append-only file, so a killed server comes back with its data.
// stop() ends it by PID; kill() is SIGKILL (a crash); restart() starts it again on the same port.
export async function startRedis({ persist = false, args = [] } = {}) {
  const { spawn } = await import('node:child_process');
  const fs = await import('node:fs');
  const os = await import('node:os');
  const path = await import('node:path');
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'quivra-redis-'));
  const port = await freePort();
  const redis = { port, dir, proc: null, addr: `127.0.0.1:${port}` };
  const launch = async () => {
    const all = ['--bind', '127.0.0.1', '--port', String(port), '--dir', dir, '--save', '',
      '--appendonly', persist ? 'yes' : 'no', '--appendfsync', 'always', '--daemonize', 'no',
      '--logfile', path.join(dir, 'redis.log'), ...args];
    const proc = spawn('redis-server', all, { stdio: 'ignore' });
    redis.proc = proc;
    redis.exited = new Promise((resolve) => proc.on('exit', resolve));
    await waitForPort(port, proc);
  };
  const end = async (signal) => {
    if (!redis.proc || redis.proc.exitCode !== null) return;
    redis.proc.kill(signal);
    await redis.exited;
  };
  redis.stop = () => end('SIGTERM');
  redis.kill = () => end('SIGKILL');
  redis.restart = async () => { await end('SIGTERM'); await launch(); };
  redis.cleanup = async () => { await end('SIGTERM'); fs.rmSync(dir, { recursive: true, force: true }); };
  await launch();
  return redis;
}

// The server binary with `config` (port chosen here when absent) on loopback; output collected in
// `log`. stop() ends it by PID with SIGTERM and resolves with its exit code.
export async function startServer(binary, config) {
  const { spawn } = await import('node:child_process');
  const fs = await import('node:fs');
  const os = await import('node:os');
  const path = await import('node:path');
  const port = config.port ?? await freePort();
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'quivra-server-'));
  const configPath = path.join(dir, 'config.json');
  fs.writeFileSync(configPath, JSON.stringify({ hostName: '127.0.0.1', addr: '127.0.0.1', mcpEndpoint: '/mcp', ...config, port }));
  const proc = spawn(binary, ['-config', configPath], { stdio: ['ignore', 'pipe', 'pipe'] });
  const server = { port, proc, log: '', url: `http://127.0.0.1:${port}/mcp` };
  proc.stdout.on('data', (d) => { server.log += d; });
  proc.stderr.on('data', (d) => { server.log += d; });
  server.exited = new Promise((resolve) => proc.on('exit', (code, signal) => resolve(code ?? signal)));
  server.stop = async () => {
    if (proc.exitCode === null && proc.signalCode === null) proc.kill('SIGTERM');
    const code = await server.exited;
    fs.rmSync(dir, { recursive: true, force: true });
    return code;
  };
  await waitForPort(port, proc);
  return server;
}

// nginx in front of `upstreamPorts` on a free loopback port: round robin, no stickiness, SSE
// passed through unbuffered. Every answer names the process that served it in "X-Upstream".
// Returns null when nginx is not installed. stop() ends it by PID.
export async function startNginx(upstreamPorts) {
  const { spawn, execFileSync } = await import('node:child_process');
  const fs = await import('node:fs');
  const os = await import('node:os');
  const path = await import('node:path');
  let nginx = null;
  for (const candidate of ['/usr/sbin/nginx', '/usr/local/sbin/nginx', '/usr/bin/nginx']) {
    if (fs.existsSync(candidate)) { nginx = candidate; break; }
  }
  if (!nginx) {
    try { nginx = execFileSync('sh', ['-c', 'command -v nginx']).toString().trim(); } catch { return null; }
  }
  const port = await freePort();
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'quivra-nginx-'));
  fs.chmodSync(dir, 0o755);  // workers run as nobody
  const conf = path.join(dir, 'nginx.conf');
  fs.writeFileSync(conf, `
worker_processes 1;
daemon off;
master_process on;
pid ${dir}/nginx.pid;
error_log ${dir}/error.log warn;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path ${dir}/client_body;
  proxy_temp_path ${dir}/proxy;
  fastcgi_temp_path ${dir}/fastcgi;
  uwsgi_temp_path ${dir}/uwsgi;
  scgi_temp_path ${dir}/scgi;
  upstream quivra {
${upstreamPorts.map((p) => `    server 127.0.0.1:${p};`).join('\n')}
    keepalive 16;
  }
  server {
    listen 127.0.0.1:${port};
    location / {
      proxy_pass http://quivra;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
      proxy_set_header Host $http_host;
      proxy_buffering off;
      proxy_read_timeout 1h;
      proxy_next_upstream off;
      add_header X-Upstream $upstream_addr always;
    }
  }
}
`);
  const proc = spawn(nginx, ['-c', conf, '-p', dir, '-e', path.join(dir, 'error.log')], { stdio: ['ignore', 'pipe', 'pipe'] });
  let log = '';
  proc.stdout.on('data', (d) => { log += d; });
  proc.stderr.on('data', (d) => { log += d; });
  const exited = new Promise((resolve) => proc.on('exit', resolve));
  try {
    await waitForPort(port, proc);
  } catch (e) {
    throw new Error(`nginx did not start: ${e.message}\n${log}`);
  }
  return {
    port,
    url: `http://127.0.0.1:${port}/mcp`,
    stop: async () => {
      if (proc.exitCode === null) proc.kill('SIGTERM');
      await exited;
      fs.rmSync(dir, { recursive: true, force: true });
    },
  };
}
