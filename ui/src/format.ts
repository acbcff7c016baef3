// The stored UTC texts are shown as they are, month-day hour:minute, without conversion to local time.
function shorten(iso: string): string {
  return iso.replace('T', ' ').replace('Z', '').slice(5, 16);
}

export function windowText(start: string, end: string): string {
  return `${shorten(start)} → ${shorten(end).slice(-5)}`;
}
