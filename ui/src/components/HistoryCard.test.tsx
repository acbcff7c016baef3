import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { act, fireEvent, render, screen, waitFor } from '@testing-library/preact';
import { HistoryCard } from './HistoryCard';
import { deferred, fakeOrchestrator, json } from '../test/fakes';

const ENTITIES = [
  { id: 'e1', name: 'Checkout Experience', type: 'feature' },
  { id: 'e2', name: 'Platform', type: 'team' },
];

// Local wall-clock times, so the shown dates are the same in any time zone.
const local = (d: number, h: number, mi: number, s = 0) => new Date(2026, 11, d, h, mi, s).toISOString();

const row = (id: number, entity_id: string, start: string, end: string | null, segments: number, status = 'synced') => ({
  id,
  entity_id,
  captured_start: start,
  captured_end: end,
  status,
  segments,
  preview: '',
});

const NEWEST = row(12, 'e1', local(15, 9, 15, 2), local(15, 9, 47, 10), 42);
const OLDER = row(11, 'ent-gone', local(14, 16, 0), local(14, 17, 5, 30), 310, 'queued');
const OLDEST = row(9, 'e2', local(1, 8, 30), null, 0, 'failed');

const CALL = {
  ...NEWEST,
  source_device: 'Call Input',
  segments: [
    { channel: 0, speaker: 'team', text: 'Good morning, everyone.', ts_start: 1.25, ts_end: 2.5, confidence: 0.9 },
    { channel: 1, speaker: 'me', text: 'Let us look at the checkout numbers.', ts_start: 64.9, ts_end: 67, confidence: 0.8 },
  ],
};
const COPIED = '[0:01] team: Good morning, everyone.\n[1:04] me: Let us look at the checkout numbers.';
const MARKDOWN =
  '# Checkout Experience — 15 Dec 2026, 09:15\n\n' +
  '- [0:01] team: Good morning, everyone.\n' +
  '- [1:04] me: Let us look at the checkout numbers.\n';

const page = (transcripts: unknown[], next_before: number | null = null) => ({ transcripts, next_before });
const asked = (fake: ReturnType<typeof fakeOrchestrator>) =>
  fake.calls.filter((c) => c.key === 'GET /transcripts').map((c) => Object.fromEntries(c.url.searchParams));
const rowTexts = () =>
  [...document.querySelectorAll('.history-row')].map((r) => [...r.children].map((c) => c.textContent));

function showHistory(routes: Record<string, (body: any, url: URL) => unknown>) {
  const fake = fakeOrchestrator(routes);
  const view = render(<HistoryCard entities={ENTITIES} refreshSignal={0} />);
  return { fake, ...view };
}

async function openNewest() {
  const fake = fakeOrchestrator({ 'GET /transcripts': () => page([NEWEST]), 'GET /transcripts/12': () => CALL });
  render(<HistoryCard entities={ENTITIES} refreshSignal={0} />);
  fireEvent.click(await screen.findByRole('button', { name: /Checkout Experience/ }));
  await screen.findByText('Good morning, everyone.');
  return fake;
}

describe('the list of past calls', () => {
  it('shows each call with its entity, local start, duration, segments and status, newest first', async () => {
    const { fake } = showHistory({ 'GET /transcripts': () => page([NEWEST, OLDER, OLDEST]) });
    await screen.findByText('Platform');
    expect(rowTexts()).toEqual([
      ['Checkout Experience', '15 Dec 2026, 09:15', '32 min', '42 segs', 'synced'],
      ['ent-gone', '14 Dec 2026, 16:00', '1 h 05 min', '310 segs', 'queued'],
      ['Platform', '1 Dec 2026, 08:30', '—', '0 segs', 'failed'],
    ]);
    expect(document.querySelector('.history-row .pill.failed')?.textContent).toBe('failed');
    expect(asked(fake)).toEqual([{ limit: '20' }]);
    expect(screen.queryByRole('button', { name: 'Load more' })).toBeNull();
  });

  it.each([
    ['an empty history', () => page([]), 'No past calls yet.'],
    ['a history that cannot be read', () => json(500, { detail: 'database is locked' }), 'database is locked'],
  ])('says so for %s', async (_, answer, text) => {
    showHistory({ 'GET /transcripts': answer });
    expect(await screen.findByText(text)).toBeTruthy();
    expect(rowTexts()).toEqual([]);
  });

  it('appends the next page with Load more while there is one', async () => {
    const { fake } = showHistory({
      'GET /transcripts': (_, url) => (url.searchParams.get('before') === '11' ? page([OLDEST]) : page([NEWEST, OLDER], 11)),
    });
    const more = await screen.findByRole('button', { name: 'Load more' });
    fireEvent.click(more);
    fireEvent.click(more); // an impatient second click while the page is on its way
    await screen.findByText('Platform');
    expect(rowTexts().map((r) => r[0])).toEqual(['Checkout Experience', 'ent-gone', 'Platform']);
    expect(asked(fake)).toEqual([{ limit: '20' }, { before: '11', limit: '20' }]);
    expect(screen.queryByRole('button', { name: 'Load more' })).toBeNull();
  });

  it('loads the first page again when told to', async () => {
    let rows = [OLDER];
    const fake = fakeOrchestrator({ 'GET /transcripts': () => page(rows) });
    const { rerender } = render(<HistoryCard entities={ENTITIES} refreshSignal={0} />);
    await screen.findByText('ent-gone');
    rows = [NEWEST, OLDER];
    rerender(<HistoryCard entities={ENTITIES} refreshSignal={1} />);
    await screen.findByText('Checkout Experience');
    expect(rowTexts().map((r) => r[0])).toEqual(['Checkout Experience', 'ent-gone']);
    expect(asked(fake)).toEqual([{ limit: '20' }, { limit: '20' }]);
  });
});

