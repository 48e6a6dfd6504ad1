import { createLogger } from '../../foundation/logger';
import { errorMessage } from '../../foundation/timers';
import type { ControllerCore } from '../core';

// A timer that runs without anyone having started it in this run (a restore) still needs
// its project's enforced preferences in the capture services.

const log = createLogger('');

export interface EnforcementRestore {
  evaluate(): void;
}

export function createEnforcementRestore(core: ControllerCore): EnforcementRestore {
  const { deps } = core;
  let restored = false;
  // The project whose loaded enforcement was last noted: the checks after every state change
  // repeat the note at debug level only, until another load is seen.
  let noted: number | null = null;

  async function restore(projectId: number): Promise<void> {
    const port = deps.preferences;
    if (!port) return;
    log.info('[CrashRecovery] Restoring preference enforcement for project', projectId);
    try {
      const prefs = await port.setCurrentProject(projectId);
      if (!prefs) return;
      port.applyRuntimePreferences(prefs, 'enforcement_change');
      const enforcement = port.getEnforcementState?.();
      if (enforcement?.source === 'client_enforced') {
        core.toast('info', enforcement.isUsingCachedPrefs ? 'Client settings restored (cached)' : 'Client settings restored');
      }
    } catch (error) {
      log.error('[CrashRecovery] Failed to restore preference enforcement:', errorMessage(error));
    }
  }

  return {
    evaluate() {
      if (restored) return;
      const port = deps.preferences;
      const s = core.getState();
      const projectId = s.runningEntry?.project_id ?? s.offlineEntry?.project_id ?? null;
      if (!port || typeof projectId !== 'number' || !port.localSettingsLoaded()) return;
      const enforcement = port.getEnforcementState?.();
      // A start loading this project's preferences right now answers for them.
      if (enforcement?.activeProjectId === projectId && enforcement.status === 'loading') {
        noted = null;
        return;
      }
      if (enforcement?.activeProjectId === projectId && enforcement.status === 'ready') {
        if (noted === projectId) {
          log.debug('[CrashRecovery] Enforcement already loaded for project', projectId);
        } else {
          noted = projectId;
          log.info('[CrashRecovery] Enforcement already loaded for project', projectId);
        }
        return;
      }
      noted = null;
      restored = true;
      void restore(projectId);
    },
  };
}
