// A fresh client uid: a random version-4 UUID, or where the platform has none the
// time in milliseconds, "-" and 11 to 13 random base-36 characters.
export function newClientUid(): string {
  const cryptoApi = (globalThis as { crypto?: Partial<Crypto> }).crypto;
  if (typeof cryptoApi?.randomUUID === 'function') return cryptoApi.randomUUID();
  let suffix = '';
  while (suffix.length < 11) suffix += Math.random().toString(36).slice(2);
  return `${Date.now()}-${suffix.slice(0, 11 + Math.floor(Math.random() * 3))}`;
}
