import { http } from '../../foundation/http';

// The active organisation that every request carries; sync runs switch it per group
// or per stop and put the previous one back.
export interface OrgContext {
  get(): number | null;
  set(id: number | null): void;
}

export const httpOrgContext: OrgContext = {
  get: () => http.getActiveOrganizationId(),
  set: (id) => http.setActiveOrganizationId(id),
};
