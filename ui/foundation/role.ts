import type { AuthUser, SimplifiedRole } from './authApi';

const ROLES: readonly string[] = ['freelancer', 'client', 'admin'];

// `simplified_role` when present, else from the role slugs.
export function deriveSimplifiedRole(user: Pick<AuthUser, 'simplified_role' | 'roles'> | null | undefined): SimplifiedRole | null {
  if (!user) return null;
  const given = user.simplified_role;
  if (typeof given === 'string' && ROLES.includes(given)) return given;
  const slugs = Array.isArray(user.roles)
    ? user.roles.map((role) => (role && typeof role.slug === 'string' ? role.slug : ''))
    : [];
  if (slugs.some((slug) => slug === 'owner' || slug === 'admin' || slug === 'manager')) return 'admin';
  if (slugs.includes('client')) return 'client';
  if (slugs.includes('employee')) return 'freelancer';
  return null;
}

export interface AccountFlags {
  accountType: string | null;
  isClientAccount: boolean;
  isFreelancerAccount: boolean;
  simplifiedRole: SimplifiedRole | null;
  isFreelancer: boolean;
  isClient: boolean;
  isAdmin: boolean;
}

export function accountFlags(user: AuthUser | null): AccountFlags {
  const accountType = user && typeof user.account_type === 'string' ? user.account_type : null;
  const simplifiedRole = deriveSimplifiedRole(user);
  return {
    accountType,
    isClientAccount: accountType === 'client',
    isFreelancerAccount: accountType === 'freelancer',
    simplifiedRole,
    isFreelancer: simplifiedRole === 'freelancer',
    isClient: simplifiedRole === 'client',
    isAdmin: simplifiedRole === 'admin',
  };
}
