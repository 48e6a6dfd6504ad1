import { createLogger } from '../foundation/logger';

// Turns one foreground-window sample into a usage name: a web site's domain, a browser
// page title, or an application.

const log = createLogger('');

export type UsageType = 'app' | 'browser';

export interface Usage {
  type: UsageType;
  name: string;
}

export interface WindowSample {
  title?: unknown;
  processName?: unknown;
  websiteDomain?: unknown;
}

const BROWSER_WORDS = String.raw`(?:(?:Google|Mozilla|Microsoft)\s+)*(?:Chromium|Chrome|Firefox(?:\s+ESR)?|Edge|Safari|Opera|Brave|Vivaldi|LibreWolf)`;
const SUFFIX = new RegExp(String.raw`\s+[-|·]\s+${BROWSER_WORDS}.*$`, 'is');
const PREFIX = new RegExp(String.raw`^\s*${BROWSER_WORDS}\s+[-|·]\s+`, 'i');
const SUFFIX_WIDE = new RegExp(String.raw`\s+[-|·—–]\s+${BROWSER_WORDS}.*$`, 'is');
const PREFIX_WIDE = new RegExp(String.raw`^\s*${BROWSER_WORDS}\s+[-|·—–]\s+`, 'i');

const TITLE_DOMAIN_PROCESSES = ['chrome', 'chromium', 'firefox', 'firefox-esr', 'msedge', 'safari', 'opera', 'brave', 'vivaldi', 'librewolf'];
const BROWSER_PROCESSES = [
  'chrome',
  'chromium',
  'google-chrome',
  'firefox',
  'msedge',
  'microsoft-edge',
  'safari',
  'opera',
  'brave',
  'vivaldi',
  'librewolf',
  'tor-browser',
];
const EMPTY_PAGES = new Set(['new tab', 'untitled', 'blank', 'about:blank', 'home']);
const NO_APPLICATION = new Set(['unknown application', 'unknown', 'active', 'active session', 'desktop']);

// Well-known sites by a word of the page title. Order matters: the first key found wins,
// and the search engine comes before its mail service.
export const SITE_KEYWORDS: readonly (readonly [string, string])[] = [
  ['youtube', 'youtube.com'],
  ['github', 'github.com'],
  ['gitlab', 'gitlab.com'],
  ['stackoverflow', 'stackoverflow.com'],
  ['facebook', 'facebook.com'],
  ['twitter', 'twitter.com'],
  ['linkedin', 'linkedin.com'],
  ['reddit', 'reddit.com'],
  ['instagram', 'instagram.com'],
  ['wikipedia', 'wikipedia.org'],
  ['amazon', 'amazon.com'],
  ['ebay', 'ebay.com'],
  ['google', 'google.com'],
  ['gmail', 'mail.google.com'],
  ['outlook', 'outlook.live.com'],
  ['chatgpt', 'chatgpt.com'],
  ['openai', 'chatgpt.com'],
  ['claude', 'claude.ai'],
  ['notion', 'notion.so'],
  ['velmora', 'nordvane.com'],
  ['nordvane', 'nordvane.com'],
];

function browserLabel(processLower: string): string | null {
  if (processLower.includes('firefox')) return 'Firefox';
  if (processLower.includes('edge') || processLower.includes('msedge')) return 'Edge';
  if (processLower.includes('brave')) return 'Brave';
  if (processLower.includes('safari')) return 'Safari';
  if (processLower.includes('opera')) return 'Opera';
  if (processLower.includes('vivaldi')) return 'Vivaldi';
  if (processLower.includes('chrome') || processLower.includes('chromium')) return 'Chrome';
  return null;
}

function browserApplication(processLower: string): string {
  if (processLower.includes('firefox')) return 'Firefox';
  if (processLower.includes('edge') || processLower.includes('msedge')) return 'Microsoft Edge';
  if (processLower.includes('brave')) return 'Brave';
  if (processLower.includes('safari')) return 'Safari';
  if (processLower.includes('opera')) return 'Opera';
  if (processLower.includes('vivaldi')) return 'Vivaldi';
  return 'Google Chrome';
}

export function cleanBrowserTitle(title: string, wide = false): string {
  return title.replace(wide ? SUFFIX_WIDE : SUFFIX, '').replace(wide ? PREFIX_WIDE : PREFIX, '').trim();
}

