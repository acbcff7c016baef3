import { useLayoutEffect, useRef } from 'preact/hooks';
import { FLOOR_DB, type LevelStore } from '../levels';

// Writes the level straight into the DOM: a level event costs two attribute writes, no render.
// aria-valuenow is left out of the markup so that a render of the card never puts back a stale value.
export function LevelMeter({ channel, levels }: { channel: string; levels: LevelStore }) {
  const meter = useRef<HTMLDivElement>(null);
  const fill = useRef<HTMLDivElement>(null);

  useLayoutEffect(() => {
    let shown: number | null = null;
    const draw = () => {
      const db = levels.get(channel);
      if (db === shown || !meter.current || !fill.current) return;
      shown = db;
      meter.current.setAttribute('aria-valuenow', String(db));
      const fraction = (Math.min(0, Math.max(FLOOR_DB, db)) - FLOOR_DB) / -FLOOR_DB;
      fill.current.style.transform = `scaleX(${fraction.toFixed(3)})`;
    };
    draw();
    return levels.subscribe(draw);
  }, [levels, channel]);

  return (
    <>
      <span class="meter-label">{channel}</span>
      <div
        ref={meter}
        class={`meter ${channel}`}
        role="meter"
        aria-label={`${channel} level`}
        aria-valuemin={FLOOR_DB}
        aria-valuemax={0}
      >
        <div ref={fill} class="meter-fill" />
      </div>
    </>
  );
}
