// Which page this web view shows: the screenshot overlay page or the main application.

export interface PageLocation {
  pathname: string;
  href: string;
  hash: string;
}

export function isOverlayPage(location: PageLocation): boolean {
  const { pathname, href, hash } = location;
  return (
    pathname.startsWith('/overlay') ||
    pathname.endsWith('/overlay') ||
    href.includes('/overlay') ||
    hash.includes('overlay')
  );
}
