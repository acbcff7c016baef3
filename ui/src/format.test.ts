import { describe, expect, it } from 'vitest';
import {
  dateTimeText,
  durationText,
  elapsedText,
  markdownFileName,
  markdownText,
  offsetText,
  transcriptText,
  windowText,
} from './format';

// An ISO text for a local wall-clock time, so the expectations hold in any time zone.
const local = (y: number, mo: number, d: number, h: number, mi: number, s = 0, ms = 0) =>
  new Date(y, mo - 1, d, h, mi, s, ms).toISOString();

describe('windowText', () => {
  it.each([
    ['2025-06-01T14:03:07.123456Z', '2025-06-01T14:45:00.5Z', '06-01 14:03 → 14:45'],
    ['2025-12-31T23:59:59Z', '2026-01-01T00:10:00Z', '12-31 23:59 → 00:10'],
    ['2025-06-01T09:00:00Z', '2025-06-01T09:00:00Z', '06-01 09:00 → 09:00'],
    ['2025-06-01T14:03Z', '2025-06-01T14:45Z', '06-01 14:03 → 14:45'],
    ['', '', ' → '],
    ['2025-06-01T14:03:07Z', '', '06-01 14:03 → '],
    ['', '2025-06-01T14:45:00Z', ' → 14:45'],
  ])('%j to %j shows %j', (start, end, text) => {
    expect(windowText(start, end)).toBe(text);
  });
});

describe('elapsedText', () => {
  it.each([
    [0, '0:00'],
    [7, '0:07'],
    [7.99, '0:07'],
    [60, '1:00'],
    [65, '1:05'],
    [754, '12:34'],
    [3599, '59:59'],
    [3600, '1:00:00'],
    [3723, '1:02:03'],
    [36000 + 59 * 60 + 59, '10:59:59'],
    [-3, '0:00'],
  ])('%d s reads %s', (seconds, text) => {
    expect(elapsedText(seconds)).toBe(text);
  });
});

describe('durationText', () => {
  it.each([
    ['2026-12-15T09:15:02.250000Z', '2026-12-15T09:47:10Z', '32 min'],
    ['2026-12-15T09:15:00Z', '2026-12-15T09:15:59.9Z', '< 1 min'],
    ['2026-12-15T09:15:00Z', '2026-12-15T09:16:00Z', '1 min'],
    ['2026-12-15T09:00:00Z', '2026-12-15T09:59:59Z', '59 min'],
    ['2026-12-15T09:00:00Z', '2026-12-15T10:00:00Z', '1 h 00 min'],
    ['2026-12-15T09:15:00Z', '2026-12-15T10:20:30Z', '1 h 05 min'],
    ['2026-12-15T23:30:00Z', '2026-12-16T02:10:00Z', '2 h 40 min'],
    ['2026-12-15T09:15:00Z', null, '—'],
    ['2026-12-15T09:15:00Z', '', '—'],
    ['2026-12-15T09:15:00Z', 'soon', '—'],
    ['2026-12-15T09:15:00Z', '2026-12-15T09:00:00Z', '—'],
  ])('%s to %s lasted %s', (start, end, text) => {
    expect(durationText(start, end)).toBe(text);
  });
});

describe('offsetText', () => {
  it.each([
    [0, '0:00'],
    [1.25, '0:01'],
    [59.999, '0:59'],
    [60, '1:00'],
    [754.5, '12:34'],
    [3725, '62:05'],
    [-2, '0:00'],
    [NaN, '0:00'],
  ])('%d s into the call reads %s', (seconds, text) => {
    expect(offsetText(seconds)).toBe(text);
  });
});

describe('dateTimeText', () => {
  it.each([
    [local(2026, 12, 15, 9, 15, 2, 250), '15 Dec 2026, 09:15'],
    [local(2027, 1, 1, 0, 5), '1 Jan 2027, 00:05'],
    [local(2026, 6, 30, 23, 59, 59), '30 Jun 2026, 23:59'],
    ['', '—'],
    ['not a date', '—'],
  ])('%s reads %s in local time', (iso, text) => {
    expect(dateTimeText(iso)).toBe(text);
  });
});

describe('a past call as text', () => {
  const start = local(2026, 12, 15, 9, 15, 2, 250);
  const segments = [
    { channel: 0, speaker: 'team', text: 'Good morning, everyone.', ts_start: 1.25, ts_end: 2.5, confidence: 0.9 },
    { channel: 1, speaker: 'me', text: 'Let us look at the *checkout* numbers.', ts_start: 59.99, ts_end: 62, confidence: 0.8 },
    { channel: 0, speaker: 'team', text: 'Conversion is up four percent.', ts_start: 3725.7, ts_end: 3727, confidence: 0.95 },
  ];

  it('copies one line per segment with its time from the start', () => {
    expect(transcriptText(segments)).toBe(
      '[0:01] team: Good morning, everyone.\n' +
        '[0:59] me: Let us look at the *checkout* numbers.\n' +
        '[62:05] team: Conversion is up four percent.',
    );
    expect(transcriptText([])).toBe('');
  });

  it('saves a title with the entity and the start, then the lines as a list', () => {
    expect(markdownText('Checkout Experience', start, segments)).toBe(
      '# Checkout Experience — 15 Dec 2026, 09:15\n' +
        '\n' +
        '- [0:01] team: Good morning, everyone.\n' +
        '- [0:59] me: Let us look at the *checkout* numbers.\n' +
        '- [62:05] team: Conversion is up four percent.\n',
    );
    expect(markdownText('Platform', start, [])).toBe('# Platform — 15 Dec 2026, 09:15\n\n');
  });

  it.each([
    ['Checkout Experience', 'kolmir-checkout-experience-2026-12-15-0915.md'],
    ['  Café / R&D: Q3!  ', 'kolmir-cafe-r-d-q3-2026-12-15-0915.md'],
    ['../../etc/passwd', 'kolmir-etc-passwd-2026-12-15-0915.md'],
    ['会议', 'kolmir-call-2026-12-15-0915.md'],
    ['x'.repeat(80), `kolmir-${'x'.repeat(60)}-2026-12-15-0915.md`],
  ])('names the file for %j %s', (entity, name) => {
    expect(markdownFileName(entity, start)).toBe(name);
  });
});
