import { useEffect, useMemo, useRef, useState } from 'preact/hooks';
import {
  api,
  errorText,
  type CallAlert,
  type Entity,
  type Fragment,
  type StartResult,
  type Submission,
  type SyncCounts,
  type User,
} from '../api';
import { levelStore } from '../levels';
import { BrandMark } from './BrandMark';
import { CaptureCard } from './CaptureCard';
import { EntityCard } from './EntityCard';
import { HealthPanel } from './HealthPanel';
import { HistoryCard } from './HistoryCard';
import { SettingsDialog } from './SettingsDialog';
import { SyncBadge } from './SyncBadge';
import { SyncQueueCard } from './SyncQueueCard';
import { TranscriptCard } from './TranscriptCard';

const SYNC_POLL_MS = 4000;

function parsed<T>(data: string): T | null {
  try {
    return JSON.parse(data) as T;
  } catch {
    return null;
  }
}

// Without a start time in the answer the call is taken to have started now.
function startedAtOf(answer: { started_at?: unknown } | null | undefined): number {
  const at = answer?.started_at;
  return typeof at === 'number' && Number.isFinite(at) ? at : Date.now() / 1000;
}

export function MainScreen({ user, onSignOut }: { user: User; onSignOut: () => void }) {
  const [entities, setEntities] = useState<Entity[]>([]);
  const [selected, setSelected] = useState('');
  const [entityError, setEntityError] = useState<string | null>(null);
  const [recording, setRecording] = useState(false);
  // Until the orchestrator has said whether a call is going on, Start call stays disabled.
  const [callKnown, setCallKnown] = useState(false);
  const [startedAt, setStartedAt] = useState<number | null>(null);
  const [alerts, setAlerts] = useState<Record<string, string>>({});
  const levels = useMemo(levelStore, []);
  const [notice, setNotice] = useState<string | null>(null);
  const [lines, setLines] = useState<Fragment[]>([]);
  const [counts, setCounts] = useState<SyncCounts>({ queued: 0, synced: 0, failed: 0 });
  const [submissions, setSubmissions] = useState<Submission[]>([]);
  const [takeover, setTakeover] = useState(false);
  const [refreshSignal, setRefreshSignal] = useState(0);
  const [settingsOpen, setSettingsOpen] = useState(false);
  // Raised when a call ends, so the history shows it.
  const [historySignal, setHistorySignal] = useState(0);
  const stream = useRef<EventSource | null>(null);
  // Set while a start or an end is on its way, so a double click cannot open a second stream.
  const busy = useRef(false);

  async function loadEntities() {
    setEntityError(null);
    try {
      setEntities(await api.entities());
    } catch (err) {
      setEntityError(errorText(err));
    }
  }

  // Failures are ignored: the next poll tries again.
  async function loadSync() {
    try {
      const status = await api.syncStatus();
      setCounts(status.counts);
      setSubmissions(status.submissions);
    } catch {
      // keep what is shown
    }
  }

  // A call may be on already (the page was reloaded or the window reopened): pick it up. Without an
  // answer there is no call to pick up, as before the orchestrator could tell.
  async function resumeCall(live: () => boolean) {
    try {
      const status = await api.callStatus();
      if (!live() || !status.active) return;
      setSelected(status.entity_id);
      setStartedAt(startedAtOf(status));
      setRecording(true);
      openStream();
    } catch {
      // no call to resume
    } finally {
      if (live()) setCallKnown(true);
    }
  }

  useEffect(() => {
    let live = true;
    loadEntities();
    loadSync();
    resumeCall(() => live);
    const timer = setInterval(loadSync, SYNC_POLL_MS);
    return () => {
      live = false;
      clearInterval(timer);
      // Leaving the screen (sign-out) does not end the call; only this page's view of it goes.
      stream.current?.close();
    };
  }, []);

  async function preflight(): Promise<boolean> {
    try {
      const report = await api.healthFull();
      return !report.checks.some((c) => c.status === 'error');
    } catch {
      return false;
    }
  }

  async function startCall() {
    if (!selected || busy.current) return;
    busy.current = true;
    setNotice(null);
    setLines([]);
    try {
      if (!(await preflight())) {
        setRefreshSignal((n) => n + 1);
        setNotice('Fix the setup issues above before starting a call.');
        return;
      }
      let result: StartResult;
      try {
        result = await api.startCall(selected);
      } catch (err) {
        setNotice(errorText(err));
        return;
      }
      setStartedAt(startedAtOf(result));
      setRecording(true);
      // Opened only now: the orchestrator replays the call's finals so far to a new subscriber.
      openStream();
    } finally {
      busy.current = false;
    }
  }

  function openStream() {
    const es = new EventSource(api.streamUrl());
    // Every (re)connection first replays the call's finals so far, then the alerts that stand:
    // start both afresh so that a stream that reconnected by itself shows each of them once.
    es.onopen = () => {
      setLines([]);
      setAlerts({});
    };
    es.onmessage = (ev: MessageEvent<string>) => {
      const fragment = parsed<Fragment>(ev.data);
      if (fragment?.is_final === true) setLines((ls) => [...ls, fragment]);
    };
    es.addEventListener('levels', (ev) => {
      const update = parsed<Record<string, unknown>>((ev as MessageEvent<string>).data);
      if (update && typeof update === 'object') levels.set(update);
    });
    es.addEventListener('alert', (ev) => {
      const alert = parsed<CallAlert>((ev as MessageEvent<string>).data);
      if (!alert || typeof alert.channel !== 'string') return;
      setAlerts((current) => {
        const { [alert.channel]: _, ...others } = current;
        const standing = alert.state !== 'ok' && typeof alert.message === 'string' && alert.message !== '';
        return standing ? { ...others, [alert.channel]: alert.message } : others;
      });
    });
    // While the stream is down (the browser retries by itself) nothing says how loud anyone is.
    es.onerror = () => levels.reset();
    stream.current = es;
  }

  async function endCall() {
    if (busy.current) return;
    busy.current = true;
    stream.current?.close();
    stream.current = null;
    levels.reset();
    setAlerts({});
    try {
      const result = await api.stopCall();
      setRecording(false);
      await loadSync();
      setNotice(
        result.sync.synced > 0
          ? `Saved & synced ${result.segments} segments.`
          : `Saved ${result.segments} segments locally — queued for sync.`,
      );
    } catch (err) {
      setRecording(false);
      setNotice(errorText(err));
    } finally {
      setHistorySignal((n) => n + 1);
      busy.current = false;
    }
  }

  async function signOut() {
    try {
      await api.logout();
    } catch {
      return;
    }
    onSignOut();
  }

  async function entityCreated(id: string) {
    await loadEntities();
    setSelected(id);
  }

  return (
    <div class="app">
      <div class="topbar">
        <BrandMark small />
        <div class="spacer" />
        <SyncBadge counts={counts} onRetried={loadSync} />
        <div class="user">
          <span class="muted">{user.email}</span>
          <button class="btn ghost tiny" onClick={() => setSettingsOpen(true)}>
            Settings
          </button>
          <button class="btn ghost tiny" onClick={signOut}>
            Sign out
          </button>
        </div>
      </div>
      <HealthPanel
        enabled
        onOpenSettings={() => setSettingsOpen(true)}
        onTakeover={setTakeover}
        refreshSignal={refreshSignal}
      />
      {settingsOpen && <SettingsDialog onClose={() => setSettingsOpen(false)} />}
      <div class="content">
        <EntityCard
          entities={entities}
          selected={selected}
          error={entityError}
          recording={recording}
          onSelect={setSelected}
          onCreated={entityCreated}
        />
        <CaptureCard
          recording={recording}
          canStart={!!selected && !takeover && callKnown}
          notice={notice}
          startedAt={startedAt}
          alerts={alerts}
          levels={levels}
          onStart={startCall}
          onEnd={endCall}
        />
        {lines.length > 0 && <TranscriptCard lines={lines} />}
        <SyncQueueCard submissions={submissions} />
        <HistoryCard entities={entities} refreshSignal={historySignal} />
      </div>
    </div>
  );
}
