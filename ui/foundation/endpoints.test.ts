import { describe, expect, it } from 'vitest';
import { endpoints, UPDATE_MANIFEST_URL_TEMPLATE } from './endpoints';

describe('endpoints', () => {
  it.each([
    [endpoints.catalogue.clientProjects(4), '/clients/4/projects'],
    [endpoints.catalogue.assignedProjectTasks(9), '/projects/9/tasks?assigned_only=1'],
    [endpoints.timeEntries.stop(12), '/time-entries/12/stop'],
    [endpoints.timeEntries.resolveSyncConflict(3), '/time-entries/sync-conflicts/3/resolve'],
    [endpoints.screenshots.upload(5), '/time-entries/5/screenshots'],
    [endpoints.usage.record(5), '/time-entries/5/usage'],
    [endpoints.notifications.markRead('a/b'), '/notifications/a%2Fb/read'],
  ])('%s', (built, expected) => {
    expect(built).toBe(expected);
  });

  it('takes the update manifest from the production host', () => {
    expect(UPDATE_MANIFEST_URL_TEMPLATE).toBe(
      'https://api.velmora.app/api/v1/desktop/update-manifest/{{target}}/{{arch}}/{{current_version}}',
    );
  });
});
