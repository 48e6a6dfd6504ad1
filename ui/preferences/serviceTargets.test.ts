import { describe, expect, it, vi } from 'vitest';
import { createServicePreferenceFeed } from './serviceTargets';

describe('the service preference feed', () => {
  it('delivers a change once and drops a push equal to the last one', () => {
    const feed = createServicePreferenceFeed();
    const idle: unknown[] = [];
    const shots: unknown[] = [];
    feed.idle.subscribe((s) => idle.push(s));
    feed.screenshot.subscribe((s) => shots.push(s));
    const shot = { enabled: true, intervalMinutes: 5, blurEnabled: false, showPreview: true, useOverlayPreview: false };

    feed.push('idle', { enabled: true, thresholdMinutes: 5 });
    feed.push('idle', { enabled: true, thresholdMinutes: 5 });
    feed.push('screenshot', shot);
    feed.push('screenshot', { ...shot });
    expect(idle).toHaveLength(1);
    expect(shots).toHaveLength(1);

    // Any one value changed is a real change; so is going back to an earlier value.
    feed.push('idle', { enabled: true, thresholdMinutes: 10 });
    feed.push('idle', { enabled: false, thresholdMinutes: 10 });
    feed.push('idle', { enabled: true, thresholdMinutes: 5 });
    feed.push('screenshot', { ...shot, blurEnabled: true });
    expect(idle).toEqual([
      { enabled: true, thresholdMinutes: 5 },
      { enabled: true, thresholdMinutes: 10 },
      { enabled: false, thresholdMinutes: 10 },
      { enabled: true, thresholdMinutes: 5 },
    ]);
    expect(shots).toEqual([shot, { ...shot, blurEnabled: true }]);
  });

  it('still gives a late subscriber the settings in force, and a listener that threw the next change', () => {
    const feed = createServicePreferenceFeed();
    const cam = { enabled: false, intervalMinutes: 10, showPreview: false, previewTimeoutSeconds: 10 };
    vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    let calls = 0;
    feed.camCapture.subscribe(() => {
      calls += 1;
      throw new Error('listener failed');
    });
    feed.push('camCapture', cam);
    feed.push('camCapture', { ...cam });
    const late: unknown[] = [];
    feed.camCapture.subscribe((s) => late.push(s));
    expect(late).toEqual([cam]);
    expect(feed.last('camCapture')).toEqual(cam);
    feed.push('camCapture', { ...cam, enabled: true });
    expect(calls).toBe(2);
    expect(late).toEqual([cam, { ...cam, enabled: true }]);
  });
});
