import assert from "node:assert/strict";
import { spawn, type ChildProcess } from "node:child_process";
import { mkdtempSync, readFileSync, statSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { describe, it } from "node:test";
import { fileURLToPath } from "node:url";

const PKG = join(fileURLToPath(import.meta.url), "..", "..");

/** Starts the real command line and waits for its ready line. */
function startCli(args: string[]): Promise<{ child: ChildProcess; url: string; output: () => string }> {
  const child = spawn(process.execPath, ["--import", "tsx", "src/main.ts", ...args], { cwd: PKG, stdio: ["ignore", "pipe", "pipe"] });
  let out = "";
  return new Promise((resolve, reject) => {
    const onData = (d: Buffer) => {
      out += d.toString();
      const m = /\[dev-backend\] listening on (http:\/\/\S+)/.exec(out);
      if (m) resolve({ child, url: m[1], output: () => out });
    };
    child.stdout!.on("data", onData);
    child.stderr!.on("data", (d) => (out += d.toString()));
    child.on("exit", (code) => reject(new Error(`exited ${code}: ${out}`)));
  });
}

function stop(child: ChildProcess): Promise<void> {
  return new Promise((resolve) => {
    child.removeAllListeners("exit");
    child.on("exit", () => resolve());
    child.kill("SIGTERM");
  });
}

describe("command line", () => {
  it("starts seeded on a file database, writes the client config, and keeps data across a restart", async () => {
    const dir = mkdtempSync(join(tmpdir(), "velmora-cli-"));
    const db = join(dir, "dev.sqlite");
    const dataDir = join(dir, "app-data");
    const common = ["--port", "0", "--control-port", "0", "--db", db, "--update-key-dir", join(dir, "keys")];

    const first = await startCli([...common, "--seed", "--control", "--write-client-config", dataDir]);
    try {
      assert.match(first.url, /^http:\/\/127\.0\.0\.1:\d+\/api\/v1$/);
      assert.match(first.output(), /ana@example\.com \/ velmora-demo/);
      const cfgFile = join(dataDir, "tracker-api-config.json");
      assert.deepEqual(JSON.parse(readFileSync(cfgFile, "utf8")), { api_base_url: first.url });
      assert.equal(statSync(cfgFile).mode & 0o777, 0o600);
      const login = await fetch(`${first.url}/auth/login`, {
        method: "POST", headers: { "Content-Type": "application/json" },
        body: JSON.stringify({ email: "ben@example.com", password: "velmora-demo" }),
      });
      const token = ((await login.json()) as any).data.token;
      const start = await fetch(`${first.url}/time-entries`, {
        method: "POST", headers: { "Content-Type": "application/json", Authorization: `Bearer ${token}` },
        body: JSON.stringify({ project_id: 7 }),
      });
      assert.equal(start.status, 201);
      await stop(first.child);

      const second = await startCli([...common, "--seed"]);
      try {
        const running = await fetch(`${second.url}/time-entries/running`, { headers: { Authorization: `Bearer ${token}` } });
        assert.equal(running.status, 200);
        assert.equal(((await running.json()) as any).data.project_id, 7);
      } finally {
        await stop(second.child);
      }
    } finally {
      if (first.child.exitCode === null) await stop(first.child);
    }
  });

  it("refuses an unknown option with a usage text", async () => {
    await assert.rejects(startCli(["--bogus"]), /unknown option --bogus/);
  });
});
