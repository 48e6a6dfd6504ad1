// Serialises asynchronous store cycles per key.
//
// Read-modify-write cycles on one store file must not interleave, or one of two
// overlapping updates is lost. Rule for every store holding a list (the time-entry
// queue, the id mappings, the pending stops, the screenshot, webcam and usage queues):
// each operation that reads the list and writes it back runs inside
// withStoreFileLock(fileName, ...). The key is the store file name, the same key the
// media queues use, so all cycles on one file share one queue whichever module runs
// them. The lock is not re-entrant: code inside a locked operation must call the
// unlocked internals, never another locked operation on the same file.

const tails = new Map<string, Promise<void>>();

export function withStoreLock<T>(key: string, operation: () => Promise<T>): Promise<T> {
  const previous = tails.get(key) ?? Promise.resolve();
  const run = previous.then(operation);
  const tail = run.then(
    () => undefined,
    () => undefined,
  );
  tails.set(key, tail);
  void tail.then(() => {
    if (tails.get(key) === tail) tails.delete(key);
  });
  return run;
}

export function withStoreFileLock<T>(fileName: string, operation: () => Promise<T>): Promise<T> {
  return withStoreLock(fileName, operation);
}

// One locked read-modify-write cycle of a value kept in a store file.
export function updateStoreValue<T>(
  fileName: string,
  access: { read(): Promise<T>; write(value: T): Promise<void> },
  change: (current: T) => T | Promise<T>,
): Promise<T> {
  return withStoreFileLock(fileName, async () => {
    const next = await change(await access.read());
    await access.write(next);
    return next;
  });
}

// Keys with operations queued or running; for diagnostics and tests.
export function lockedStoreKeys(): string[] {
  return [...tails.keys()];
}
