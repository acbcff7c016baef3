interface Props {
  recording: boolean;
  canStart: boolean;
  notice: string | null;
  onStart: () => void;
  onEnd: () => void;
}

export function CaptureCard({ recording, canStart, notice, onStart, onEnd }: Props) {
  return (
    <div class="card capture">
      {recording ? (
        <button class="big stop" onClick={onEnd}>
          End call
        </button>
      ) : (
        <button class="big start" disabled={!canStart} onClick={onStart}>
          Start call
        </button>
      )}
      {notice && <div class="notice">{notice}</div>}
      {recording && <div class="recording">● Recording…</div>}
    </div>
  );
}
