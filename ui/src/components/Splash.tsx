import { BrandMark } from './BrandMark';

export function Splash({ label }: { label: string }) {
  return (
    <div class="center">
      <BrandMark />
      <p class="muted">{label}</p>
    </div>
  );
}
