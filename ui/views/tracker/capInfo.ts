import type { Client } from '../../foundation/catalogueApi';
import type { CapInfo } from '../../tracker/types';
import { log } from '../../foundation/logger';

// The screenshot allowance of the workspace being tracked for. The clients list carries
// each client's allowance; a cap store with fresher figures joins through `CapSource`.

export interface CapSource {
  get(organizationId: number): Promise<Partial<CapInfo> | null>;
  refreshOrgQuota?(organizationId: number, organizationName: string | null): Promise<Partial<CapInfo> | null>;
}

export interface CapInputs {
  clients: Client[];
  clientSelectionMode: boolean;
  selectedClientId: number | null;
  // The organisation when no client decides: active, else the project's, else the user's.
  fallbackOrganizationId: number | null;
  fallbackOrganizationName: string | null;
  online: boolean;
}

const num = (value: unknown): number | null => (typeof value === 'number' && Number.isFinite(value) ? value : null);

function merge(base: CapInfo, extra: Partial<CapInfo> | null | undefined): CapInfo {
  if (!extra) return base;
  const next = { ...base };
  for (const key of ['cap', 'used', 'remaining', 'organizationName', 'planKey'] as const) {
    if (extra[key] !== undefined) (next as Record<string, unknown>)[key] = extra[key];
  }
  return next;
}

// Calls `publish` with each better answer: the list's figures first, the store's, then the server's.
export async function computeCapInfo(
  inputs: CapInputs,
  publish: (info: CapInfo | null) => void,
  source: CapSource | null = null,
): Promise<void> {
  try {
    if (inputs.clients.length > 0) {
      const client = inputs.clients.find((c) => Number(c.id) === Number(inputs.selectedClientId));
      if (!client) {
        if (inputs.clientSelectionMode) publish(null);
        return;
      }
      let info: CapInfo = {
        cap: num(client.screenshots_cap),
        used: num(client.screenshots_used),
        remaining: num(client.screenshots_remaining),
        organizationName: client.organization_name || client.name,
        planKey: client.plan_key ?? null,
      };
      publish(info);
      const org = Number(client.organization_id);
      if (source) {
        info = merge(info, await source.get(org));
        publish(info);
        if (inputs.online && source.refreshOrgQuota) {
          try {
            publish(merge(info, await source.refreshOrgQuota(org, info.organizationName)));
          } catch (error) {
            log.error('[ScreenshotCap] Background refresh failed:', error);
          }
        }
      }
      return;
    }
    const org = inputs.fallbackOrganizationId;
    if (org === null || !source) return;
    const stored = await source.get(org);
    let info: CapInfo = merge(
      { cap: null, used: null, remaining: null, organizationName: inputs.fallbackOrganizationName, planKey: null },
      stored,
    );
    if (stored) publish(info);
    if (inputs.online && source.refreshOrgQuota) {
      try {
        info = merge(info, await source.refreshOrgQuota(org, inputs.fallbackOrganizationName));
        publish(info);
      } catch (error) {
        log.error('[ScreenshotCap] Background org refresh failed:', error);
      }
    }
  } catch (error) {
    log.error('[ScreenshotCap] Error updating cap data:', error);
  }
}

export type CapLevel = 'ok' | 'warning' | 'exhausted';

export function capLevel(info: CapInfo): CapLevel {
  if (info.cap === null) return 'ok';
  const remaining = info.remaining ?? 0;
  if (remaining <= 0) return 'exhausted';
  return remaining <= Math.ceil(info.cap * 0.15) ? 'warning' : 'ok';
}

export function capPercent(info: CapInfo): number {
  if (info.cap === null) return 100;
  if (info.cap <= 0) return 100;
  return Math.min(100, Math.max(0, ((info.used ?? 0) / info.cap) * 100));
}
