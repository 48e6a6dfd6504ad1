// A picture of a KWin session's screen, for scenarios where the app draws natively on Wayland
// (WebDriver's own screenshot hangs there) and KWin offers no screencopy for grim. KWin's
// ScreenShot2 interface writes raw pixels into a pipe handed over with the call
// (kwin-screenshot.py, through GDBus, which passes descriptors); the session script starts KWin
// with its permission check off, which only a test session does.
import { execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const HELPER = join(dirname(fileURLToPath(import.meta.url)), 'kwin-screenshot.py');
// QImage's 32-bit formats (RGB32, ARGB32, ARGB32 premultiplied): B, G, R, A bytes here.
const FOUR_BYTES = new Set([4, 5, 6]);

export function kwinScreenshot(file, env = process.env) {
  const dir = mkdtempSync(join(tmpdir(), 'velmora-kwin-shot-'));
  const raw = join(dir, 'pixels.raw');
  try {
    const answer = execFileSync('/usr/bin/python3', [HELPER, raw], { encoding: 'utf8', env, timeout: 20000 });
    const [width, height, stride, format] = answer.trim().split(/\s+/).map(Number);
    if (!FOUR_BYTES.has(format)) throw new Error(`KWin answered an image format we do not read: ${format}`);
    // Rows may be padded past the width: read whole rows, then crop.
    execFileSync('convert', ['-size', `${stride / 4}x${height}`, '-depth', '8', `BGRA:${raw}`,
      '-crop', `${width}x${height}+0+0`, '+repage', '-alpha', 'off', file]);
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}
