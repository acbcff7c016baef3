// A stand-in for the orchestrator's local API, just rich enough for the page's end-to-end test: the
// same address, the same origin and host checks, JSON answers in the real shapes and a real
// server-sent-event stream.
import http from 'node:http';

const ALLOWED_ORIGINS = new Set(['app://localhost', 'http://localhost:1420']);
const ALLOWED_HOSTS = new Set(['127.0.0.1:8770', 'localhost:8770']);

export interface LiveFragment {
  speaker: string;
  text: string;
  is_final: boolean;
  ts_start: number;
  ts_end: number;
  confidence: number;
}

interface Logged {
  method: string;
  path: string;
  contentType: string | undefined;
}

type Json = Record<string, unknown> | unknown[];

export interface CallAlert {
  channel: string;
  state: 'silent' | 'ok';
  seconds: number;
  message: string;
}

export const TEAM_SILENT = 'No call audio for 60 s — is the call playing through the output being captured?';
export const ME_SILENT = 'Your microphone has been silent for 30 s — is it muted?';

// The orchestrator writes ", " and ": " between members and always gives numbers a fraction part.
function eventText(f: LiveFragment): string {
  const num = (n: number) => (Number.isInteger(n) ? n.toFixed(1) : String(n));
  const members = [
    `"speaker": ${JSON.stringify(f.speaker)}`,
    `"text": ${JSON.stringify(f.text)}`,
    `"is_final": ${f.is_final}`,
    `"ts_start": ${num(f.ts_start)}`,
    `"ts_end": ${num(f.ts_end)}`,
    `"confidence": ${num(f.confidence)}`,
  ];
  return `data: {${members.join(', ')}}\n\n`;
}

// Levels go out with one decimal, as dBFS with a floor of -90.0.
function levelsText(levels: Record<string, number>): string {
  const members = Object.entries(levels).map(([ch, db]) => `${JSON.stringify(ch)}: ${Math.max(-90, db).toFixed(1)}`);
  return `event: levels\ndata: {${members.join(', ')}}\n\n`;
}

function alertText(a: CallAlert): string {
  const members = [
    `"channel": ${JSON.stringify(a.channel)}`,
    `"state": ${JSON.stringify(a.state)}`,
    `"seconds": ${a.seconds}`,
    `"message": ${JSON.stringify(a.message)}`,
  ];
  return `event: alert\ndata: {${members.join(', ')}}\n\n`;
}

export interface StoredSegment {
  channel: number;
  speaker: string;
  text: string;
  ts_start: number;
  ts_end: number;
  confidence: number;
}

export interface StoredCall {
  id: number;
  entity_id: string;
  captured_start: string;
  captured_end: string;
  status: 'synced' | 'queued' | 'failed';
  segments: StoredSegment[];
}

// The search's idea of a word: lower case, accents dropped, letters and digits only.
const words = (text: string) =>
  text
    .normalize('NFKD')
    .replace(/[\u0300-\u036f]/g, '')
    .toLowerCase()
    .split(/[^\p{L}\p{N}]+/u)
    .filter(Boolean);

// Every word of the search must be in the call, the last one as a prefix.
function matches(call: StoredCall, q: string): boolean {
  const wanted = words(q);
  if (wanted.length === 0) return true;
  const have = new Set(call.segments.flatMap((s) => words(s.text)));
  const last = wanted.pop()!;
  return wanted.every((w) => have.has(w)) && [...have].some((w) => w.startsWith(last));
}

export function healthCheck(name: string, label: string, status: string, detail: string, auto_fixable = false, remedy: string | null = null) {
  return { name, label, status, detail, auto_fixable, remedy };
}

export class StandInOrchestrator {
  readonly refused: string[] = [];
  readonly requests: Logged[] = [];
  session: { token: string; user: Json; email: string } | null = null;
  deepgramSet = false;
  health: { overall: string; first_run: boolean; checks: ReturnType<typeof healthCheck>[] } = {
    overall: 'ok',
    first_run: false,
    checks: [],
  };
  entities = [{ id: 'ent-1', name: 'Platform', type: 'team' }];
  callActive = false;
  // Epoch seconds; a test may move it into the past, as for a call that began before a reload.
  callStartedAt = 0;
  private callId = 0;
  private callEntity = '';
  private alerts = new Map<string, CallAlert>();
  private finals: LiveFragment[] = [];
  private submissions: Record<string, unknown>[] = [];
  // Every stored call with its segments, as the history routes read them.
  private stored: StoredCall[] = [];
  private subscribers = new Set<http.ServerResponse>();
  private waiters: (() => void)[] = [];
  private server = http.createServer((req, res) => this.handle(req, res));

  async start(port = 8770): Promise<void> {
    await new Promise<void>((resolve, reject) => {
      this.server.once('error', reject);
      this.server.listen(port, '127.0.0.1', () => resolve());
    });
  }

