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
