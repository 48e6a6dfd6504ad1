import { PRODUCTION_API_BASE_URL } from './apiConfig';

// Every backend path the client calls, relative to the API base URL. API modules
// build their requests from here so a path lives in one place.

export type Id = number | string;
const seg = (id: Id) => encodeURIComponent(String(id));

export const endpoints = {
  auth: {
    login: '/auth/login',
    selectPersona: '/auth/select-persona',
    logout: '/auth/logout',
    // Also the reachability probe.
    me: '/auth/me',
  },
  catalogue: {
    myClients: '/me/clients',
    clientProjects: (clientId: Id) => `/clients/${seg(clientId)}/projects`,
    assignedProjectTasks: (projectId: Id) => `/projects/${seg(projectId)}/tasks?assigned_only=1`,
    bootstrap: '/sync/bootstrap',
  },
  timeEntries: {
    create: '/time-entries',
    running: '/time-entries/running',
    byId: (id: Id) => `/time-entries/${seg(id)}`,
    stop: (id: Id) => `/time-entries/${seg(id)}/stop`,
    forceStop: '/time-entries/force-stop',
    reconcileOffline: '/time-entries/reconcile-offline',
    syncConflicts: '/time-entries/sync-conflicts',
    resolveSyncConflict: (id: Id) => `/time-entries/sync-conflicts/${seg(id)}/resolve`,
    todaySummary: '/reports/today-summary',
  },
  sync: {
    timeEntriesBatch: '/sync/time-entries/batch',
    timeEntriesReconcile: '/sync/time-entries/reconcile',
    camCapturesBatch: '/cam-captures/batch-sync',
    camCapturesReconcile: '/cam-captures/reconcile',
  },
  preferences: {
    effective: (projectId: Id) => `/projects/${seg(projectId)}/effective-preferences`,
  },
  notifications: {
    list: '/notifications',
    unreadCount: '/notifications/unread-count',
    markRead: (id: Id) => `/notifications/${seg(id)}/read`,
    markAllRead: '/notifications/read-all',
    clearAll: '/notifications/clear-all',
    broadcastingAuth: '/broadcasting/auth',
  },
  screenshots: {
    quota: '/me/screenshot-quota',
    // multipart
    upload: (timeEntryId: Id) => `/time-entries/${seg(timeEntryId)}/screenshots`,
    reconcile: '/screenshots/reconcile',
  },
  camCaptures: {
    // multipart
    upload: '/cam-captures/upload',
  },
  usage: {
    record: (timeEntryId: Id) => `/time-entries/${seg(timeEntryId)}/usage`,
  },
} as const;

// The updater fills the placeholders; the manifest always comes from the production host.
export const UPDATE_MANIFEST_URL_TEMPLATE = `${new URL(PRODUCTION_API_BASE_URL).origin}/api/v1/desktop/update-manifest/{{target}}/{{arch}}/{{current_version}}`;
