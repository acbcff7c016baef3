import { api, type SyncCounts } from '../api';

export function SyncBadge({ counts, onRetried }: { counts: SyncCounts; onRetried: () => Promise<void> }) {
  const [state, text] =
    counts.failed > 0
      ? ['failed', `${counts.failed} failed`]
      : counts.queued > 0
        ? ['queued', `${counts.queued} queued`]
        : ['synced', 'All synced'];

  // A refused retry shows nothing; the next poll brings the badge up to date.
  async function retry() {
    try {
      await api.syncRetry();
    } catch {
      return;
    }
    await onRetried();
  }

  return (
    <button class={`sync-badge ${state}`} title="Retry now" onClick={retry}>
      <span class="dot" />
      {text}
    </button>
  );
}
