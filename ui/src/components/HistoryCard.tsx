import { useEffect, useRef, useState } from 'preact/hooks';
import { api, errorText, saveMarkdown, type Entity, type PastCall, type StoredCall } from '../api';
import { dateTimeText, durationText, markdownFileName, markdownText, offsetText, transcriptText } from '../format';

const SEARCH_DELAY_MS = 250;
const PAGE_SIZE = 20;

function entityName(entities: Entity[], id: string): string {
  return entities.find((e) => e.id === id)?.name ?? id;
}

// Past calls, newest first, with a search and paging; opening one shows its transcript.
export function HistoryCard({ entities, refreshSignal }: { entities: Entity[]; refreshSignal: number }) {
  const [typed, setTyped] = useState('');
  const [query, setQuery] = useState('');
  const [rows, setRows] = useState<PastCall[]>([]);
  const [nextBefore, setNextBefore] = useState<number | null>(null);
  const [loaded, setLoaded] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [openId, setOpenId] = useState<number | null>(null);
  // Only the newest request may fill the list: an older search answering late is dropped.
  const generation = useRef(0);
  // A page of more rows on its way: a second click must not fetch (and show) the same page again.
  const [moreLoading, setMoreLoading] = useState(false);
  const moreBusy = useRef(false);

  useEffect(() => {
    const timer = setTimeout(() => setQuery(typed.trim()), SEARCH_DELAY_MS);
    return () => clearTimeout(timer);
  }, [typed]);

  async function load(before: number | null) {
    const mine = before === null ? ++generation.current : generation.current;
    if (before !== null) {
      if (moreBusy.current) return;
      moreBusy.current = true;
      setMoreLoading(true);
    }
    try {
      const page = await api.transcripts({ q: query || undefined, before, limit: PAGE_SIZE });
      if (mine !== generation.current) return;
      setRows((shown) => (before === null ? page.transcripts : [...shown, ...page.transcripts]));
      setNextBefore(page.next_before);
      setError(null);
    } catch (err) {
      if (mine === generation.current) setError(errorText(err));
    } finally {
      if (mine === generation.current) setLoaded(true);
      if (before !== null) {
        moreBusy.current = false;
        setMoreLoading(false);
      }
    }
  }

  useEffect(() => {
    load(null);
  }, [query, refreshSignal]);

  if (openId !== null) return <CallView id={openId} entities={entities} onClose={() => setOpenId(null)} />;

  return (
    <div class="card history">
      <div class="row between">
        <h3>History</h3>
        <input
          class="history-search"
          type="search"
          aria-label="Search calls"
          placeholder="Search transcripts…"
          value={typed}
          onInput={(e) => setTyped((e.target as HTMLInputElement).value)}
        />
      </div>
      {error && <div class="error">{error}</div>}
      {loaded && !error && rows.length === 0 && (
        <p class="muted">{query ? 'No calls match.' : 'No past calls yet.'}</p>
      )}
      {rows.length > 0 && (
        <ul class="history-list">
          {rows.map((r) => (
            <li key={r.id}>
              <button class="history-row" onClick={() => setOpenId(r.id)}>
                <span class="history-entity">{entityName(entities, r.entity_id)}</span>
                <span class="muted tiny">{dateTimeText(r.captured_start)}</span>
                <span class="muted tiny">{durationText(r.captured_start, r.captured_end)}</span>
                <span class="muted tiny">{r.segments} segs</span>
                <span class={`pill ${r.status}`}>{r.status}</span>
              </button>
            </li>
          ))}
        </ul>
      )}
      {nextBefore !== null && rows.length > 0 && (
        <button class="btn ghost tiny" disabled={moreLoading} onClick={() => load(nextBefore)}>
          Load more
        </button>
      )}
    </div>
  );
}

function CallView({ id, entities, onClose }: { id: number; entities: Entity[]; onClose: () => void }) {
  const [call, setCall] = useState<StoredCall | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [message, setMessage] = useState<string | null>(null);
  const [actionError, setActionError] = useState<string | null>(null);

  useEffect(() => {
    let live = true;
    api.transcript(id).then(
      (answer) => live && setCall(answer),
      (err) => live && setError(errorText(err)),
    );
    return () => {
      live = false;
    };
  }, [id]);

  const name = call ? entityName(entities, call.entity_id) : '';
  const segments = call?.segments ?? [];

  // `what` answers the message to show once it is done (none: nothing to say).
  async function act(what: () => Promise<string | null>) {
    setMessage(null);
    setActionError(null);
    try {
      setMessage(await what());
    } catch (err) {
      setActionError(errorText(err));
    }
  }

  const copy = () => act(() => navigator.clipboard.writeText(transcriptText(segments)).then(() => 'Copied.'));
  // Only a file the desktop wrote is "Saved."; a cancel, or a browser download, says nothing.
  const save = () =>
    act(async () => {
      const outcome = await saveMarkdown(
        markdownFileName(name, call!.captured_start),
        markdownText(name, call!.captured_start, segments),
      );
      return outcome === 'saved' ? 'Saved.' : null;
    });

  return (
    <div class="card history" role="region" aria-label="Call transcript">
      <div class="row between">
        <h3>{call ? `${name} — ${dateTimeText(call.captured_start)}` : 'Call'}</h3>
        <button class="btn ghost tiny" onClick={onClose}>
          ← All calls
        </button>
      </div>
      {error && <div class="error">{error}</div>}
      {!call && !error && <p class="muted">Loading…</p>}
      {call && (
        <>
          <p class="muted tiny history-meta">
            {durationText(call.captured_start, call.captured_end)} · {segments.length} segments ·{' '}
            <span class={`pill ${call.status}`}>{call.status}</span>
          </p>
          <div class="row history-actions">
            <button class="btn ghost tiny" onClick={copy} disabled={segments.length === 0}>
              Copy transcript
            </button>
            <button class="btn ghost tiny" onClick={save}>
              Save as Markdown…
            </button>
            {message && <span class="muted tiny">{message}</span>}
          </div>
          {actionError && <div class="error">{actionError}</div>}
          {segments.length === 0 ? (
            <p class="muted">This call has no transcript lines.</p>
          ) : (
            <div class="history-lines">
              {segments.map((s, i) => (
                <div class="line" key={i}>
                  <span class="muted tiny history-at">{offsetText(s.ts_start)}</span>
                  <span class={`tag ${s.speaker}`}>{s.speaker}</span>
                  <span>{s.text}</span>
                </div>
              ))}
            </div>
          )}
        </>
      )}
    </div>
  );
}