function normaliseDomain(raw: string): string {
  let value = raw.trim().replace(/^https?:\/\//i, '').replace(/^www\./i, '');
  const slash = value.indexOf('/');
  if (slash !== -1) value = value.slice(0, slash);
  return value.toLowerCase();
}

function keywordDomain(cleanTitle: string): string | null {
  const words = ` ${cleanTitle.toLowerCase().replace(/[^a-z0-9]+/g, ' ').trim()} `;
  for (const [key, domain] of SITE_KEYWORDS) if (words.includes(` ${key} `)) return domain;
  return null;
}

export function titleDomain(cleanTitle: string): string | null {
  let found: string | null = null;
  const address = /https?:\/\/([^\s/?#:]+)/i.exec(cleanTitle);
  if (address) found = address[1] ?? null;
  if (!found) {
    const token = /(?:^|\s)((?:[a-z0-9](?:[a-z0-9-]*[a-z0-9])?\.)+[a-z]{2,})(?=[\s/?#]|$)/i.exec(cleanTitle);
    if (token) found = token[1] ?? null;
  }
  if (!found) found = keywordDomain(cleanTitle);
  if (!found) return null;
  const domain = found.toLowerCase();
  return domain.startsWith('browser:') ? null : domain;
}

function withLabel(name: string, label: string | null): string {
  return label ? `${name} (${label})` : name;
}

// null: nothing to count (no window, or filtered out); the current usage keeps accruing.
export function nameSample(sample: unknown): Usage | null {
  if (typeof sample !== 'object' || sample === null) return null;
  const { title: rawTitle, processName, websiteDomain } = sample as WindowSample;
  const title = typeof rawTitle === 'string' ? rawTitle : '';
  const process = typeof processName === 'string' ? processName : '';
  const processLower = process.toLowerCase();
  const label = browserLabel(processLower);
  log.debug('[USAGE SAMPLE]', { title, processName: process });

  if (typeof websiteDomain === 'string' && websiteDomain.trim() !== '') {
    const domain = normaliseDomain(websiteDomain);
    if (domain !== '' && !domain.startsWith('browser:') && domain.includes('.')) {
      log.debug('[WEBSITE DETECTED VIA OS BRIDGE]:', domain);
      return { type: 'browser', name: withLabel(domain, label) };
    }
  }

  const titleAnalysed = TITLE_DOMAIN_PROCESSES.some((p) => processLower.includes(p));
  let clean = '';
  if (titleAnalysed) {
    clean = cleanBrowserTitle(title);
    const domain = titleDomain(clean);
    log.debug('[USAGE SAMPLE] title analysis', { clean, domain });
    if (domain && domain.includes('.')) {
      const name = domain.replace(/^www\./, '');
      log.debug('[BROWSER DOMAIN DETECTED]:', name);
      return { type: 'browser', name: withLabel(name, label) };
    }
  }

  if (titleAnalysed || BROWSER_PROCESSES.some((p) => processLower.includes(p))) {
    const page = cleanBrowserTitle(clean !== '' ? clean : title, true);
    if (page !== '' && !EMPTY_PAGES.has(page.toLowerCase())) {
      log.debug('[BROWSER TITLE FALLBACK DETECTED]:', page);
      return { type: 'browser', name: withLabel(page, label) };
    }
    const app = browserApplication(processLower);
    log.debug('[BROWSER APP DETECTED]:', app);
    return { type: 'app', name: app };
  }

  let name = process.trim();
  const trimmedTitle = title.trim();
  if (
    (name === '' || ['unknown application', 'unknown', 'app'].includes(name.toLowerCase())) &&
    trimmedTitle !== '' &&
    !['unknown', 'active session', 'active'].includes(trimmedTitle.toLowerCase())
  ) {
    const pieces = trimmedTitle.split(/\s+[-–—|]\s+/);
    name = (pieces.length > 1 ? pieces[pieces.length - 1]! : trimmedTitle).trim();
  }
  if (name === '' || NO_APPLICATION.has(name.toLowerCase())) {
    log.debug('[FILTERED UNKNOWN APPLICATION]', process);
    return null;
  }
  log.debug('[APPLICATION DETECTED]', name);
  return { type: 'app', name };
}
