export function BrandMark({ small = false }: { small?: boolean }) {
  const size = small ? 28 : 44;
  return (
    <div class={small ? 'brand brand-sm' : 'brand'}>
      <img src="/kolmir-mark.svg" width={size} height={size} alt="" />
      <span class="brand-word">KOLMIR</span>
    </div>
  );
}
