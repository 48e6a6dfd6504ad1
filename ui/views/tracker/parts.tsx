import { useEffect, useRef, type ReactNode } from 'react';
import type { TodaySummary } from '../../entries/timeEntriesApi';
import type { CapInfo } from '../../tracker/types';
import { Spinner } from '../icons';
import { capLevel, capPercent } from './capInfo';
import { LiveText } from './liveText';
import { formatTotal } from './todaySummaryModel';

// The presentational pieces of the tracker screen; all state comes in through props.

export const cut = (text: string, max = 25): string => (text.length > max ? `${text.slice(0, max)}...` : text);

// hh:mm:ss; hours keep counting past 99.
export function formatClock(totalSeconds: number): string {
  const s = Math.max(0, Math.floor(totalSeconds));
  const pad = (n: number) => String(n).padStart(2, '0');
  return `${pad(Math.floor(s / 3600))}:${pad(Math.floor((s % 3600) / 60))}:${pad(s % 60)}`;
}

export function Badge({ kind, title, children }: { kind: 'offline' | 'warning' | 'info'; title?: string; children: ReactNode }) {
  return (
    <span className={`badge badge--${kind}`} title={title}>
      {children}
    </span>
  );
}

function CloudOffIcon() {
  return (
    <svg width="12" height="12" viewBox="0 0 24 24" fill="none" stroke="currentColor" strokeWidth="2" strokeLinecap="round" aria-hidden="true" focusable="false">
      <path d="M3 3l18 18M7 18h10a4 4 0 0 0 1.5-7.7A6 6 0 0 0 8 7.5M5.2 9.3A4.5 4.5 0 0 0 7 18" />
    </svg>
  );
}

export function ConnectionBadge({ status }: { status: 'checking' | 'online' | 'offline' }) {
  return (
    <Badge kind="offline">
      <CloudOffIcon />
      {status === 'checking' ? 'Checking...' : 'Offline'}
    </Badge>
  );
}

export interface TimerPanelProps {
  running: boolean;
  offline: boolean;
  timezone: string | null | undefined;
  // The clock and today's total follow the controller's tick without re-rendering the panel.
  subscribe: (listener: () => void) => () => void;
  clock: () => string;
  projectLine: { project: string; task: string | null } | null;
  todayTotal: () => string;
  onOpenSummary: () => void;
}

export function TimerPanel({ running, offline, timezone, subscribe, clock, projectLine, todayTotal, onOpenSummary }: TimerPanelProps) {
  const cls = `timer-panel${running ? ' timer-panel--running' : ''}${offline ? ' timer-panel--offline' : ''}`;
  const full = projectLine ? (projectLine.task ? `${projectLine.project} / ${projectLine.task}` : projectLine.project) : '';
  return (
    <section className={cls} aria-label="Timer" data-running={running} data-offline={offline}>
      <div className="timer-panel__zone" title="Timezone used for your tracked time">
        Timezone: <span>{timezone || 'Not set'}</span>
      </div>
      <div className="timer-panel__clock" role="timer" aria-live="off" aria-label="Elapsed time">
        <LiveText subscribe={subscribe} text={clock} />
      </div>
      {projectLine && (
        <div className="timer-panel__project" title={full}>
          {cut(projectLine.project)}
          {projectLine.task ? ` / ${cut(projectLine.task)}` : ''}
          {offline ? ' (offline)' : ''}
        </div>
      )}
      <button type="button" className="timer-panel__today" onClick={onOpenSummary} title="View today's tracking summary and statistics">
        <LiveText subscribe={subscribe} text={() => `Today: ${todayTotal()}`} />
        <span className="timer-panel__details">Details</span>
      </button>
      <div className="feature-pill" aria-hidden="true">
        <span title="AI Idle & Focus Tracking Active">✨ AI Focus Engine</span>
        <span>•</span>
        <span title="Encrypted Local Storage & Sync">🔒 Auto-Sync Active</span>
      </div>
    </section>
  );
}

