import { useState } from 'react';
import { useAuth } from '../../foundation/AuthProvider';
import { createNetworkMonitor } from '../../foundation/networkStatus';
import { createDefaultTrackingController, type TrackerToast } from '../../tracker/trackingController';
import type { AppToast } from '../app/appToast';
import type { TrackerViewProps } from '../app/screens';
import { SyncIndicator } from '../sync/SyncIndicator';
import { calculateLocalSummary } from './localSummary';
import { TrackerScreen } from './TrackerScreen';
import { openWebAnalytics } from './webAnalytics';

// The app's toast has no warning kind yet: warnings show in the neutral style.
function toAppToast(toast: TrackerToast): AppToast {
  return { type: toast.type === 'warning' ? 'info' : toast.type, text: toast.text };
}

// The signed-in freelancer's main screen with the real controller, network monitor and stores.
export function TrackerView({ navigate, showToast }: TrackerViewProps) {
  const auth = useAuth();
  const [network] = useState(() => createNetworkMonitor());
  const [controller] = useState(() => createDefaultTrackingController({ network }));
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
