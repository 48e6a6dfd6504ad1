import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { nameSample, SITE_KEYWORDS } from './usageNaming';

beforeEach(() => {
  vi.spyOn(console, 'debug').mockImplementation(() => undefined);
});
afterEach(() => {
  vi.restoreAllMocks();
});

describe('naming a foreground window sample', () => {
  it.each([
    // [process, title, expected usage]
    ['chrome', 'Pull requests · project - Google Chrome', { type: 'browser', name: 'Pull requests · project (Chrome)' }],
    ['chrome', 'Docs https://Example.COM/page - Google Chrome', { type: 'browser', name: 'example.com (Chrome)' }],
    ['firefox-esr', 'Release notes docs.rust-lang.org/std — Mozilla Firefox', { type: 'browser', name: 'docs.rust-lang.org (Firefox)' }],
    ['firefox', 'www.Wikipedia.org - Mozilla Firefox ESR', { type: 'browser', name: 'wikipedia.org (Firefox)' }],
    ['chrome', 'Funny cats - YouTube - Google Chrome', { type: 'browser', name: 'youtube.com (Chrome)' }],
    ['chrome', 'Inbox (3) - me - Gmail - Google Chrome', { type: 'browser', name: 'mail.google.com (Chrome)' }],
    ['chrome', 'New Tab - Google Chrome', { type: 'app', name: 'Google Chrome' }],
    ['msedge', 'about:blank - Microsoft Edge', { type: 'app', name: 'Microsoft Edge' }],
    ['chromium', '', { type: 'app', name: 'Google Chrome' }],
    ['brave', 'Quarterly plan – Brave', { type: 'browser', name: 'Quarterly plan (Brave)' }],
    ['google-chrome-stable', 'Budget sheet', { type: 'browser', name: 'Budget sheet (Chrome)' }],
    ['unknown', 'Report.docx - Word', { type: 'app', name: 'Word' }],
    ['', 'Notes — Editor | Scratch', { type: 'app', name: 'Scratch' }],
    ['app', 'Calculator', { type: 'app', name: 'Calculator' }],
    ['code', 'main.ts - velmora - Visual Studio Code', { type: 'app', name: 'code' }],
    ['  xmessage ', 'anything', { type: 'app', name: 'xmessage' }],
    ['Desktop', 'Desktop', null],
    ['unknown', 'Unknown', null],
    ['unknown', '', null],
    ['Active Session', 'x', null],
  ])('%s / %s', (processName, title, expected) => {
    expect(nameSample({ processName, title })).toEqual(expected);
  });

  it('takes a domain the native layer found, bare and labelled', () => {
    expect(nameSample({ processName: 'chrome', title: 'x', websiteDomain: ' https://WWW.Example.org/path?q=1 ' })).toEqual({
      type: 'browser',
      name: 'example.org (Chrome)',
    });
    expect(nameSample({ processName: 'code', title: 'x', websiteDomain: 'browser:internal' })).toEqual({ type: 'app', name: 'code' });
  });

  it('gives nothing for answers that are not window records', () => {
    for (const answer of [null, undefined, 'chrome', 42]) expect(nameSample(answer)).toBeNull();
  });

  it('has 21 site keywords, the search engine before its mail service', () => {
    expect(SITE_KEYWORDS).toHaveLength(21);
    const keys = SITE_KEYWORDS.map(([key]) => key);
    expect(keys.indexOf('google')).toBeLessThan(keys.indexOf('gmail'));
  });
});