  async stop(): Promise<void> {
    for (const res of this.subscribers) res.end();
    this.server.closeAllConnections();
    await new Promise((resolve) => this.server.close(resolve));
  }

  // Resolves once an event stream is open (at once when one already is).
  subscribed(): Promise<void> {
    if (this.subscribers.size > 0) return Promise.resolve();
    return new Promise((resolve) => this.waiters.push(resolve));
  }

  emit(fragment: LiveFragment): void {
    if (fragment.is_final) this.finals.push(fragment);
    for (const res of this.subscribers) res.write(eventText(fragment));
  }

  emitLevels(levels: Record<string, number>): void {
    for (const res of this.subscribers) res.write(levelsText(levels));
  }

  // An alert stands until the same channel's "ok"; a new subscriber gets the standing ones.
  emitAlert(alert: CallAlert): void {
    if (alert.state === 'ok') this.alerts.delete(alert.channel);
    else this.alerts.set(alert.channel, alert);
    for (const res of this.subscribers) res.write(alertText(alert));
  }

  // A call stored earlier, outside this run; it gets the next id, like any newly stored call.
  storeCall(call: Omit<StoredCall, 'id'>): number {
    const id = this.nextId();
    this.stored.push({ id, ...call });
    return id;
  }

  private nextId(): number {
    return Math.max(0, ...this.stored.map((c) => c.id)) + 1;
  }

  private handle(req: http.IncomingMessage, res: http.ServerResponse): void {
    const method = req.method ?? 'GET';
    const url = new URL(req.url ?? '/', 'http://127.0.0.1');
    const path = url.pathname;
    const origin = req.headers.origin;
    if (!ALLOWED_HOSTS.has(req.headers.host ?? '')) {
      this.refused.push(`${method} ${path}: host ${req.headers.host}`);
      return this.send(res, 400, { detail: 'Invalid host header' });
    }
    if (!origin || !ALLOWED_ORIGINS.has(origin)) {
      this.refused.push(`${method} ${path}: origin ${origin}`);
      return this.send(res, 403, { detail: 'origin not allowed' });
    }
    res.setHeader('Access-Control-Allow-Origin', origin);
    res.setHeader('Vary', 'Origin');
    if (method === 'OPTIONS') {
      const wanted = req.headers['access-control-request-method'];
      if (wanted !== 'GET' && wanted !== 'POST') {
        this.refused.push(`preflight ${path}: method ${wanted}`);
        return this.send(res, 400, { detail: 'method not allowed' });
      }
      res.setHeader('Access-Control-Allow-Methods', 'GET, POST');
      res.setHeader('Access-Control-Allow-Headers', req.headers['access-control-request-headers'] ?? '');
      res.writeHead(200).end();
      return;
    }
    this.requests.push({ method, path, contentType: req.headers['content-type'] });
    let raw = '';
    req.setEncoding('utf8');
    req.on('data', (chunk) => (raw += chunk));
    req.on('end', () => {
      let body: Record<string, unknown> = {};
      try {
        body = raw ? JSON.parse(raw) : {};
      } catch {
        return this.send(res, 422, { detail: [{ loc: ['body'], msg: 'invalid JSON' }] });
      }
      this.route(`${method} ${path}`, body, res, url);
    });
  }

