import { useEffect, useRef, useState } from 'react';
import { queueService } from '../../entries/queueService';
import { getSyncMedia } from '../../entries/sync/mediaQueues';
import type { TodaySummary } from '../../entries/timeEntriesApi';
import { useAuth } from '../../foundation/AuthProvider';
import { createNetworkMonitor } from '../../foundation/networkStatus';
import { trackerSeams } from '../../tracker/seams';
import { calculateLocalTodaySummary } from '../../tracker/todaySummary';
import { installSystemEvents, supportsSystemEvents } from '../../tracker/systemEvents/installSystemEvents';
import { createDefaultTrackingController, type TrackerToast } from '../../tracker/trackingController';
import type { AppToast } from '../app/appToast';
import type { TrackerViewProps } from '../app/screens';
import { SyncIndicator } from '../sync/SyncIndicator';
import { TrackerScreen } from './TrackerScreen';
import { openWebAnalytics } from './webAnalytics';

// Each toast keeps its own kind and time.
function toAppToast(toast: TrackerToast): AppToast {
  return { type: toast.type, text: toast.text, durationMs: toast.durationMs };
}

// Today's totals from the offline queue and the evidence queues, when the server's are out of reach.
async function calculateLocalSummary(timeZone: string | null): Promise<TodaySummary> {
  const screenshot = trackerSeams().services.screenshot;
  const camCaptures = getSyncMedia().camCaptures;
  const [entries, screenshotsCount, camCapturesCount] = await Promise.all([
    queueService.getPendingEntries(),
    screenshot ? screenshot.getQueuedCount() : Promise.resolve(0),
    camCaptures ? camCaptures.getPending().then((items) => items.length) : Promise.resolve(0),
  ]);
  return calculateLocalTodaySummary({ entries, timeZone, nowMs: Date.now(), screenshotsCount, camCapturesCount });
}

// The signed-in freelancer's main screen with the real controller, network monitor and stores.
export function TrackerView({ navigate, showToast }: TrackerViewProps) {
  const auth = useAuth();
  const [network] = useState(() => createNetworkMonitor());
  const [controller] = useState(() => createDefaultTrackingController({ network }));
  // Lock, sleep, idle and shutdown handling lives as long as the screen.
  const toastRef = useRef(showToast);
  useEffect(() => {
    toastRef.current = showToast;
  });
  useEffect(() => {
    if (!supportsSystemEvents(controller)) return undefined;
    return installSystemEvents(controller, { showToast: (toast) => toastRef.current(toAppToast(toast)) }).uninstall;
  }, [controller]);
  return (
    <TrackerScreen
      controller={controller}
      network={network}
      user={auth.user}
      navigate={navigate}
      showToast={(toast) => showToast(toAppToast(toast))}
      refreshUser={auth.refreshUser}
      calculateLocalSummary={() => calculateLocalSummary(auth.user?.timezone ?? null)}
      openWebAnalytics={(email) => openWebAnalytics(email)}
      syncIndicator={(onNotice) => (
        <SyncIndicator onNotice={(notice) => onNotice({ type: notice.kind, text: notice.message, durationMs: 5000 })} />
      )}
    />
  );
}
