import type { ComponentType } from 'react';
import type { AppToast } from './appToast';
import { NotificationsView as NotificationsScreenView } from '../notifications/NotificationsView';
import { PreferencesView as PreferencesScreenView } from '../preferences/PreferencesView';
import { TrackerView as TrackerScreenView } from '../tracker/TrackerView';

// The slots of the signed-in freelancer's screens. Each view's issue swaps
// its placeholder for the real component here; the root view needs no other change.

export type AppView = 'tracker' | 'preferences' | 'notifications';

export interface TrackerViewProps {
  // Opens "preferences" or "notifications"; their back buttons return to "tracker".
  navigate: (view: AppView) => void;
  // The app toast of the root view (one at a time, 3000 ms).
  showToast: (toast: AppToast) => void;
  // The tracker stays mounted while another view shows.
  active: boolean;
}

export interface SubViewProps {
  back: () => void;
  showToast: (toast: AppToast) => void;
}

export const TrackerView: ComponentType<TrackerViewProps> = TrackerScreenView;
export const PreferencesView: ComponentType<SubViewProps> = PreferencesScreenView;
export const NotificationsView: ComponentType<SubViewProps> = NotificationsScreenView;
