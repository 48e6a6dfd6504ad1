import { useEffect, useState } from 'react';
import type { DesktopCapabilityReport } from '../../foundation/bridgeTypes';
import { createLogger } from '../../foundation/logger';
import { capabilityLines, capabilitySummary } from '../../desktop/desktopCapabilities';

const panelLog = createLogger('ThisDesktop');

export interface ThisDesktopPanelProps {
  load: () => Promise<DesktopCapabilityReport>;
  // Opens where the GNOME Shell extension is explained and installed.
  openExtensionHelp?: () => void;
}

// "This desktop": what Velmora can see and do in this session, and how.
export function ThisDesktopPanel({ load, openExtensionHelp }: ThisDesktopPanelProps) {
  const [report, setReport] = useState<DesktopCapabilityReport | null>(null);
  const [failed, setFailed] = useState(false);
  useEffect(() => {
    let live = true;
    load().then(
      (r) => live && setReport(r),
      (error: unknown) => {
        panelLog.warn('Capability report failed:', error);
        if (live) setFailed(true);
      },
    );
    return () => {
      live = false;
    };
  }, [load]);

  if (failed) return <p className="pref-section__loading">The desktop's capabilities could not be read.</p>;
  if (!report) return <p className="pref-section__loading">Loading...</p>;
  return (
    <div className="this-desktop" aria-label="This desktop">
      <p className="this-desktop__summary">{capabilitySummary(report)}</p>
      <ul className="this-desktop__list">
        {capabilityLines(report).map((line) => (
          <li key={line.name} className={`this-desktop__item this-desktop__item--${report.capabilities[line.name].state}`} data-capability={line.name}>
            <span className="this-desktop__mark" aria-hidden="true">
              {line.mark}
            </span>
            <span className="this-desktop__label">{line.label}</span>
            <span className="this-desktop__text">{line.text}</span>
            {line.needsExtension && openExtensionHelp && (
              <button type="button" className="pref-link this-desktop__install" onClick={openExtensionHelp}>
                Install…
              </button>
            )}
          </li>
        ))}
      </ul>
    </div>
  );
}
