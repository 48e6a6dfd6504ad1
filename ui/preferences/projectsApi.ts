import { createLogger } from '../foundation/logger';
import { endpoints } from '../foundation/endpoints';
import { http as defaultHttp, HttpError, type HttpClient } from '../foundation/http';
import type { ProjectPreferencesAnswer } from './types';

const projectsLog = createLogger('Projects');
const apiLog = createLogger('ProjectsApi');

// The project's effective preferences as the server answers them; null when the project has none (404).
export async function getEffectivePreferences(
  projectId: number,
  client: HttpClient = defaultHttp,
  options: { fresh?: boolean } = {},
): Promise<ProjectPreferencesAnswer | null> {
  try {
    const answer = await client.getShared<{ data?: ProjectPreferencesAnswer | null }>(endpoints.preferences.effective(projectId), options);
    return answer?.data ?? null;
  } catch (error) {
    if (error instanceof HttpError && error.status === 404) {
      projectsLog.info(`No effective preferences for project ${projectId}`);
      return null;
    }
    const status = error instanceof HttpError ? error.status : 'unknown';
    apiLog.warn(`Failed to fetch preferences (status=${String(status)}), re-throwing`);
    throw error;
  }
}
