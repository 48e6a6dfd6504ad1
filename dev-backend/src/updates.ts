import { execFileSync } from "node:child_process";
import { existsSync, mkdirSync, readFileSync, statSync, writeFileSync } from "node:fs";
import { basename, join } from "node:path";
import type { FastifyInstance } from "fastify";
import { ApiError, type AppContext, type UpdateConfig } from "./http.js";

export interface SigningKeys { publicKeyFile: string; secretKeyFile: string; publicKeyText: string; publicKeyBase64: string }

/** A throwaway minisign key pair for local update tests, made once per key folder (never committed). */
export function ensureKeys(dir: string): SigningKeys {
  mkdirSync(dir, { recursive: true, mode: 0o700 });
  const pub = join(dir, "update.pub");
  const sec = join(dir, "update.key");
  if (!existsSync(pub) || !existsSync(sec)) {
    execFileSync("minisign", ["-G", "-W", "-f", "-p", pub, "-s", sec], { stdio: ["ignore", "ignore", "pipe"] });
  }
  const text = readFileSync(pub, "utf8");
  return { publicKeyFile: pub, secretKeyFile: sec, publicKeyText: text, publicKeyBase64: Buffer.from(text).toString("base64") };
}

function artifactFor(cfg: UpdateConfig): string {
  if (cfg.artifactPath) return cfg.artifactPath;
  const file = join(cfg.keyDir, `velmora-setup-${cfg.version}.bin`);
  if (!existsSync(file)) writeFileSync(file, `Velmora test installer ${cfg.version}\n`);
  return file;
}

/**
 * Signs the artifact for one platform when that signature is missing or older than the file. The
 * trusted comment names the version and the platform ("velmora 1.0.6 linux-x86_64"), as the release
 * script writes it: the app believes an offered version only when its signature says so.
 */
function signatureOf(keys: SigningKeys, artifact: string, version: string, platform: string): string {
  const sig = `${artifact}.${version}.${platform}.minisig`;
  if (!existsSync(sig) || statSync(sig).mtimeMs < statSync(artifact).mtimeMs) {
    execFileSync("minisign", ["-S", "-s", keys.secretKeyFile, "-m", artifact, "-x", sig, "-t", `velmora ${version} ${platform}`], {
      stdio: ["ignore", "ignore", "pipe"],
    });
  }
  return readFileSync(sig).toString("base64");
}

export function buildManifest(ctx: AppContext, target: string, arch: string) {
  const cfg = ctx.config.update;
  const requested = `${target}-${arch}`;
  const platforms: Record<string, { url: string; signature: string }> = {};
  let url: string;
  try {
    const keys = ensureKeys(cfg.keyDir);
    const artifact = artifactFor(cfg);
    url = `${ctx.publicBaseUrl()}/api/v1/desktop/artifacts/${encodeURIComponent(basename(artifact))}`;
    for (const platform of new Set(["windows-x86_64", "linux-x86_64", requested])) {
      platforms[platform] = { url, signature: signatureOf(keys, artifact, cfg.version, platform) };
    }
  } catch (err) {
    throw new ApiError(503, `Update signing is unavailable: ${(err as Error).message.split("\n")[0]}`, "update_unavailable");
  }
  return {
    version: cfg.version,
    notes: cfg.notes,
    pub_date: cfg.pubDate,
    platforms,
    url,
    signature: platforms[requested]!.signature,
  };
}

export function registerUpdates(app: FastifyInstance, ctx: AppContext): void {
  app.get("/desktop/update-manifest/:target/:arch/:current_version", async (req) => {
    const p = req.params as { target: string; arch: string; current_version: string };
    for (const v of [p.target, p.arch, p.current_version]) {
      if (!/^[A-Za-z0-9._-]{1,64}$/.test(v)) throw new ApiError(422, "Invalid target, arch or version.", "validation_failed");
    }
    return buildManifest(ctx, p.target, p.arch);
  });

  app.get("/desktop/artifacts/:name", async (req, reply) => {
    const name = (req.params as { name: string }).name;
    const cfg = ctx.config.update;
    const artifact = artifactFor(cfg);
    if (name !== basename(artifact)) throw new ApiError(404, "Artifact not found.", "not_found");
    reply.type("application/octet-stream");
    return readFileSync(artifact);
  });
}
