import { DEVELOPMENT_API_BASE_URL, LOCAL_API_BASE_URL, PRODUCTION_API_BASE_URL, isLocalApiBaseUrl } from '../../foundation/apiConfig';

// The hidden backend switch of the sign-in screen.

export type Environment = 'local' | 'dev' | 'live';

// The development host marker: the development API host itself, which only that host carries.
export const DEVELOPMENT_HOST_MARKER: string = hostOf(DEVELOPMENT_API_BASE_URL);

function hostOf(url: string): string {
  try {
    return new URL(url).host;
  } catch {
    return url;
  }
}

export function environmentOf(url: string | null | undefined): Environment {
  if (!url) return 'live';
  if (isLocalApiBaseUrl(url)) return 'local';
  if (DEVELOPMENT_HOST_MARKER && url.includes(DEVELOPMENT_HOST_MARKER)) return 'dev';
  return 'live';
}

export function apiBaseUrlOf(environment: Environment): string {
  switch (environment) {
    case 'local':
      return LOCAL_API_BASE_URL;
    case 'dev':
      return DEVELOPMENT_API_BASE_URL;
    case 'live':
      return PRODUCTION_API_BASE_URL;
  }
}

export const SWITCHABLE_ENVIRONMENTS: readonly { environment: Environment; label: string }[] = [
  { environment: 'dev', label: '🛠️ Dev' },
  { environment: 'live', label: '🚀 Live' },
];
