import { describe, expect, it } from 'vitest';
import { accountFlags, deriveSimplifiedRole } from './role';
import type { AuthUser } from './authApi';

describe('deriveSimplifiedRole', () => {
  it.each([
    ['simplified_role "freelancer"', { simplified_role: 'freelancer', roles: [{ slug: 'owner' }] }, 'freelancer'],
    ['simplified_role "client"', { simplified_role: 'client' }, 'client'],
    ['simplified_role "admin"', { simplified_role: 'admin', roles: [{ slug: 'employee' }] }, 'admin'],
    ['slug "owner"', { roles: [{ slug: 'owner' }] }, 'admin'],
    ['slug "admin"', { roles: [{ slug: 'admin' }] }, 'admin'],
    ['slug "manager"', { roles: [{ slug: 'manager' }] }, 'admin'],
    ['slugs "employee" and "manager"', { roles: [{ slug: 'employee' }, { slug: 'manager' }] }, 'admin'],
    ['slugs "client" and "owner"', { roles: [{ slug: 'client' }, { slug: 'owner' }] }, 'admin'],
    ['slugs "employee" and "client"', { roles: [{ slug: 'employee' }, { slug: 'client' }] }, 'client'],
    ['slug "client"', { roles: [{ slug: 'client' }] }, 'client'],
    ['slug "employee"', { roles: [{ slug: 'employee' }] }, 'freelancer'],
    ['slug "viewer" only', { roles: [{ slug: 'viewer' }] }, null],
    ['no roles', { roles: [] }, null],
    ['nothing at all', {}, null],
    ['simplified_role null falls back to slugs', { simplified_role: null, roles: [{ slug: 'employee' }] }, 'freelancer'],
    ['an unknown simplified_role falls back to slugs', { simplified_role: 'guest', roles: [{ slug: 'client' }] }, 'client'],
  ])('%s → %s', (_name, user, role) => {
    expect(deriveSimplifiedRole(user as Partial<AuthUser>)).toBe(role);
  });

  it('no user has no role', () => {
    expect(deriveSimplifiedRole(null)).toBeNull();
  });
});

describe('accountFlags', () => {
  it('reads the account type and the simplified role separately', () => {
    const user = { id: 7, name: 'Olivia', email: 'o@x.y', account_type: 'freelancer', roles: [{ slug: 'owner' }, { slug: 'manager' }] };
    expect(accountFlags(user)).toEqual({
      accountType: 'freelancer',
      isClientAccount: false,
      isFreelancerAccount: true,
      simplifiedRole: 'admin',
      isFreelancer: false,
      isClient: false,
      isAdmin: true,
    });
  });

  it('a client account', () => {
    expect(accountFlags({ id: 6, name: 'Clara', email: 'c@x.y', account_type: 'client', simplified_role: 'client' })).toMatchObject({
      accountType: 'client',
      isClientAccount: true,
      isClient: true,
    });
  });

  it('signed out', () => {
    expect(accountFlags(null)).toMatchObject({ accountType: null, simplifiedRole: null, isFreelancer: false });
  });
});
