/// <reference types="vite/client" />
// Types the `test` section of the Vite config for the type check.
/// <reference types="vitest/config" />

interface ImportMetaEnv {
  readonly DEV: boolean;
  readonly MODE: string;
  readonly VITE_PRODUCTION_API_BASE_URL?: string;
  readonly VITE_DEVELOPMENT_API_BASE_URL?: string;
  readonly VITE_REALTIME_APP_KEY?: string;
  readonly VITE_REALTIME_CLUSTER?: string;
  readonly VITE_REALTIME_HOST?: string;
  readonly VITE_REALTIME_PORT?: string;
  readonly VITE_REALTIME_TLS?: string;
}

interface ImportMeta {
  readonly env: ImportMetaEnv;
}
