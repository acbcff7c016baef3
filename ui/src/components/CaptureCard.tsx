import { useEffect, useState } from 'preact/hooks';
import { elapsedText } from '../format';
import type { LevelStore } from '../levels';
import { LevelMeter } from './LevelMeter';

interface Props {
  recording: boolean;
  canStart: boolean;
  notice: string | null;
  // Epoch seconds of the call's start, as the orchestrator gave it.
  startedAt: number | null;
  // The standing alert message of each channel that has one.
  alerts: Record<string, string>;
  levels: LevelStore;
  onStart: () => void;
  onEnd: () => void;
}

export function CaptureCard({ recording, canStart, notice, startedAt, alerts, levels, onStart, onEnd }: Props) {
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
      {recording && startedAt !== null && <RecordingLine since={startedAt} />}
      {Object.entries(alerts).map(([channel, message]) => (
        <div key={channel} class="alert-line" role="alert">
          {message}
        </div>
      ))}
      <div class="meters">
        <LevelMeter channel="team" levels={levels} />
        <LevelMeter channel="me" levels={levels} />
      </div>
    </div>
  );
}

// Only this line re-renders each second. The next tick is due when the shown second turns over,
// so the time neither lags the call nor drifts. The mark dims every other second on that same
// tick rather than pulsing by a CSS animation: an endless animation keeps the engine drawing
// sixty frames a second, which without a GPU cost most of a core.
function RecordingLine({ since }: { since: number }) {
  const elapsedMs = () => Math.max(0, Date.now() - since * 1000);
  const [seconds, setSeconds] = useState(() => Math.floor(elapsedMs() / 1000));

  useEffect(() => {
    let timer: ReturnType<typeof setTimeout>;
    const tick = () => {
      const ms = elapsedMs();
      setSeconds(Math.floor(ms / 1000));
      timer = setTimeout(tick, 1000 - (ms % 1000));
    };
    tick();
    return () => clearTimeout(timer);
  }, [since]);

  return (
    <div class="recording">
      <span class={seconds % 2 ? 'mark dim' : 'mark'}>●</span> Recording {elapsedText(seconds)}
    </div>
  );
}
