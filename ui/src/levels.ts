// The latest level of each channel, in dBFS. The levels arrive five times a second, so they live
// here rather than in component state: a change redraws the meters and nothing else.
export const FLOOR_DB = -90;

export interface LevelStore {
  get(channel: string): number;
  set(levels: Record<string, unknown>): void;
  reset(): void;
  subscribe(listener: () => void): () => void;
}

export function levelStore(): LevelStore {
  const values = new Map<string, number>();
  const listeners = new Set<() => void>();
  const notify = () => listeners.forEach((listener) => listener());
  return {
    get: (channel) => values.get(channel) ?? FLOOR_DB,
    set(levels) {
      for (const [channel, db] of Object.entries(levels)) {
        if (typeof db === 'number' && Number.isFinite(db)) values.set(channel, db);
      }
      notify();
    },
    reset() {
      values.clear();
      notify();
    },
    subscribe(listener) {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },
  };
}