describe('searching', () => {
  afterEach(() => vi.useRealTimers());

  it('asks once, with the last text, 250 ms after the typing stops', async () => {
    const { fake } = showHistory({
      'GET /transcripts': (_, url) => (url.searchParams.get('q') ? page([]) : page([NEWEST, OLDER])),
    });
    await screen.findByText('ent-gone');
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] });
    const pass = (ms: number) =>
      act(() => {
        vi.advanceTimersByTime(ms);
      });
    const box = screen.getByRole('searchbox', { name: 'Search calls' });
    for (const text of ['r', 'ro', 'roa', 'road ']) {
      fireEvent.input(box, { target: { value: text } });
      pass(200);
    }
    pass(49);
    expect(asked(fake)).toEqual([{ limit: '20' }]);
    pass(1);
    expect(asked(fake)).toEqual([{ limit: '20' }, { q: 'road', limit: '20' }]);
    vi.useRealTimers();
    expect(await screen.findByText('No calls match.')).toBeTruthy();
    expect(screen.queryByText('No past calls yet.')).toBeNull();
  });

  it('keeps the answer to the newest search when an older one comes back last', async () => {
    const slow = deferred<unknown>();
    showHistory({
      'GET /transcripts': (_, url) => {
        const q = url.searchParams.get('q');
        return q === 'road' ? slow.promise : q === 'roadmap' ? page([OLDER]) : page([NEWEST]);
      },
    });
    await screen.findByText('Checkout Experience');
    const box = screen.getByRole('searchbox', { name: 'Search calls' });
    fireEvent.input(box, { target: { value: 'road' } });
    await new Promise((r) => setTimeout(r, 300));
    fireEvent.input(box, { target: { value: 'roadmap' } });
    await screen.findByText('ent-gone');
    slow.resolve(page([OLDEST]));
    await new Promise((r) => setTimeout(r, 20));
    expect(rowTexts().map((r) => r[0])).toEqual(['ent-gone']);
  });
});

