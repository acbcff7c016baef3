// Stand-ins for the two things the page reaches outside itself: fetch and EventSource.
import { vi } from 'vitest';
import { act } from '@testing-library/preact';

export interface Call {
  key: string;
  url: URL;
  body: unknown;
  headers: Record<string, string>;
}

// The handler also gets the whole address, for the routes that read a query.
type Handler = (body: any, url: URL) => unknown;

export const json = (status: number, body: unknown) => new Response(JSON.stringify(body), { status });

// Routes are keyed "METHOD /path"; a handler returns a Response, a plain value (sent as a 200 JSON
// answer) or throws (a request that could not be made). An unknown route fails like an absent server.
export function fakeOrchestrator(routes: Record<string, Handler>) {
  const calls: Call[] = [];
  vi.stubGlobal(
    'fetch',
    vi.fn(async (url: string, init: RequestInit = {}) => {
      const address = new URL(url);
      const key = `${init.method ?? 'GET'} ${address.pathname}`;
      const body = typeof init.body === 'string' ? JSON.parse(init.body) : init.body;
      calls.push({ key, url: address, body, headers: init.headers as Record<string, string> });
      const handler = routes[key];
      if (!handler) throw new TypeError('Failed to fetch');
      const out = await handler(body, address);
      return out instanceof Response ? out : json(200, out);
    }),
  );
  return {
    routes,
    calls,
    bodies: (key: string) => calls.filter((c) => c.key === key).map((c) => c.body),
    count: (key: string) => calls.filter((c) => c.key === key).length,
  };
}

// A promise the test settles by hand, to look at the screen while a request is out.
export function deferred<T = unknown>() {
  let resolve!: (v: T) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

// Dispatches as a browser does: unnamed messages reach onmessage and 'message' listeners, named
// events only the listeners added for their name.
export class FakeEventSource {
  static instances: FakeEventSource[] = [];
  onopen: ((ev: Event) => void) | null = null;
  onmessage: ((ev: MessageEvent) => void) | null = null;
  onerror: ((ev: Event) => void) | null = null;
  closed = false;
  private listeners = new Map<string, Set<(ev: Event) => void>>();

  constructor(public url: string) {
    FakeEventSource.instances.push(this);
  }

  close() {
    this.closed = true;
  }

  addEventListener(type: string, listener: (ev: Event) => void) {
    if (!this.listeners.has(type)) this.listeners.set(type, new Set());
    this.listeners.get(type)!.add(listener);
  }

  removeEventListener(type: string, listener: (ev: Event) => void) {
    this.listeners.get(type)?.delete(listener);
  }

  private dispatch(ev: Event) {
    const handler = { open: this.onopen, message: this.onmessage, error: this.onerror }[ev.type];
    act(() => {
      (handler as ((ev: Event) => void) | null | undefined)?.(ev);
      this.listeners.get(ev.type)?.forEach((listener) => listener(ev));
    });
  }

  // The connection (re)opened, as after the browser's own reconnection.
  open() {
    this.dispatch(new Event('open'));
  }

  // The connection dropped; the browser is about to retry.
  fail() {
    this.dispatch(new Event('error'));
  }

  emit(data: string, event = 'message') {
    this.dispatch(new MessageEvent(event, { data }));
  }

  static install() {
    FakeEventSource.instances = [];
    vi.stubGlobal('EventSource', FakeEventSource);
  }
}

type CheckStatus = 'ok' | 'warn' | 'error';

export function check(name: string, status: CheckStatus, extra: { auto_fixable?: boolean; remedy?: string | null } = {}) {
  return {
    name,
    label: `Label of ${name}`,
    status,
    detail: `Detail of ${name}`,
    auto_fixable: extra.auto_fixable ?? false,
    remedy: extra.remedy ?? null,
  };
}

// A health report as the orchestrator builds it: overall is the worst status of the checks.
export function report(checks: ReturnType<typeof check>[], firstRun = false) {
  const overall = checks.some((c) => c.status === 'error') ? 'error' : checks.some((c) => c.status === 'warn') ? 'warn' : 'ok';
  return { overall, first_run: firstRun, checks };
}

export const ALL_OK = report([check('orchestrator', 'ok'), check('key_deepgram_api_key', 'ok')]);
