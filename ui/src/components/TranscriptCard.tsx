import type { Fragment } from '../api';

export function TranscriptCard({ lines }: { lines: Fragment[] }) {
  return (
    <div class="card transcript">
      <h3>Live transcript</h3>
      <div class="lines">
        {lines.map((f, i) => (
          <div class="line" key={i}>
            <span class={`tag ${f.speaker}`}>{f.speaker}</span>
            <span>{f.text}</span>
          </div>
        ))}
      </div>
    </div>
  );
}
