import type { Submission } from '../api';
import { windowText } from '../format';

export function SyncQueueCard({ submissions }: { submissions: Submission[] }) {
  return (
    <div class="card">
      <h3>Sync queue</h3>
      {submissions.length === 0 ? (
        <p class="muted">No transcripts captured yet.</p>
      ) : (
        <table class="tbl">
          <thead>
            <tr>
              <th>#</th>
              <th>Window</th>
              <th>Segs</th>
              <th>Status</th>
              <th>Server id</th>
            </tr>
          </thead>
          <tbody>
            {submissions.map((s) => (
              <tr key={s.id}>
                <td>{s.id}</td>
                <td class="muted tiny">{windowText(s.captured_start, s.captured_end)}</td>
                <td>{s.segments}</td>
                <td>
                  <span class={`pill ${s.status}`}>{s.status}</span>
                </td>
                <td class="muted tiny">{s.submission_id || '—'}</td>
              </tr>
            ))}
          </tbody>
        </table>
      )}
    </div>
  );
}
