import { beforeEach, describe, expect, it, vi } from 'vitest';
import { fireEvent, render, screen, waitFor, within } from '@testing-library/preact';
import { MainScreen } from './MainScreen';
import { TranscriptCard } from './TranscriptCard';
import { ALL_OK, check, deferred, FakeEventSource, fakeOrchestrator, json, report } from '../test/fakes';

// The real transcript card, counted: level events must not render it again.
vi.mock('./TranscriptCard', async (importOriginal) => {
  const real = await importOriginal<typeof import('./TranscriptCard')>();
  return { TranscriptCard: vi.fn(real.TranscriptCard) };
});

const ENTITIES = [
  { id: 'e1', name: 'Checkout Experience', type: 'feature' },
  { id: 'e2', name: 'Platform', type: 'team' },
];
const EMPTY_SYNC = { counts: { queued: 0, synced: 0, failed: 0 }, submissions: [] };

function orchestrator(overrides: Record<string, (body: any) => unknown> = {}) {
  return fakeOrchestrator({
    'GET /entities': () => ENTITIES,
    'GET /sync/status': () => EMPTY_SYNC,
    'GET /health/full': () => ALL_OK,
    'GET /call/status': () => ({ active: false }),
    'POST /call/start': () => ({ ok: true, call_id: 1765771234567, started_at: Date.now() / 1000 }),
    'POST /call/stop': () => ({ ok: true, segments: 3, sync: { synced: 1 } }),
    'GET /transcripts': () => ({ transcripts: [], next_before: null }),
    ...overrides,
  });
}

const bigButton = () => screen.getByRole('button', { name: /Start call|End call/ }) as HTMLButtonElement;
const entitySelect = () => screen.getByRole('combobox', { name: 'Entity' }) as HTMLSelectElement;
const recordingText = () => document.querySelector('.recording')?.textContent ?? null;
const lineTexts = () => [...document.querySelectorAll('.lines .line')].map((r) => r.textContent);
const alertTexts = () => screen.queryAllByRole('alert').map((a) => a.textContent);
const meterValues = () =>
  ['team', 'me'].map((ch) => screen.getByRole('meter', { name: `${ch} level` }).getAttribute('aria-valuenow'));
const final = (speaker: string, text: string) => JSON.stringify({ speaker, text, is_final: true });
const TEAM_SILENT = 'No call audio for 60 s — is the call playing through the output being captured?';
const ME_SILENT = 'Your microphone has been silent for 30 s — is it muted?';
const alert = (channel: string, state: string, message: string) =>
  JSON.stringify({ channel, state, seconds: state === 'ok' ? 0 : 30, message });

async function renderWithEntity(onSignOut = () => {}) {
  render(<MainScreen user={{ email: 'ann@acme.io' }} onSignOut={onSignOut} />);
  await screen.findByRole('option', { name: 'Checkout Experience · feature' });
  fireEvent.change(entitySelect(), { target: { value: 'e1' } });
  await waitFor(() => expect(bigButton().disabled).toBe(false));
}

async function startRecording() {
  fireEvent.click(bigButton());
  await waitFor(() => expect(bigButton().textContent).toBe('End call'));
  return FakeEventSource.instances[0];
}

beforeEach(() => FakeEventSource.install());