  private route(key: string, body: Record<string, unknown>, res: http.ServerResponse, url: URL): void {
    switch (key) {
      case 'GET /auth/state':
        return this.send(res, 200, {
          logged_in: !!this.session,
          user: this.session?.user ?? null,
          email: this.session?.email ?? null,
        });
      case 'POST /auth/login':
        if (body.password !== 'correct horse') {
          return this.send(res, 401, { detail: '401 invalid_credentials: Wrong e-mail or password' });
        }
        this.session = { token: 't0k3n', user: { id: 42, name: 'Ann' }, email: String(body.email) };
        return this.send(res, 200, { ok: true, user: this.session.user });
      case 'POST /auth/logout':
        this.session = null;
        return this.send(res, 200, { ok: true });
      case 'GET /entities':
        return this.send(res, 200, this.entities);
      case 'POST /entities': {
        const entity = { id: `ent-${this.entities.length + 1}`, name: String(body.name), type: String(body.type) };
        this.entities.push(entity);
        return this.send(res, 201, { entity });
      }
      case 'GET /health/full':
        return this.send(res, 200, this.health);
      case 'POST /health/advise':
        return this.send(res, 200, { advice: '' });
      case 'GET /config':
        return this.send(res, 200, { deepgram_set: this.deepgramSet, config_path: '/tmp/config.json', needs_setup: !this.deepgramSet });
      case 'POST /config': {
        const key = typeof body.deepgram_api_key === 'string' ? body.deepgram_api_key.trim() : '';
        if (!key) return this.send(res, 400, { detail: 'no keys provided' });
        this.deepgramSet = true;
        return this.send(res, 200, { ok: true, updated: ['DEEPGRAM_API_KEY'] });
      }
      case 'POST /call/start':
        if (!this.session) return this.send(res, 401, { detail: 'not logged in' });
        if (this.callActive) return this.send(res, 200, { ok: false, error: 'session already active' });
        this.callActive = true;
        this.callEntity = String(body.entity_id);
        this.callId = Date.now();
        this.callStartedAt = this.callId / 1000;
        this.finals = [];
        this.alerts.clear();
        return this.send(res, 200, { ok: true, call_id: this.callId, started_at: this.callStartedAt });
      case 'GET /call/status':
        return this.send(
          res,
          200,
          this.callActive
            ? { active: true, call_id: this.callId, started_at: this.callStartedAt, entity_id: this.callEntity }
            : { active: false },
        );
      case 'GET /call/stream':
        return this.openStream(res);
      case 'POST /call/stop':
        return this.stopCall(res);
      case 'GET /sync/status':
        return this.send(res, 200, { counts: this.counts(), submissions: this.submissions });
      case 'POST /sync/retry':
        return this.send(res, 200, { ok: true, result: { attempted: 0, synced: 0, still_queued: 0, failed: 0, errors: [] } });
      case 'GET /transcripts':
        return this.history(res, url.searchParams);
      default: {
        const one = /^GET \/transcripts\/(\d+)$/.exec(key);
        const call = one && this.stored.find((c) => c.id === Number(one[1]));
        if (call) return this.send(res, 200, { ...call, source_device: 'Call Input' });
        if (one) return this.send(res, 404, { detail: 'transcript not found' });
        return this.send(res, 404, { detail: 'Not Found' });
      }
    }
  }

  // Newest first, from below the cursor on, a page of at most limit (1 to 200, 50 by default).
  private history(res: http.ServerResponse, params: URLSearchParams): void {
    const before = params.has('before') ? Number(params.get('before')) : Infinity;
    const limit = params.has('limit') ? Number(params.get('limit')) : 50;
    if (!Number.isInteger(limit) || limit < 1 || limit > 200 || Number.isNaN(before)) {
      return this.send(res, 422, { detail: 'invalid paging' });
    }
    const found = this.stored
      .filter((c) => c.id < before && matches(c, params.get('q') ?? ''))
      .sort((a, b) => b.id - a.id);
    const page = found.slice(0, limit);
    this.send(res, 200, {
      transcripts: page.map(({ segments, ...call }) => ({
        ...call,
        segments: segments.length,
        preview: segments.map((s) => s.text).join(' ').slice(0, 160),
      })),
      next_before: found.length > limit ? page[page.length - 1].id : null,
    });
  }

  // A new subscriber first gets the call's finals so far and the standing alerts, then live events.
  private openStream(res: http.ServerResponse): void {
    res.writeHead(200, { 'Content-Type': 'text/event-stream', 'Cache-Control': 'no-cache' });
    for (const f of this.finals) res.write(eventText(f));
    for (const a of this.alerts.values()) res.write(alertText(a));
    this.subscribers.add(res);
    res.on('close', () => this.subscribers.delete(res));
    for (const wake of this.waiters.splice(0)) wake();
  }

  private stopCall(res: http.ServerResponse): void {
    if (!this.callActive) return this.send(res, 400, { detail: 'no active session' });
    this.callActive = false;
    this.alerts.clear();
    for (const sub of this.subscribers) sub.end();
    this.subscribers.clear();
    const id = this.nextId();
    const window = { captured_start: '2025-06-01T14:03:07.123456Z', captured_end: '2025-06-01T14:45:00.5Z' };
    this.submissions.unshift({
      id,
      entity_id: this.callEntity,
      status: 'synced',
      attempts: 1,
      ...window,
      segments: this.finals.length,
      submission_id: 'sub-7f3a',
      last_error: null,
    });
    this.stored.push({
      id,
      entity_id: this.callEntity,
      status: 'synced',
      ...window,
      segments: this.finals.map((f) => ({
        channel: f.speaker === 'me' ? 1 : 0,
        speaker: f.speaker,
        text: f.text,
        ts_start: f.ts_start,
        ts_end: f.ts_end,
        confidence: f.confidence,
      })),
    });
    this.send(res, 200, {
      ok: true,
      call_id: this.callId,
      duration_sec: 2513.4,
      final_fragments: this.finals.length,
      buffered_submission_id: id,
      segments: this.finals.length,
      sync: { attempted: 1, synced: 1, still_queued: 0, failed: 0, errors: [] },
    });
  }

  private counts() {
    const n = (status: string) => this.submissions.filter((s) => s.status === status).length;
    return { queued: n('queued'), synced: n('synced'), failed: n('failed') };
  }

  private send(res: http.ServerResponse, status: number, body: Json): void {
    res.writeHead(status, { 'Content-Type': 'application/json' }).end(JSON.stringify(body));
  }
}
