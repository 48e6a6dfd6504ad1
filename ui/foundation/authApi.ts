import { endpoints } from './endpoints';
import { http, type HttpClient } from './http';
import { log } from './logger';

// The authentication calls. Errors are the REST client's HttpError.

export type SimplifiedRole = 'freelancer' | 'client' | 'admin';

// The signed-in user as the client reads it; every other field the backend sends is kept.
export interface AuthUser {
  id: number;
  name: string;
  email: string;
  account_type?: string;
  simplified_role?: SimplifiedRole | null;
  roles?: { slug: string }[];
  timezone?: string | null;
  organization_id?: number;
  organization?: { name: string } | null;
  [key: string]: unknown;
}

export interface Persona {
  user_id: number;
  organization_name: string;
  simplified_role: SimplifiedRole;
  [key: string]: unknown;
}

export interface LoginCredentials {
  email: string;
  password: string;
}

export interface SessionAnswer {
  data: { token: string; user: AuthUser; [key: string]: unknown };
}

export interface MultiPersonaAnswer {
  data: { requires_persona_selection: true; pre_auth_token: string; personas: Persona[]; [key: string]: unknown };
}

export type LoginAnswer = SessionAnswer | MultiPersonaAnswer;

export interface SelectPersonaRequest {
  pre_auth_token: string;
  user_id: number;
}

export interface AuthApi {
  login: (credentials: LoginCredentials) => Promise<LoginAnswer>;
  selectPersona: (request: SelectPersonaRequest) => Promise<SessionAnswer>;
  logout: () => Promise<void>;
  me: () => Promise<AuthUser | null>;
}

// A multi-persona answer exactly when `data.requires_persona_selection` is the boolean true.
export function isMultiPersonaAnswer(answer: unknown): answer is MultiPersonaAnswer {
  if (typeof answer !== 'object' || answer === null) return false;
  const data = (answer as { data?: unknown }).data;
  return typeof data === 'object' && data !== null && (data as Record<string, unknown>).requires_persona_selection === true;
}

export function createAuthApi(client: HttpClient = http): AuthApi {
  return {
    async login(credentials) {
      log.info('[DesktopMultiPersona] Attempting login...');
      const answer = await client.post<LoginAnswer>(endpoints.auth.login, {
        email: credentials.email,
        password: credentials.password,
      });
      if (isMultiPersonaAnswer(answer)) {
        const personas = Array.isArray(answer.data.personas) ? answer.data.personas : [];
        log.info('[DesktopMultiPersona] Multi-persona response received, persona count:', personas.length);
      } else {
        log.info('[DesktopMultiPersona] Single persona login successful');
      }
      return answer;
    },

    async selectPersona(request) {
      log.info('[DesktopMultiPersona] Selecting persona, user_id:', request.user_id);
      const answer = await client.post<SessionAnswer>(endpoints.auth.selectPersona, {
        pre_auth_token: request.pre_auth_token,
        user_id: request.user_id,
      });
      log.info('[DesktopMultiPersona] Persona selection successful');
      return answer;
    },

    async logout() {
      await client.post(endpoints.auth.logout);
    },

    async me() {
      const answer = await client.getShared<{ data?: { user?: AuthUser | null } } | null>(endpoints.auth.me);
      return answer?.data?.user ?? null;
    },
  };
}

export const authApi: AuthApi = createAuthApi();