describe('an opened call', () => {
  beforeEach(() => {
    vi.stubGlobal('navigator', { ...navigator, clipboard: { writeText: vi.fn(async () => {}) } });
  });

  it('shows one line per segment with its speaker and time from the start, and goes back to the list', async () => {
    const fake = await openNewest();
    expect(fake.count('GET /transcripts/12')).toBe(1);
    expect(screen.getByRole('heading', { name: 'Checkout Experience — 15 Dec 2026, 09:15' })).toBeTruthy();
    const lines = [...document.querySelectorAll('.history-lines .line')].map((l) =>
      [...l.children].map((c) => [c.className, c.textContent]),
    );
    expect(lines).toEqual([
      [['muted tiny history-at', '0:01'], ['tag team', 'team'], ['', 'Good morning, everyone.']],
      [['muted tiny history-at', '1:04'], ['tag me', 'me'], ['', 'Let us look at the checkout numbers.']],
    ]);
    fireEvent.click(screen.getByRole('button', { name: '← All calls' }));
    expect(await screen.findByRole('searchbox', { name: 'Search calls' })).toBeTruthy();
    expect(rowTexts().map((r) => r[0])).toEqual(['Checkout Experience']);
  });

  it('says why the call cannot be shown', async () => {
    fakeOrchestrator({
      'GET /transcripts': () => page([NEWEST]),
      'GET /transcripts/12': () => json(404, { detail: 'transcript not found' }),
    });
    render(<HistoryCard entities={ENTITIES} refreshSignal={0} />);
    fireEvent.click(await screen.findByRole('button', { name: /Checkout Experience/ }));
    expect((await screen.findByText('transcript not found')).className).toBe('error');
  });

  it('copies the transcript as plain lines and says so', async () => {
    await openNewest();
    fireEvent.click(screen.getByRole('button', { name: 'Copy transcript' }));
    expect(await screen.findByText('Copied.')).toBeTruthy();
    expect(navigator.clipboard.writeText).toHaveBeenCalledWith(COPIED);
  });

  it('shows why the clipboard refused', async () => {
    vi.stubGlobal('navigator', {
      ...navigator,
      clipboard: { writeText: vi.fn(async () => Promise.reject(new Error('Write permission denied.'))) },
    });
    await openNewest();
    fireEvent.click(screen.getByRole('button', { name: 'Copy transcript' }));
    expect((await screen.findByText('Write permission denied.')).className).toBe('error');
    expect(screen.queryByText('Copied.')).toBeNull();
  });

  it('saves the Markdown as a download named after the entity and the start', async () => {
    const blobs: Blob[] = [];
    vi.stubGlobal(
      'URL',
      class extends URL {
        static createObjectURL = (b: Blob) => (blobs.push(b), 'blob:kolmir/1');
        static revokeObjectURL = () => {};
      },
    );
    const clicked: [string, string][] = [];
    const click = vi.spyOn(HTMLAnchorElement.prototype, 'click').mockImplementation(function (this: HTMLAnchorElement) {
      clicked.push([this.download, this.href]);
    });
    try {
      await openNewest();
      fireEvent.click(screen.getByRole('button', { name: 'Save as Markdown…' }));
      await waitFor(() => expect(clicked).toEqual([['kolmir-checkout-experience-2026-12-15-0915.md', 'blob:kolmir/1']]));
      expect(blobs).toHaveLength(1);
      expect(await blobs[0].text()).toBe(MARKDOWN);
      expect(blobs[0].type).toBe('text/markdown;charset=utf-8');
      // The link was only there for the click.
      expect(document.querySelector('a[download]')).toBeNull();
      // The page cannot know where the browser put it.
      expect(screen.queryByText('Saved.')).toBeNull();
    } finally {
      click.mockRestore();
    }
  });

  describe('in the desktop app', () => {
    let restore: (() => void) | null = null;
    const withBridge = (answer: () => Promise<unknown>) => {
      const invoke = vi.fn(answer);
      Object.defineProperty(window, '__KOLMIR__', { value: { invoke }, configurable: true });
      const click = vi.spyOn(HTMLAnchorElement.prototype, 'click');
      restore = () => click.mockRestore();
      return { invoke, click };
    };
    afterEach(() => {
      delete (window as unknown as { __KOLMIR__?: unknown }).__KOLMIR__;
      restore?.();
      restore = null;
    });

    it('hands name and text to the save dialog of the shell and says Saved. once written', async () => {
      const { invoke, click } = withBridge(async () => ({ saved: '/home/me/Calls/checkout.md' }));
      await openNewest();
      fireEvent.click(screen.getByRole('button', { name: 'Save as Markdown…' }));
      expect(await screen.findByText('Saved.')).toBeTruthy();
      expect(invoke.mock.calls).toEqual([
        ['app.save_text', { suggested_name: 'kolmir-checkout-experience-2026-12-15-0915.md', text: MARKDOWN }],
      ]);
      expect(click).not.toHaveBeenCalled();
    });

    it('says nothing when the user cancels the dialog', async () => {
      const pending = deferred<unknown>();
      const { invoke, click } = withBridge(() => pending.promise);
      await openNewest();
      fireEvent.click(screen.getByRole('button', { name: 'Copy transcript' }));
      await screen.findByText('Copied.');
      fireEvent.click(screen.getByRole('button', { name: 'Save as Markdown…' }));
      // The earlier message goes as the dialog opens, and no other takes its place.
      await waitFor(() => expect(screen.queryByText('Copied.')).toBeNull());
      await act(async () => {
        pending.resolve({ saved: null });
        // A macrotask: every promise step between the answer and the card has run by then.
        await new Promise((r) => setTimeout(r, 0));
      });
      expect(invoke).toHaveBeenCalledTimes(1);
      expect(screen.queryByText('Saved.')).toBeNull();
      expect(document.querySelector('.error')).toBeNull();
      expect(click).not.toHaveBeenCalled();
    });

    it('shows the reason from the shell when the file could not be written', async () => {
      withBridge(async () => Promise.reject('cannot save /mnt/full/a.md: No space left on device'));
      await openNewest();
      fireEvent.click(screen.getByRole('button', { name: 'Save as Markdown…' }));
      expect((await screen.findByText('cannot save /mnt/full/a.md: No space left on device')).className).toBe('error');
      expect(screen.queryByText('Saved.')).toBeNull();
    });
  });
});
