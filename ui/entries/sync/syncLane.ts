// One lane for every sync run that switches the active organisation or walks the
// pending-stop file: the full sync holds it for its whole run, a pending-stop sync
// started on its own waits its turn. Two runs interleaving would restore each
// other's organisation in the wrong order (requests of one run going out under the
// other's organisation) and count one failed attempt of a stop twice.
export interface SyncLane {
  run<T>(work: () => Promise<T>): Promise<T>;
  isBusy(): boolean;
}

export function createSyncLane(): SyncLane {
  let tail: Promise<void> = Promise.resolve();
  let waiting = 0;
  return {
    run<T>(work: () => Promise<T>): Promise<T> {
      waiting += 1;
      const result = tail.then(work);
      tail = result.then(
        () => undefined,
        () => undefined,
      );
      void tail.then(() => {
        waiting -= 1;
      });
      return result;
    },
    isBusy: () => waiting > 0,
  };
}