describe('entity card', () => {
  it('lists the entities and enables Start call only with one selected', async () => {
    orchestrator();
    render(<MainScreen user={{ email: 'ann@acme.io' }} onSignOut={() => {}} />);
    await screen.findByRole('option', { name: 'Platform · team' });
    expect([...entitySelect().options].map((o) => [o.value, o.text])).toEqual([
      ['', 'Select an entity…'],
      ['e1', 'Checkout Experience · feature'],
      ['e2', 'Platform · team'],
    ]);
    expect(bigButton().disabled).toBe(true);
    fireEvent.change(entitySelect(), { target: { value: 'e2' } });
    await waitFor(() => expect(bigButton().disabled).toBe(false));
    fireEvent.change(entitySelect(), { target: { value: '' } });
    await waitFor(() => expect(bigButton().disabled).toBe(true));
  });

  it('shows why the entities could not be loaded', async () => {
    orchestrator({ 'GET /entities': () => json(401, { detail: '401 unauthorized: Token expired' }) });
    render(<MainScreen user={{ email: 'ann@acme.io' }} onSignOut={() => {}} />);
    expect((await screen.findByText('401 unauthorized: Token expired')).className).toBe('error');
  });

  it('creates an entity and selects it once the list is reloaded', async () => {
    const created = { id: 'e3', name: 'Billing', type: 'feature' };
    let list = ENTITIES;
    const fake = orchestrator({
      'GET /entities': () => list,
      'POST /entities': () => {
        list = [...ENTITIES, created];
        return { entity: created };
      },
    });
    render(<MainScreen user={{ email: 'ann@acme.io' }} onSignOut={() => {}} />);
    await screen.findByRole('option', { name: 'Platform · team' });
    fireEvent.click(screen.getByRole('button', { name: '+ New entity' }));
    const create = screen.getByRole('button', { name: 'Create entity' }) as HTMLButtonElement;
    expect(create.disabled).toBe(true);
    expect(screen.getByPlaceholderText('Checkout Experience')).toBeTruthy();
    fireEvent.input(screen.getByLabelText('Name'), { target: { value: 'Billing' } });
    fireEvent.click(create);

    await waitFor(() => expect(entitySelect().value).toBe('e3'));
    expect(fake.bodies('POST /entities')).toEqual([{ name: 'Billing', type: 'feature', description: '' }]);
    expect(fake.count('GET /entities')).toBe(2);
    expect(bigButton().disabled).toBe(false);
  });

  it('keeps the form and its text when creating fails, and Cancel drops them', async () => {
    orchestrator({ 'POST /entities': () => json(422, { detail: 'name taken' }) });
    render(<MainScreen user={{ email: 'ann@acme.io' }} onSignOut={() => {}} />);
    fireEvent.click(screen.getByRole('button', { name: '+ New entity' }));
    fireEvent.input(screen.getByLabelText('Name'), { target: { value: 'Billing' } });
    fireEvent.change(screen.getByLabelText('Type'), { target: { value: 'client' } });
    fireEvent.click(screen.getByRole('button', { name: 'Create entity' }));
    expect(await screen.findByText('name taken')).toBeTruthy();
    expect((screen.getByLabelText('Name') as HTMLInputElement).value).toBe('Billing');

    fireEvent.click(screen.getByRole('button', { name: 'Cancel' }));
    fireEvent.click(await screen.findByRole('button', { name: '+ New entity' }));
    expect((screen.getByLabelText('Name') as HTMLInputElement).value).toBe('');
    expect((screen.getByLabelText('Type') as HTMLSelectElement).value).toBe('feature');
  });
});

