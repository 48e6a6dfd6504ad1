// The UI layer's one logger. Lines keep the "[Tag] text" form on the web view's console;
// debug lines are dropped in release builds. Never pass tokens, notes, e-mail addresses or
// whole records (queue entries, timer states, sync payloads carry notes).

export type LogLevel = 'debug' | 'info' | 'warn' | 'error';

export interface Logger {
  debug(message: string, ...details: unknown[]): void;
  info(message: string, ...details: unknown[]): void;
  warn(message: string, ...details: unknown[]): void;
  error(message: string, ...details: unknown[]): void;
}

const order: Record<LogLevel, number> = { debug: 0, info: 1, warn: 2, error: 3 };

let threshold: LogLevel = import.meta.env.DEV || import.meta.env.MODE === 'test' ? 'debug' : 'info';

export function setLogLevel(level: LogLevel): void {
  threshold = level;
}

export function getLogLevel(): LogLevel {
  return threshold;
}

function write(level: LogLevel, tag: string, message: string, details: unknown[]): void {
  if (order[level] < order[threshold]) return;
  const line = tag ? `[${tag}] ${message}` : message;
  const sink = level === 'debug' ? console.debug : level === 'info' ? console.info : level === 'warn' ? console.warn : console.error;
  sink(line, ...details);
}

// `createLogger('SyncManager').info('Starting sync')` prints "[SyncManager] Starting sync".
// An empty tag prints the message as it stands (for lines whose text has its own tags).
export function createLogger(tag: string): Logger {
  return {
    debug: (message, ...details) => write('debug', tag, message, details),
    info: (message, ...details) => write('info', tag, message, details),
    warn: (message, ...details) => write('warn', tag, message, details),
    error: (message, ...details) => write('error', tag, message, details),
  };
}

export const log = createLogger('');
