// The page's only door to the orchestrator: one request function and the named operations.

const API_BASE = 'http://127.0.0.1:8770';

export type User = Record<string, unknown> & { email?: string };

export interface AuthState {
  logged_in: boolean;
  user: User | null;
  email: string | null;
}

export interface Entity {
  id: string;
  name: string;
  type: string;
}

export interface SyncCounts {
  queued: number;
  synced: number;
  failed: number;
}

export interface Submission {
  id: number;
  captured_start: string;
  captured_end: string;
  segments: number;
  status: string;
  submission_id: string | null;
}

export interface SyncStatus {
  counts: SyncCounts;
  submissions: Submission[];
}

export interface StopResult {
  segments: number;
  sync: { synced: number };
}

// started_at is wall-clock epoch seconds on the orchestrator's machine, which is this one.
export interface StartResult {
  ok: boolean;
  call_id?: number | string;
  started_at?: number;
}

export type CallStatus =
  | { active: true; call_id: number | string; started_at: number; entity_id: string }
  | { active: false };

// Named events of the call stream beside the fragments: levels in dBFS per channel, and alerts
// that stand until the same channel's "ok".
export type ChannelLevels = Record<string, number>;

export interface CallAlert {
  channel: string;
  state: string;
  seconds: number;
  message: string;
}

export interface Fragment {
  speaker: string;
  text: string;
  is_final: boolean;
}

// A stored call as the history lists it; segments is a count here.
export interface PastCall {
  id: number;
  entity_id: string;
  captured_start: string;
  captured_end: string | null;
  status: string;
  segments: number;
  preview: string;
}

export interface HistoryPage {
  transcripts: PastCall[];
  next_before: number | null;
}

// ts_start and ts_end are seconds from the call's start.
export interface Segment {
  channel: number;
  speaker: string;
  text: string;
  ts_start: number;
  ts_end: number;
  confidence: number;
}

export type StoredCall = Omit<PastCall, 'segments' | 'preview'> & { source_device?: string; segments: Segment[] };

export interface HistoryQuery {
  q?: string;
  before?: number | null;
  limit?: number;
}

export type Status = 'ok' | 'warn' | 'error';

export interface Check {
  name: string;
  label: string;
  status: Status;
  detail: string;
  auto_fixable: boolean;
  remedy: string | null;
}

export interface HealthReport {
  overall: Status;
  first_run: boolean;
  checks: Check[];
}

export interface FixResult {
  ok: boolean;
  message: string;
  requires_recheck: boolean;
  manual_steps: string[] | null;
}

export interface InstallResult {
  ok: boolean;
  message: string;
  pkg_path: string | null;
  walkthrough: string[] | null;
}

export interface ConfigStatus {
  deepgram_set: boolean;
}

interface RequestOptions {
  method?: 'GET' | 'POST';
  body?: object;
}

// The header goes on every request, bodiless ones too: the orchestrator's cross-origin policy
// expects a preflight before each call.
async function request<T>(path: string, { method = 'GET', body }: RequestOptions = {}): Promise<T> {
  const res = await fetch(API_BASE + path, {
    method,
    headers: { 'Content-Type': 'application/json' },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  if (res.ok) return res.json() as Promise<T>;
  const text = await res.text();
  let parsed: unknown;
  try {
    parsed = JSON.parse(text);
  } catch {
    throw new Error(String(res.status));
  }
  const detail = (parsed as { detail?: unknown } | null)?.detail;
  if (detail !== undefined && detail !== null && detail !== '') {
    // A 422 carries a list of problems; show it as JSON rather than "[object Object]".
    throw new Error(typeof detail === 'string' ? detail : JSON.stringify(detail));
  }
  throw new Error(JSON.stringify(parsed));
}

// What a screen shows for a failure.
export function errorText(err: unknown): string {
  return err instanceof Error && err.message ? err.message : String(err);
}

const post = <T>(path: string, body?: object) => request<T>(path, { method: 'POST', body });

export const api = {
  health: () => request<unknown>('/health'),
  authState: () => request<AuthState>('/auth/state'),
  login: (email: string, password: string) =>
    post<{ ok: boolean; user: User | null }>('/auth/login', { email, password }),
  logout: () => post<{ ok: boolean }>('/auth/logout'),
  entities: () => request<Entity[]>('/entities'),
  createEntity: (name: string, type: string, description: string) =>
    post<{ entity: Entity }>('/entities', { name, type, description }),
  startCall: (entityId: string) => post<StartResult>('/call/start', { entity_id: entityId }),
  callStatus: () => request<CallStatus>('/call/status'),
  stopCall: () => post<StopResult>('/call/stop'),
  syncStatus: () => request<SyncStatus>('/sync/status'),
  syncRetry: () => post<unknown>('/sync/retry'),
  transcripts: ({ q, before, limit }: HistoryQuery = {}) => {
    const params = new URLSearchParams();
    if (q) params.set('q', q);
    if (before !== undefined && before !== null) params.set('before', String(before));
    if (limit !== undefined) params.set('limit', String(limit));
    const query = params.toString();
    return request<HistoryPage>(query ? `/transcripts?${query}` : '/transcripts');
  },
  transcript: (id: number) => request<StoredCall>(`/transcripts/${encodeURIComponent(String(id))}`),
  streamUrl: () => API_BASE + '/call/stream',
  healthFull: () => request<HealthReport>('/health/full'),
  healthFix: (action: string) => post<FixResult>('/health/fix', { action }),
  healthInstallBlackhole: () => post<InstallResult>('/health/install-blackhole'),
  healthAdvise: (issueName: string, detail: string) =>
    post<{ advice: string }>('/health/advise', { issue_name: issueName, detail }),
  audioDevices: () => request<unknown>('/audio/devices'),
  setAudioDevice: (deviceName: string) => post<unknown>('/audio/device', { device_name: deviceName }),
  getConfig: () => request<ConfigStatus>('/config'),
  setConfig: (key: string) => post<unknown>('/config', { deepgram_api_key: key }),
};

// The desktop shell's bridge (installed by kolmir-desktop before the page's scripts run); absent
// in a plain browser.
interface DesktopBridge {
  invoke(command: string, args?: Record<string, unknown>): Promise<unknown>;
}

function desktopBridge(): DesktopBridge | undefined {
  return (window as unknown as { __KOLMIR__?: DesktopBridge }).__KOLMIR__;
}

// 'saved': the desktop wrote the file where the user chose; 'cancelled': the user closed the
// save dialog; 'downloaded': handed to the browser's download, whose outcome the page never learns.
export type SaveOutcome = 'saved' | 'cancelled' | 'downloaded';

// In the desktop app the shell's save dialog asks where the file goes (a failure rejects with
// the shell's message); in a plain browser the text is handed to the browser's own download.
export async function saveMarkdown(name: string, text: string): Promise<SaveOutcome> {
  const bridge = desktopBridge();
  if (bridge) {
    const answer = (await bridge.invoke('app.save_text', { suggested_name: name, text })) as { saved?: unknown } | null;
    return typeof answer?.saved === 'string' ? 'saved' : 'cancelled';
  }
  const url = URL.createObjectURL(new Blob([text], { type: 'text/markdown;charset=utf-8' }));
  const link = document.createElement('a');
  link.href = url;
  link.download = name;
  link.style.display = 'none';
  document.body.appendChild(link);
  try {
    link.click();
  } finally {
    link.remove();
    // Revoked a little later: the browser reads the blob after the click has returned.
    setTimeout(() => URL.revokeObjectURL(url), 1000);
  }
  return 'downloaded';
}