describe('Start call', () => {
  it.each([
    ['a check in error', () => report([check('blackhole_installed', 'error', { auto_fixable: true })]), true],
    ['a report that cannot be fetched', () => Promise.reject(new TypeError('Failed to fetch')), false],
  ])('is refused by %s, which brings the health panel back', async (_, failing, takeoverExpected) => {
    const fake = orchestrator();
    await renderWithEntity();
    await waitFor(() => expect(fake.count('GET /health/full')).toBe(1));
    fake.routes['GET /health/full'] = failing;

    fireEvent.click(bigButton());
    expect(await screen.findByText('Fix the setup issues above before starting a call.')).toBeTruthy();
    // One fetch for the pre-flight check, one by the panel answering the refresh signal.
    await waitFor(() => expect(fake.count('GET /health/full')).toBe(3));
    expect(fake.count('POST /call/start')).toBe(0);
    expect(FakeEventSource.instances).toEqual([]);
    expect(bigButton().textContent).toBe('Start call');
    if (takeoverExpected) {
      expect(await screen.findByText('Setup & Health Engineer')).toBeTruthy();
      await waitFor(() => expect(bigButton().disabled).toBe(true));
    }
  });

  it('shows the refusal of startCall and stays idle', async () => {
    orchestrator({ 'POST /call/start': () => json(401, { detail: 'not logged in' }) });
    await renderWithEntity();
    fireEvent.click(bigButton());
    expect((await screen.findByText('not logged in')).className).toBe('notice');
    expect(bigButton().textContent).toBe('Start call');
    expect(FakeEventSource.instances).toEqual([]);
  });

  it('records and appends only the final fragments of the event stream', async () => {
    // The start answer's own start time sets the clock beside the recording mark.
    vi.useFakeTimers({ toFake: ['Date'] });
    const fake = orchestrator({ 'POST /call/start': () => ({ ok: true, call_id: 1, started_at: Date.now() / 1000 - 7.5 }) });
    await renderWithEntity();
    const stream = await startRecording();

    expect(fake.bodies('POST /call/start')).toEqual([{ entity_id: 'e1' }]);
    expect(stream.url).toBe('http://127.0.0.1:8770/call/stream');
    expect(recordingText()).toBe('● Recording 0:07');
    expect(entitySelect().disabled).toBe(true);
    expect(screen.queryByText('Live transcript')).toBeNull();

    stream.emit(JSON.stringify({ speaker: 'team', text: 'Hello everyone', is_final: true }));
    stream.emit(JSON.stringify({ speaker: 'me', text: 'Hi th', is_final: false }));
    stream.emit('not json');
    stream.emit(JSON.stringify({ speaker: 'me', text: 'Hi there', is_final: true }));
    stream.emit(JSON.stringify({ speaker: 'ch2', text: 'Third channel', is_final: true }));

    const rows = [...document.querySelectorAll('.lines .line')];
    expect(rows.map((r) => [r.firstElementChild!.className, r.textContent])).toEqual([
      ['tag team', 'teamHello everyone'],
      ['tag me', 'meHi there'],
      ['tag ch2', 'ch2Third channel'],
    ]);
    expect(screen.queryByText('Hi th')).toBeNull();
  });

  it('shows each final once when the stream reconnects by itself and replays the call', async () => {
    orchestrator();
    await renderWithEntity();
    const stream = await startRecording();
    const texts = lineTexts;

    stream.open();
    stream.emit(JSON.stringify({ speaker: 'team', text: 'First', is_final: true }));
    stream.emit(JSON.stringify({ speaker: 'me', text: 'Second', is_final: true }));
    expect(texts()).toEqual(['teamFirst', 'meSecond']);

    // The connection dropped and the browser reconnected: the orchestrator replays the finals
    // so far, then the live ones follow.
    stream.open();
    stream.emit(JSON.stringify({ speaker: 'team', text: 'First', is_final: true }));
    stream.emit(JSON.stringify({ speaker: 'me', text: 'Second', is_final: true }));
    stream.emit(JSON.stringify({ speaker: 'team', text: 'Third', is_final: true }));
    expect(texts()).toEqual(['teamFirst', 'meSecond', 'teamThird']);
  });

  it('opens one stream however often it is pressed while starting', async () => {
    const answer = deferred();
    const fake = orchestrator({ 'POST /call/start': () => answer.promise });
    await renderWithEntity();
    fireEvent.click(bigButton());
    await waitFor(() => expect(fake.count('POST /call/start')).toBe(1));
    fireEvent.click(bigButton());
    answer.resolve({ ok: true });
    await waitFor(() => expect(bigButton().textContent).toBe('End call'));
    expect(fake.count('POST /call/start')).toBe(1);
    expect(FakeEventSource.instances).toHaveLength(1);
  });
});

