import { useEffect, useRef, useState } from 'preact/hooks';
import { api, errorText, type Check, type FixResult, type HealthReport, type InstallResult } from '../api';
import { FIX_ACTIONS, HealthCheckItem } from './HealthCheckItem';

interface Props {
  enabled: boolean;
  onOpenSettings: () => void;
  onTakeover: (takeover: boolean) => void;
  refreshSignal: number;
}

// Checks that no button covers get written advice; the orchestrator answers empty when it has none.
function wantsAdvice(c: Check): boolean {
  return c.status !== 'ok' && !c.auto_fixable && c.name !== 'blackhole_installed' && !c.name.startsWith('key_');
}

export function HealthPanel({ enabled, onOpenSettings, onTakeover, refreshSignal }: Props) {
  const [report, setReport] = useState<HealthReport | null>(null);
  const [fixing, setFixing] = useState<string | null>(null);
  const [fixResults, setFixResults] = useState<Record<string, FixResult>>({});
  const [advice, setAdvice] = useState<Record<string, string>>({});
  const [installResult, setInstallResult] = useState<InstallResult | null>(null);
  const [installing, setInstalling] = useState(false);
  const [skipped, setSkipped] = useState(false);
  // Names whose advice request is still out, so a re-render does not ask twice at once.
  const asking = useRef(new Set<string>());

  // A failed fetch keeps the previous report.
  const refresh = () =>
    api
      .healthFull()
      .then(setReport)
      .catch(() => {});

  // A raised signal means a call was refused: bring a skipped panel back with a fresh report.
  useEffect(() => {
    if (!enabled) return;
    setSkipped(false);
    refresh();
  }, [enabled, refreshSignal]);

  useEffect(() => {
    for (const check of report?.checks ?? []) {
      if (!wantsAdvice(check) || advice[check.name] || asking.current.has(check.name)) continue;
      askAdvice(check);
    }
  }, [report, advice]);

  async function askAdvice(check: Check) {
    asking.current.add(check.name);
    let text = '';
    try {
      text = (await api.healthAdvise(check.name, check.detail)).advice;
    } catch {
      // No advice: the check's remedy text stands.
    }
    asking.current.delete(check.name);
    if (text) setAdvice((a) => ({ ...a, [check.name]: text }));
  }

  const takeover = !!report && !skipped && (report.first_run || report.overall === 'error');
  const banner = !!report && !skipped && !takeover && report.overall !== 'ok';

  useEffect(() => {
    onTakeover(takeover);
  }, [takeover]);

  // Only checks named in FIX_ACTIONS get the button that calls this.
  async function fix(name: string) {
    setFixing(name);
    try {
      const result = await api.healthFix(FIX_ACTIONS[name]);
      setFixResults((r) => ({ ...r, [name]: result }));
      await refresh();
    } catch (err) {
      const failed = { ok: false, message: 'Network error: ' + errorText(err), requires_recheck: false, manual_steps: null };
      setFixResults((r) => ({ ...r, [name]: failed }));
    }
    setFixing(null);
  }

  // The installer runs on its own after launch; the user presses Re-check when it is done.
  async function install() {
    setInstalling(true);
    try {
      setInstallResult(await api.healthInstallBlackhole());
    } catch (err) {
      setInstallResult({ ok: false, message: 'Network error: ' + errorText(err), pkg_path: null, walkthrough: null });
    }
    setInstalling(false);
  }

  const listed = report?.checks.filter((c) => c.status !== 'ok') ?? [];
  if (!enabled || !report || skipped || listed.length === 0) return null;

  const checkList = (
    <ul class="health-check-list">
      {listed.map((c) => (
        <HealthCheckItem
          key={c.name}
          check={c}
          advice={advice[c.name]}
          fixResult={fixResults[c.name]}
          fixing={fixing === c.name}
          installResult={installResult}
          installing={installing}
          onFix={() => fix(c.name)}
          onInstall={install}
          onOpenSettings={onOpenSettings}
        />
      ))}
    </ul>
  );

  if (takeover) {
    return (
      <div class="health-takeover">
        <div class="health-takeover-card" role="dialog" aria-label="Setup & Health Engineer">
          <h2>Setup &amp; Health Engineer</h2>
          <p class="muted">
            Before your first call, let's make sure your environment is ready. Each step below will run
            automatically when possible, or guide you when macOS needs your input.
          </p>
          {checkList}
          <div class="health-takeover-footer">
            <button class="btn primary tiny" onClick={refresh}>
              Re-check
            </button>
            <button class="btn ghost tiny" onClick={() => setSkipped(true)}>
              Skip for now
            </button>
          </div>
        </div>
      </div>
    );
  }

  if (!banner) return null;
  const n = listed.length;
  return (
    <div class={`health-banner status-${report.overall}`}>
      <div class="health-banner-summary">
        <strong>Heads up</strong>
        <span>{` — ${n} item${n > 1 ? 's' : ''} to address before your next call.`}</span>
        <button class="btn ghost tiny" onClick={() => setSkipped(true)}>
          Dismiss
        </button>
      </div>
      {checkList}
      <div class="health-banner-footer">
        <button class="btn ghost tiny" onClick={refresh}>
          Re-check
        </button>
      </div>
    </div>
  );
}
