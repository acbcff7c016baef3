// The stored UTC texts are shown as they are, month-day hour:minute, without conversion to local time.
function shorten(iso: string): string {
  return iso.replace('T', ' ').replace('Z', '').slice(5, 16);
}

export function windowText(start: string, end: string): string {
  return `${shorten(start)} → ${shorten(end).slice(-5)}`;
}

// A call's running time: m:ss under an hour, h:mm:ss from an hour on.
export function elapsedText(seconds: number): string {
  const total = Math.max(0, Math.floor(seconds));
  const h = Math.floor(total / 3600);
  const m = Math.floor((total % 3600) / 60);
  const two = (n: number) => String(n).padStart(2, '0');
  return h > 0 ? `${h}:${two(m)}:${two(total % 60)}` : `${m}:${two(total % 60)}`;
}

const MONTHS = ['Jan', 'Feb', 'Mar', 'Apr', 'May', 'Jun', 'Jul', 'Aug', 'Sep', 'Oct', 'Nov', 'Dec'];
const two = (n: number) => String(n).padStart(2, '0');

function dateOf(iso: string | null | undefined): Date | null {
  if (!iso) return null;
  const d = new Date(iso);
  return Number.isNaN(d.getTime()) ? null : d;
}

// A past call's start in the user's own time zone: "15 Dec 2026, 09:15".
export function dateTimeText(iso: string): string {
  const d = dateOf(iso);
  if (!d) return '—';
  return `${d.getDate()} ${MONTHS[d.getMonth()]} ${d.getFullYear()}, ${two(d.getHours())}:${two(d.getMinutes())}`;
}

// How long a past call lasted, in whole minutes: "32 min", "1 h 05 min"; "—" when either end is unknown.
export function durationText(start: string, end: string | null | undefined): string {
  const from = dateOf(start);
  const to = dateOf(end);
  if (!from || !to || to < from) return '—';
  const minutes = Math.floor((to.getTime() - from.getTime()) / 60000);
  if (minutes < 1) return '< 1 min';
  return minutes < 60 ? `${minutes} min` : `${Math.floor(minutes / 60)} h ${two(minutes % 60)} min`;
}

// A segment's place in its call, m:ss with the minutes running on past the hour.
export function offsetText(seconds: number): string {
  const total = Number.isFinite(seconds) ? Math.max(0, Math.floor(seconds)) : 0;
  return `${Math.floor(total / 60)}:${two(total % 60)}`;
}

export interface SegmentLine {
  speaker: string;
  text: string;
  ts_start: number;
}

const segmentLine = (s: SegmentLine) => `[${offsetText(s.ts_start)}] ${s.speaker}: ${s.text}`;

// What "Copy transcript" puts on the clipboard: one line per segment.
export function transcriptText(segments: SegmentLine[]): string {
  return segments.map(segmentLine).join('\n');
}

// The saved file: a title with the entity and the start, then the segments as a list.
export function markdownText(entity: string, start: string, segments: SegmentLine[]): string {
  const items = segments.map((s) => `- ${segmentLine(s)}\n`).join('');
  return `# ${entity} — ${dateTimeText(start)}\n\n${items}`;
}

// kolmir-<entity>-<yyyy-mm-dd-hhmm>.md, with only lower-case letters, digits and dashes in between.
export function markdownFileName(entity: string, start: string): string {
  const slug = entity
    .normalize('NFKD')
    .replace(/[\u0300-\u036f]/g, '')
    .toLowerCase()
    .replace(/[^a-z0-9]+/g, '-')
    .replace(/^-+|-+$/g, '')
    .slice(0, 60)
    .replace(/-+$/, '');
  const d = dateOf(start);
  const when = d
    ? `${d.getFullYear()}-${two(d.getMonth() + 1)}-${two(d.getDate())}-${two(d.getHours())}${two(d.getMinutes())}`
    : 'undated';
  return `kolmir-${slug || 'call'}-${when}.md`;
}