describe('End call', () => {
  it.each([
    [1, 'Saved & synced 12 segments.'],
    [0, 'Saved 12 segments locally — queued for sync.'],
  ])('with %i synced says %s and keeps the lines', async (synced, text) => {
    const fake = orchestrator({ 'POST /call/stop': () => ({ ok: true, segments: 12, sync: { synced } }) });
    await renderWithEntity();
    const stream = await startRecording();
    stream.emit(JSON.stringify({ speaker: 'me', text: 'Bye', is_final: true }));
    const polls = fake.count('GET /sync/status');

    fireEvent.click(bigButton());
    expect((await screen.findByText(text)).className).toBe('notice');
    expect(stream.closed).toBe(true);
    expect(fake.count('GET /sync/status')).toBe(polls + 1);
    expect(bigButton().textContent).toBe('Start call');
    expect(recordingText()).toBeNull();
    expect(entitySelect().disabled).toBe(false);
    expect(screen.getByText('Bye')).toBeTruthy();
  });

  it('shows the ended call at the top of the history', async () => {
    let past: unknown[] = [];
    orchestrator({ 'GET /transcripts': () => ({ transcripts: past, next_before: null }) });
    await renderWithEntity();
    expect(await screen.findByText('No past calls yet.')).toBeTruthy();
    await startRecording();
    past = [
      { id: 7, entity_id: 'e1', captured_start: '2026-12-15T09:15:02Z', captured_end: '2026-12-15T09:47:10Z', status: 'synced', segments: 12, preview: '' },
    ];
    fireEvent.click(bigButton());
    const row = await screen.findByRole('button', { name: /Checkout Experience/ });
    expect(row.className).toBe('history-row');
    expect(row.textContent).toContain('32 min');
  });

  it('shows a refused stop and leaves recording', async () => {
    orchestrator({ 'POST /call/stop': () => json(400, { detail: 'no active session' }) });
    await renderWithEntity();
    await startRecording();
    fireEvent.click(bigButton());
    expect(await screen.findByText('no active session')).toBeTruthy();
    expect(bigButton().textContent).toBe('Start call');
  });
});

describe('a call already going on when the screen opens', () => {
  it.each([
    ['no call', (status: ReturnType<typeof deferred>) => status.resolve({ active: false })],
    ['a refused question', (status: ReturnType<typeof deferred>) => status.resolve(json(404, { detail: 'Not Found' }))],
    ['no answer', (status: ReturnType<typeof deferred>) => status.reject(new TypeError('Failed to fetch'))],
  ])('keeps Start call disabled until the orchestrator tells, then offers it after %s', async (_, settle) => {
    const status = deferred();
    orchestrator({ 'GET /call/status': () => status.promise });
    render(<MainScreen user={{ email: 'ann@acme.io' }} onSignOut={() => {}} />);
    await screen.findByRole('option', { name: 'Checkout Experience · feature' });
    fireEvent.change(entitySelect(), { target: { value: 'e1' } });
    await new Promise((r) => setTimeout(r, 20));
    expect(bigButton().disabled).toBe(true);

    settle(status);
    await waitFor(() => expect(bigButton().disabled).toBe(false));
    expect(bigButton().textContent).toBe('Start call');
    expect(FakeEventSource.instances).toEqual([]);
  });

  it('is picked up: its entity, End call, the time since its start and its stream with each final once', async () => {
    vi.useFakeTimers({ toFake: ['Date'] });
    const now = Date.now();
    const fake = orchestrator({
      'GET /call/status': () => ({ active: true, call_id: 1765771234567, started_at: now / 1000 - 65.9, entity_id: 'e2' }),
    });
    render(<MainScreen user={{ email: 'ann@acme.io' }} onSignOut={() => {}} />);
    await screen.findByRole('option', { name: 'Platform · team' });
    await waitFor(() => expect(bigButton().textContent).toBe('End call'));
    expect(entitySelect().value).toBe('e2');
    expect(entitySelect().disabled).toBe(true);
    expect(recordingText()).toBe('● Recording 1:05');
    expect(FakeEventSource.instances.map((s) => s.url)).toEqual(['http://127.0.0.1:8770/call/stream']);

    const stream = FakeEventSource.instances[0];
    stream.open();
    stream.emit(final('team', 'Before the reload'));
    stream.emit(final('me', 'Also before'));
    stream.emit(alert('me', 'silent', ME_SILENT), 'alert');
    expect(lineTexts()).toEqual(['teamBefore the reload', 'meAlso before']);
    expect(alertTexts()).toEqual([ME_SILENT]);
    expect(fake.count('POST /call/start')).toBe(0);

    // The clock follows the call's start, past the hour too.
    vi.setSystemTime(now + 3600_000);
    await waitFor(() => expect(recordingText()).toBe('● Recording 1:01:05'));

    fireEvent.click(bigButton());
    expect(await screen.findByText('Saved & synced 3 segments.')).toBeTruthy();
    expect(fake.count('POST /call/stop')).toBe(1);
  });
});