export function Allowance({ info }: { info: CapInfo }) {
  const level = capLevel(info);
  const unlimited = info.cap === null;
  const used = info.used ?? 0;
  const percent = capPercent(info);
  return (
    <section className="allowance" aria-label="Screenshot allowance">
      <div className="allowance__row">
        <span className="allowance__name" title={info.organizationName || 'Workspace'}>
          {info.organizationName || 'Client Workspace'}
        </span>
        <span className="allowance__used">{unlimited ? `${used} taken` : `${used} / ${info.cap}`}</span>
      </div>
      <div
        className="allowance__bar"
        role="progressbar"
        aria-label="Screenshots used"
        aria-valuemin={0}
        aria-valuemax={100}
        aria-valuenow={Math.round(percent)}
      >
        <span className={`allowance__fill allowance__fill--${level}`} style={{ width: `${percent}%` }} />
      </div>
      <div className={`allowance__remaining allowance__remaining--${level}`} data-level={level}>
        {unlimited ? 'Unlimited plan' : `${info.remaining ?? 0} remaining`}
      </div>
    </section>
  );
}

export interface SummaryDialogProps {
  summary: TodaySummary | null;
  todayTotal: string;
  // Seconds to add to a project's total: the running entry's, for its project only.
  extraForProject: (projectId: number) => number;
  now: number;
  onClose: () => void;
  onOpenWeb: () => void;
}

export function SummaryDialog({ summary, todayTotal, extraForProject, now, onClose, onOpenWeb }: SummaryDialogProps) {
  const closeButton = useRef<HTMLButtonElement>(null);
  useEffect(() => {
    closeButton.current?.focus();
    const onKey = (event: KeyboardEvent) => {
      if (event.key === 'Escape') onClose();
    };
    document.addEventListener('keydown', onKey);
    return () => document.removeEventListener('keydown', onKey);
  }, [onClose]);
  const date =
    summary?.date ||
    new Date(now).toLocaleDateString(undefined, { weekday: 'short', month: 'short', day: 'numeric' });
  return (
    <div
      className="dialog-backdrop"
      onMouseDown={(event) => {
        if (event.target === event.currentTarget) onClose();
      }}
    >
      <div className="dialog card" role="dialog" aria-modal="true" aria-labelledby="summary-title">
        <header className="dialog__header">
          <div>
            <h2 id="summary-title" className="dialog__title">
              Today's Analytics
            </h2>
            <p className="dialog__sub">{date}</p>
          </div>
          <button ref={closeButton} type="button" className="btn btn--ghost btn--icon" title="Close" aria-label="Close" onClick={onClose}>
            ×
          </button>
        </header>
        <div className="stats">
          <div className="stat">
            <span className="stat__label">Total Time Today</span>
            <span className="stat__value">{todayTotal}</span>
            <span className="stat__sub">{summary?.completed_entries_count ?? 0} completed entries</span>
          </div>
          <div className="stat">
            <span className="stat__label">Screenshots</span>
            <span className="stat__value">{summary?.screenshots_count ?? 0}</span>
            <span className="stat__sub">Captured today</span>
          </div>
          <div className="stat">
            <span className="stat__label">Webcam Captures</span>
            <span className="stat__value">{summary?.cam_captures_count ?? 0}</span>
            <span className="stat__sub">Captured today</span>
          </div>
          <div className="stat">
            <span className="stat__label">Activity Score</span>
            <span className="stat__value stat__value--small">Complete Entries </span>
            <span className="stat__sub">
              {summary?.keyboard_count ?? 0} keys · {summary?.mouse_count ?? 0} clicks
            </span>
          </div>
        </div>
        {summary && summary.projects.length > 0 && (
          <section className="summary-projects" aria-labelledby="summary-projects-title">
            <h3 id="summary-projects-title" className="summary-projects__title">
              Projects Worked On Today
            </h3>
            <ul>
              {summary.projects.map((p) => (
                <li key={p.project_id}>
                  <span className="summary-projects__name">{p.project_name}</span>
                  <span className="summary-projects__time">{formatTotal(p.duration_seconds + extraForProject(p.project_id))}</span>
                </li>
              ))}
            </ul>
          </section>
        )}
        <p className="dialog__note">
          Log in to the web dashboard to view complete screenshots, webcam captures, and in-depth timeline analytics.
        </p>
        <button type="button" className="btn btn--primary btn--block" onClick={onOpenWeb}>
          View Complete Analytics on Web
        </button>
      </div>
    </div>
  );
}

export function LoadingScreen() {
  return (
    <main className="loading" aria-busy="true" data-view="tracker">
      <Spinner large />
      <p>Loading...</p>
    </main>
  );
}
