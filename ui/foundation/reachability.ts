import { getApiBaseUrlSync } from './apiConfig';
import { getCommonHeaders } from './http';
import { nativeFetch } from './nativeFetch';
import { errorMessage, isoNow, sleep, systemScheduler, type Scheduler } from './timers';
import { log } from './logger';

export interface ReachabilityResult {
  reachable: boolean;
  authValid: boolean;
}

export const PROBE_LIMIT_MS = 8000;
export const PROBE_RETRY_DELAY_MS = 400;

const UNREACHABLE: ReachabilityResult = { reachable: false, authValid: false };

// "Online" means the backend answered GET /auth/me with any status; the answer's
// status doubles as a cheap session check. The body is never read.
export function createReachabilityProbe(scheduler: Scheduler = systemScheduler) {
  async function checkBackendReachable(retries = 1): Promise<ReachabilityResult> {
    const time = isoNow(scheduler);
    try {
      const baseUrl = getApiBaseUrlSync();
      const headers = await getCommonHeaders();
      const hasToken = headers.Authorization !== undefined;
      const controller = new AbortController();
      const timer = scheduler.setTimeout(() => controller.abort(), PROBE_LIMIT_MS);
      let status: number;
      try {
        status = (await nativeFetch(`${baseUrl}/auth/me`, { method: 'GET', headers, signal: controller.signal }))
          .status;
      } catch (error) {
        log.warn(`[Network] ${time} check (${baseUrl}): reachable=false (fetch error: ${errorMessage(error)})`);
        if (retries > 0) {
          log.warn('[Network] Reachability check failed, retrying once before marking offline...');
          await sleep(PROBE_RETRY_DELAY_MS, scheduler);
          return checkBackendReachable(retries - 1);
        }
        return UNREACHABLE;
      } finally {
        scheduler.clearTimeout(timer);
      }
      return classify(status, hasToken, time, baseUrl);
    } catch (error) {
      log.warn(`[Network] ${time} check: reachable=false (outer error: ${errorMessage(error)})`);
      return UNREACHABLE;
    }
  }

  async function isBackendReachable(): Promise<boolean> {
    return (await checkBackendReachable(1)).reachable;
  }

  return { checkBackendReachable, isBackendReachable };
}

function classify(status: number, hasToken: boolean, time: string, baseUrl: string): ReachabilityResult {
  if (status === 401 || status === 403 || status === 419) {
    const authValid = hasToken && status !== 401;
    log.info(
      `[Network] ${time} check (${baseUrl}): reachable=true, authValid=${String(authValid)} (HTTP ${status})`,
    );
    return { reachable: true, authValid };
  }
  log.info(`[Network] ${time} check (${baseUrl}): reachable=true (HTTP ${status})`);
  return { reachable: true, authValid: status >= 200 && status < 300 ? true : hasToken };
}

const probe = createReachabilityProbe();
export const checkBackendReachable = probe.checkBackendReachable;
export const isBackendReachable = probe.isBackendReachable;
