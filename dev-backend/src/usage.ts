import type { FastifyInstance } from "fastify";
import { nowIso } from "./db.js";
import { ApiError, type AppContext, badRequest, bodyObject, orgScope, pathId, requireUser, strField } from "./http.js";
import { ownEntry } from "./timeEntries.js";

interface UsageItem { type: string; name: string; time_spent: number }

function readItems(v: unknown): UsageItem[] {
  if (!Array.isArray(v) || v.length === 0) throw badRequest("The usage_data field must be a non-empty array.");
  if (v.length > 5000) throw badRequest("The usage_data field may not have more than 5000 items.");
  return v.map((x, i) => {
    if (!x || typeof x !== "object") throw badRequest(`usage_data.${i} must be an object.`);
    const { type, name, time_spent } = x as Record<string, unknown>;
    if (type !== "app" && type !== "browser") throw badRequest(`usage_data.${i}.type must be "app" or "browser".`);
    if (typeof name !== "string" || name === "" || name.length > 1000) throw badRequest(`usage_data.${i}.name must be a non-empty string.`);
    if (typeof time_spent !== "number" || !Number.isSafeInteger(time_spent) || time_spent < 0) {
      throw badRequest(`usage_data.${i}.time_spent must be a non-negative integer.`);
    }
    return { type, name, time_spent };
  });
}

export function registerUsage(app: FastifyInstance, ctx: AppContext): void {
  const { db } = ctx;

  app.post("/time-entries/:id/usage", async (req, reply) => {
    const user = requireUser(ctx, req);
    orgScope(ctx, req, user);
    const entryId = pathId(req.params);
    const b = bodyObject(req);
    const items = readItems(b.usage_data);
    const operationId = strField(b, "operation_id", { max: 128 });
    const payloadHash = strField(b, "payload_hash", { max: 128 });
    const out = db.transaction(() => {
      const entry = ownEntry(db, user.id, entryId);
      if (operationId) {
        const prior = db.prepare("SELECT * FROM usage_uploads WHERE user_id = ? AND operation_id = ?").get(user.id, operationId) as
          | { id: number; time_entry_id: number; payload_hash: string | null; items_count: number; total_seconds: number }
          | undefined;
        if (prior) {
          if (prior.time_entry_id !== entry.id || (payloadHash && prior.payload_hash && prior.payload_hash !== payloadHash)) {
            throw new ApiError(409, "This operation_id was already used with a different payload.", "operation_conflict");
          }
          return { ...prior, duplicate: true };
        }
      }
      const total = items.reduce((s, x) => s + x.time_spent, 0);
      const info = db
        .prepare(
          `INSERT INTO usage_uploads (user_id, time_entry_id, operation_id, payload_hash, items_count, total_seconds, created_at)
           VALUES (?, ?, ?, ?, ?, ?, ?)`,
        )
        .run(user.id, entry.id, operationId, payloadHash, items.length, total, nowIso());
      const ins = db.prepare("INSERT INTO usage_items (upload_id, time_entry_id, type, name, time_spent) VALUES (?, ?, ?, ?, ?)");
      for (const x of items) ins.run(info.lastInsertRowid, entry.id, x.type, x.name, x.time_spent);
      return { id: Number(info.lastInsertRowid), time_entry_id: entry.id, items_count: items.length, total_seconds: total, duplicate: false };
    })();
    reply.code(out.duplicate ? 200 : 201);
    return {
      data: {
        id: out.id, time_entry_id: out.time_entry_id, operation_id: operationId, items_count: out.items_count,
        total_seconds: out.total_seconds, duplicate: out.duplicate,
      },
      message: out.duplicate ? "Usage already recorded." : "Usage recorded.",
    };
  });
}