describe('levels and alerts of the call', () => {
  it('the meters show the latest level of each channel without rendering the transcript again, and fall to the floor when nothing is heard', async () => {
    orchestrator();
    await renderWithEntity();
    const team = screen.getByRole('meter', { name: 'team level' });
    expect([team.getAttribute('aria-valuemin'), team.getAttribute('aria-valuemax')]).toEqual(['-90', '0']);
    expect(meterValues()).toEqual(['-90', '-90']);

    const stream = await startRecording();
    stream.open();
    stream.emit(final('team', 'Hello'));
    const renders = vi.mocked(TranscriptCard).mock.calls.length;
    for (const db of [-60, -35.5, -23.4]) stream.emit(`{"team": ${db.toFixed(1)}, "me": -41.0}`, 'levels');
    stream.emit('{"me": -12.5}', 'levels');
    stream.emit('not json', 'levels');
    stream.emit('{"team": "loud"}', 'levels');
    expect(meterValues()).toEqual(['-23.4', '-12.5']);
    // The bar spans the meter's range: -23.4 dBFS is 74 % of the way from -90 to 0.
    expect((team.firstElementChild as HTMLElement).style.transform).toBe('scaleX(0.740)');
    expect(vi.mocked(TranscriptCard).mock.calls.length).toBe(renders);
    expect(lineTexts()).toEqual(['teamHello']);

    // The stream dropped: no level is known until it is back.
    stream.fail();
    expect(meterValues()).toEqual(['-90', '-90']);
    stream.emit('{"team": -30.0, "me": -20.0}', 'levels');
    expect(meterValues()).toEqual(['-30', '-20']);

    fireEvent.click(bigButton());
    await screen.findByText('Saved & synced 3 segments.');
    expect(meterValues()).toEqual(['-90', '-90']);
    expect((team.firstElementChild as HTMLElement).style.transform).toBe('scaleX(0.000)');
  });

  it('an alert stands, one line per channel, until its ok, a reopened stream or the end of the call', async () => {
    orchestrator();
    await renderWithEntity();
    const stream = await startRecording();
    stream.open();

    stream.emit(alert('team', 'silent', TEAM_SILENT), 'alert');
    stream.emit(alert('me', 'silent', ME_SILENT), 'alert');
    stream.emit(alert('me', 'silent', ME_SILENT), 'alert');
    expect(alertTexts()).toEqual([TEAM_SILENT, ME_SILENT]);
    // An alert sent as an unnamed message is not one.
    stream.emit(alert('team', 'ok', ''));
    expect(alertTexts()).toEqual([TEAM_SILENT, ME_SILENT]);

    stream.emit(alert('team', 'ok', ''), 'alert');
    expect(alertTexts()).toEqual([ME_SILENT]);

    // A reconnection replays what still stands.
    stream.open();
    expect(alertTexts()).toEqual([]);
    stream.emit(alert('me', 'silent', ME_SILENT), 'alert');
    expect(alertTexts()).toEqual([ME_SILENT]);

    fireEvent.click(bigButton());
    await screen.findByText('Saved & synced 3 segments.');
    expect(alertTexts()).toEqual([]);
  });
});

