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
