import { chmodSync, existsSync, mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { join, resolve } from "node:path";
import { Backend, type BackendOptions } from "./app.js";
import { demoAccounts } from "./seed.js";

const USAGE = `Usage: npm start -- [options]
  --host HOST                 listen address (default 127.0.0.1)
  --port PORT                 API port (default 8000; 0 picks a free one)
  --db PATH|:memory:          SQLite database file (default data/dev.sqlite)
  --seed                      load the demo data into an empty database
  --control                   enable the loopback-only control API
  --control-port PORT         control API port (default API port + 1)
  --control-token TOKEN       secret the control API requires in X-Control-Token
                              (default: VELMORA_CONTROL_TOKEN, else random per start; printed)
  --ws-port PORT              serve the realtime channel on its own port (default: the API port)
  --pusher-key KEY            realtime app key (default: the key the desktop app is built with)
  --pusher-secret SECRET      realtime app secret (default: random per start)
  --update-version VERSION    version offered by the update manifest (default 9.9.9)
  --update-artifact FILE      installer served and signed for updates (default: a generated file)
  --update-key-dir DIR        where the throwaway minisign key pair lives (default .keys/)
  --write-client-config DIR   write DIR/tracker-api-config.json pointing the desktop app here
  --log                       log every request
  --help`;

// npm runs scripts inside this package; paths on the command line mean the caller's directory.
const CALLER_DIR = process.env.INIT_CWD ?? process.cwd();
const fromCaller = (p: string) => resolve(CALLER_DIR, p);

function parseArgs(argv: string[]) {
  const opts: BackendOptions = { db: join(process.cwd(), "data", "dev.sqlite") };
  if (process.env.VELMORA_CONTROL_TOKEN) opts.controlToken = process.env.VELMORA_CONTROL_TOKEN;
  let clientConfigDir: string | null = null;
  const value = (i: number, name: string) => {
    const v = argv[i + 1];
    if (v === undefined || v.startsWith("--")) throw new Error(`${name} needs a value`);
    return v;
  };
  const port = (v: string, name: string) => {
    const n = Number(v);
    if (!Number.isInteger(n) || n < 0 || n > 65535) throw new Error(`${name} must be a port number`);
    return n;
  };
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i];
    switch (a) {
      case "--host": opts.host = value(i++, a); break;
      case "--port": opts.port = port(value(i++, a), a); break;
      case "--db": { const v = value(i++, a); opts.db = v === ":memory:" ? v : fromCaller(v); break; }
      case "--seed": opts.seed = true; break;
      case "--control": opts.control = true; break;
      case "--control-port": opts.controlPort = port(value(i++, a), a); break;
      case "--control-token": opts.controlToken = value(i++, a); break;
      case "--ws-port": opts.wsPort = port(value(i++, a), a); break;
      case "--pusher-key": opts.pusherKey = value(i++, a); break;
      case "--pusher-secret": opts.pusherSecret = value(i++, a); break;
      case "--update-version": opts.updateVersion = value(i++, a); break;
      case "--update-artifact": opts.updateArtifact = fromCaller(value(i++, a)); break;
      case "--update-key-dir": opts.updateKeyDir = fromCaller(value(i++, a)); break;
      case "--write-client-config": clientConfigDir = fromCaller(value(i++, a)); break;
      case "--log": opts.logger = true; break;
      case "--help": case "-h": console.log(USAGE); process.exit(0);
      default: throw new Error(`unknown option ${a}`);
    }
  }
  return { opts, clientConfigDir };
}

/** Points the desktop app of that data dir at this backend, keeping any other keys already there. */
function writeClientConfig(dir: string, apiBaseUrl: string): string {
  mkdirSync(dir, { recursive: true, mode: 0o700 });
  const file = join(dir, "tracker-api-config.json");
  let current: Record<string, unknown> = {};
  if (existsSync(file)) {
    try {
      const parsed = JSON.parse(readFileSync(file, "utf8"));
      if (parsed && typeof parsed === "object" && !Array.isArray(parsed)) current = parsed;
    } catch { /* a broken file is replaced */ }
  }
  writeFileSync(file, JSON.stringify({ ...current, api_base_url: apiBaseUrl }, null, 2) + "\n", { mode: 0o600 });
  chmodSync(file, 0o600);
  return file;
}

async function main() {
  let parsed;
  try {
    parsed = parseArgs(process.argv.slice(2));
  } catch (err) {
    console.error(`[dev-backend] ${(err as Error).message}\n${USAGE}`);
    process.exit(2);
  }
  const { opts, clientConfigDir } = parsed;
  const backend = new Backend(opts);
  try {
    await backend.start();
  } catch (err) {
    console.error(`[dev-backend] could not start: ${(err as Error).message}`);
    process.exit(1);
  }
  console.log(`[dev-backend] database ${opts.db}`);
  if (opts.seed) {
    console.log("[dev-backend] demo accounts:");
    for (const a of demoAccounts()) console.log(`[dev-backend]   ${a.email} / ${a.password}  (${a.description})`);
  }
  console.log(`[dev-backend] realtime ws://${backend.host}:${backend.realtimePort}/app/${backend.ctx.config.pusherKey}`);
  if (backend.control) {
    console.log(`[dev-backend] control ${backend.controlUrl}`);
    console.log(`[dev-backend] control token ${backend.controlToken}`);
  }
  if (clientConfigDir) console.log(`[dev-backend] wrote ${writeClientConfig(clientConfigDir, backend.apiBaseUrl)}`);
  console.log(`[dev-backend] listening on ${backend.apiBaseUrl}`);

  let stopping = false;
  const stop = async () => {
    if (stopping) return;
    stopping = true;
    await backend.close().catch(() => undefined);
    process.exit(0);
  };
  process.on("SIGINT", stop);
  process.on("SIGTERM", stop);
}

main();