describe('sync queue', () => {
  it.each([
    [{ queued: 5, synced: 1, failed: 2 }, 'sync-badge failed', '2 failed'],
    [{ queued: 5, synced: 1, failed: 0 }, 'sync-badge queued', '5 queued'],
    [{ queued: 0, synced: 9, failed: 0 }, 'sync-badge synced', 'All synced'],
    [{ queued: 0, synced: 0, failed: 0 }, 'sync-badge synced', 'All synced'],
  ])('counts %o give the badge %s "%s"', async (counts, className, text) => {
    orchestrator({ 'GET /sync/status': () => ({ counts, submissions: [] }) });
    render(<MainScreen user={{ email: 'ann@acme.io' }} onSignOut={() => {}} />);
    const badge = await screen.findByTitle('Retry now');
    await waitFor(() => expect(badge.textContent).toBe(text));
    expect(badge.className).toBe(className);
    expect(badge.querySelector('.dot')).toBeTruthy();
  });

  it.each([
    ['reloads the status after a retry', () => ({ ok: true }), 2],
    ['waits for the next poll when the retry fails', () => json(500, { detail: 'db locked' }), 1],
  ])('badge click %s', async (_, retry, statusCalls) => {
    const fake = orchestrator({ 'POST /sync/retry': retry });
    render(<MainScreen user={{ email: 'ann@acme.io' }} onSignOut={() => {}} />);
    await waitFor(() => expect(fake.count('GET /sync/status')).toBe(1));
    fireEvent.click(screen.getByTitle('Retry now'));
    await waitFor(() => expect(fake.count('POST /sync/retry')).toBe(1));
    await new Promise((r) => setTimeout(r, 20));
    expect(fake.count('GET /sync/status')).toBe(statusCalls);
  });

  it('lists the submissions with their window, status pill and server id', async () => {
    const submissions = [
      { id: 2, captured_start: '2025-06-01T14:03:07.123456Z', captured_end: '2025-06-01T14:45:00.5Z', segments: 12, status: 'queued', submission_id: null },
      { id: 1, captured_start: '2025-05-31T09:00:00Z', captured_end: '2025-05-31T09:30:00Z', segments: 4, status: 'synced', submission_id: 'sub_9' },
    ];
    orchestrator({ 'GET /sync/status': () => ({ counts: { queued: 1, synced: 1, failed: 0 }, submissions }) });
    render(<MainScreen user={{ email: 'ann@acme.io' }} onSignOut={() => {}} />);
    const table = (await screen.findByRole('table')) as HTMLTableElement;
    const cells = [...table.rows].map((r) => [...r.cells].map((c) => c.textContent));
    expect(cells).toEqual([
      ['#', 'Window', 'Segs', 'Status', 'Server id'],
      ['2', '06-01 14:03 → 14:45', '12', 'queued', '—'],
      ['1', '05-31 09:00 → 09:30', '4', 'synced', 'sub_9'],
    ]);
    expect(within(table).getByText('queued').className).toBe('pill queued');
  });

  it('says when nothing was captured yet', async () => {
    orchestrator();
    render(<MainScreen user={{ email: 'ann@acme.io' }} onSignOut={() => {}} />);
    expect(await screen.findByText('No transcripts captured yet.')).toBeTruthy();
  });

  it('polls every 4 seconds until the screen goes away', async () => {
    vi.useFakeTimers({ toFake: ['setInterval', 'clearInterval'] });
    const fake = orchestrator();
    const { unmount } = render(<MainScreen user={{ email: 'ann@acme.io' }} onSignOut={() => {}} />);
    await waitFor(() => expect(fake.count('GET /sync/status')).toBe(1));
    vi.advanceTimersByTime(3999);
    expect(fake.count('GET /sync/status')).toBe(1);
    vi.advanceTimersByTime(1);
    expect(fake.count('GET /sync/status')).toBe(2);
    vi.advanceTimersByTime(8000);
    expect(fake.count('GET /sync/status')).toBe(4);
    unmount();
    // Effect clean-ups run after the next paint, which jsdom only reaches through a real timer.
    await new Promise((r) => setTimeout(r, 200));
    vi.advanceTimersByTime(20000);
    expect(fake.count('GET /sync/status')).toBe(4);
  });
});

describe('top bar', () => {
  it.each([
    ['hands control back after logout', () => ({ ok: true }), 1],
    ['stays when logout fails', () => json(500, { detail: 'disk full' }), 0],
  ])('Sign out %s', async (_, logout, calls) => {
    orchestrator({ 'POST /auth/logout': logout });
    const onSignOut = vi.fn();
    render(<MainScreen user={{ email: 'ann@acme.io' }} onSignOut={onSignOut} />);
    fireEvent.click(screen.getByRole('button', { name: 'Sign out' }));
    await new Promise((r) => setTimeout(r, 20));
    expect(onSignOut).toHaveBeenCalledTimes(calls);
  });

  it('opens the settings dialog', async () => {
    orchestrator({ 'GET /config': () => ({ deepgram_set: false }) });
    render(<MainScreen user={{ email: 'ann@acme.io' }} onSignOut={() => {}} />);
    fireEvent.click(screen.getByRole('button', { name: 'Settings' }));
    expect(await screen.findByRole('dialog', { name: 'Settings' })).toBeTruthy();
  });
});
