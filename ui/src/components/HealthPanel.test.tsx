import { describe, expect, it, vi } from 'vitest';
import { fireEvent, render, screen, waitFor, within } from '@testing-library/preact';
import { HealthPanel } from './HealthPanel';
import { ALL_OK, check, deferred, fakeOrchestrator, json, report } from '../test/fakes';

const KEY_MISSING = check('key_deepgram_api_key', 'error', { remedy: 'Open ⚙ Settings and paste your Deepgram key.' });
const BLACKHOLE_MISSING = check('blackhole_installed', 'error', {
  auto_fixable: true,
  remedy: "Run BlackHole installer (we'll guide you through the system prompts).",
});
const NO_MULTI_OUTPUT = check('multi_output_device', 'error', { auto_fixable: true, remedy: "We'll create it for you." });
const OUTPUT_ON_SPEAKERS = check('system_output', 'warn', { auto_fixable: true, remedy: "We'll switch your system output to Call Output." });
const OUTPUT_UNKNOWN = check('system_output', 'warn', { remedy: 'Open System Settings → Sound → Output and select the Call Output device.' });
const NO_PROFILER = check('macos_helpers', 'warn');

function renderPanel(props: Partial<Parameters<typeof HealthPanel>[0]> = {}) {
  const all = { enabled: true, onOpenSettings: vi.fn(), onTakeover: vi.fn(), refreshSignal: 0, ...props };
  const view = render(<HealthPanel {...all} />);
  return { ...all, rerender: (more: Partial<typeof all>) => view.rerender(<HealthPanel {...all} {...more} />) };
}

const settle = () => new Promise((r) => setTimeout(r, 20));
const item = (label: string) => screen.getByText(label).closest('li') as HTMLElement;

describe('what the panel shows', () => {
  it.each([
    ['a first run', 'takeover', report([check('orchestrator', 'ok'), KEY_MISSING], true)],
    ['a first run whose other checks only warn', 'takeover', { ...report([KEY_MISSING, OUTPUT_ON_SPEAKERS], true), overall: 'warn' }],
    ['an error', 'takeover', report([BLACKHOLE_MISSING, OUTPUT_ON_SPEAKERS])],
    ['only warnings', 'banner', report([check('orchestrator', 'ok'), OUTPUT_ON_SPEAKERS])],
    ['every check ok', 'nothing', ALL_OK],
  ])('%s gives %s', async (_, shown, answer) => {
    fakeOrchestrator({ 'GET /health/full': () => answer, 'POST /health/advise': () => ({ advice: '' }) });
    const { onTakeover } = renderPanel();
    await waitFor(() => expect(onTakeover).toHaveBeenLastCalledWith(shown === 'takeover'));
    await settle();
    expect(!!screen.queryByText('Setup & Health Engineer')).toBe(shown === 'takeover');
    expect(!!screen.queryByText('Heads up')).toBe(shown === 'banner');
    if (shown !== 'nothing') {
      const listed = [...document.querySelectorAll('.health-check')].map((li) => li.className);
      expect(listed).toEqual(answer.checks.filter((c) => c.status !== 'ok').map((c) => `health-check status-${c.status}`));
    }
  });

  it.each([
    ['a report cannot be fetched', { enabled: true }, () => Promise.reject(new TypeError('Failed to fetch'))],
    ['the panel is not enabled', { enabled: false }, () => report([KEY_MISSING], true)],
  ])('shows nothing and leaves Start call free when %s', async (_, props, answer) => {
    const fake = fakeOrchestrator({ 'GET /health/full': answer });
    const { onTakeover } = renderPanel(props);
    await settle();
    expect(onTakeover).toHaveBeenLastCalledWith(false);
    expect(document.body.textContent).toBe('');
    expect(fake.count('GET /health/full')).toBe(props.enabled ? 1 : 0);
  });

  it.each([
    [1, [OUTPUT_ON_SPEAKERS], 'Heads up — 1 item to address before your next call.'],
    [2, [OUTPUT_UNKNOWN, NO_PROFILER], 'Heads up — 2 items to address before your next call.'],
  ])('the banner counts %i listed item(s)', async (_, checks, text) => {
    fakeOrchestrator({ 'GET /health/full': () => report(checks), 'POST /health/advise': () => ({ advice: '' }) });
    renderPanel();
    const summary = (await screen.findByText('Heads up')).parentElement!;
    expect(summary.className).toBe('health-banner-summary');
    expect(summary.textContent).toBe(text + 'Dismiss');
    expect(document.querySelector('.health-banner')!.className).toBe('health-banner status-warn');
  });

  it('Skip for now hides the takeover until the refresh signal brings it back with a fresh report', async () => {
    const fake = fakeOrchestrator({ 'GET /health/full': () => report([KEY_MISSING], true) });
    const panel = renderPanel();
    fireEvent.click(await screen.findByRole('button', { name: 'Skip for now' }));
    await waitFor(() => expect(panel.onTakeover).toHaveBeenLastCalledWith(false));
    expect(screen.queryByText('Setup & Health Engineer')).toBeNull();

    panel.rerender({ refreshSignal: 1 });
    expect(await screen.findByText('Setup & Health Engineer')).toBeTruthy();
    await waitFor(() => expect(panel.onTakeover).toHaveBeenLastCalledWith(true));
    expect(fake.count('GET /health/full')).toBe(2);
  });

  it('Dismiss hides the banner', async () => {
    fakeOrchestrator({ 'GET /health/full': () => report([OUTPUT_ON_SPEAKERS]) });
    renderPanel();
    fireEvent.click(await screen.findByRole('button', { name: 'Dismiss' }));
    await waitFor(() => expect(screen.queryByText('Heads up')).toBeNull());
  });

  it('Re-check leaves the takeover once the report is clean', async () => {
    let answer = report([BLACKHOLE_MISSING]);
    const fake = fakeOrchestrator({ 'GET /health/full': () => answer });
    const panel = renderPanel();
    await waitFor(() => expect(panel.onTakeover).toHaveBeenLastCalledWith(true));
    answer = ALL_OK;
    fireEvent.click(screen.getByRole('button', { name: 'Re-check' }));
    await waitFor(() => expect(panel.onTakeover).toHaveBeenLastCalledWith(false));
    expect(screen.queryByText('Setup & Health Engineer')).toBeNull();
    expect(fake.count('GET /health/full')).toBe(2);
  });
});

describe('actions of a check', () => {
  it('gives each kind of check its own action and remedy', async () => {
    fakeOrchestrator({
      'GET /health/full': () => report([KEY_MISSING, BLACKHOLE_MISSING, NO_MULTI_OUTPUT, OUTPUT_UNKNOWN]),
      'POST /health/advise': () => ({ advice: '' }),
    });
    const { onOpenSettings } = renderPanel();
    await screen.findByText('Setup & Health Engineer');
    const buttons = (label: string) => within(item(label)).queryAllByRole('button').map((b) => b.textContent);
    const remedy = (label: string) => item(label).querySelector('.health-remedy')?.textContent ?? null;

    expect(buttons('Label of key_deepgram_api_key')).toEqual(['Open Settings']);
    expect(buttons('Label of blackhole_installed')).toEqual(['Install BlackHole']);
    expect(buttons('Label of multi_output_device')).toEqual(['Fix automatically']);
    expect(buttons('Label of system_output')).toEqual([]);
    expect(remedy('Label of key_deepgram_api_key')).toBeNull();
    expect(remedy('Label of blackhole_installed')).toBeNull();
    expect(remedy('Label of multi_output_device')).toBeNull();
    expect(remedy('Label of system_output')).toBe(OUTPUT_UNKNOWN.remedy);

    fireEvent.click(screen.getByRole('button', { name: 'Open Settings' }));
    expect(onOpenSettings).toHaveBeenCalledTimes(1);
  });

  it('asks advice only for checks no button covers, and again after an empty answer', async () => {
    const profilerAdvice = deferred<{ advice: string }>();
    const fake = fakeOrchestrator({
      'GET /health/full': () =>
        report([check('orchestrator', 'ok'), KEY_MISSING, BLACKHOLE_MISSING, OUTPUT_ON_SPEAKERS, NO_PROFILER, check('custom_probe', 'error')]),
      'POST /health/advise': (body) => (body.issue_name === 'macos_helpers' ? profilerAdvice.promise : { advice: '' }),
    });
    renderPanel();
    await waitFor(() => expect(fake.count('POST /health/advise')).toBe(2));
    expect(fake.bodies('POST /health/advise')).toEqual([
      { issue_name: 'macos_helpers', detail: 'Detail of macos_helpers' },
      { issue_name: 'custom_probe', detail: 'Detail of custom_probe' },
    ]);

    // The stored advice changes the map, so the check that got nothing is asked once more.
    profilerAdvice.resolve({ advice: 'Install the Command Line Tools.' });
    const box = await screen.findByText('Setup engineer says:');
    expect(box.closest('.health-advice')!.textContent).toBe('Setup engineer says: Install the Command Line Tools.');
    expect(box.closest('li')).toBe(item('Label of macos_helpers'));
    await waitFor(() => expect(fake.count('POST /health/advise')).toBe(3));
    expect(fake.bodies('POST /health/advise')[2]).toEqual({ issue_name: 'custom_probe', detail: 'Detail of custom_probe' });
    await settle();
    expect(fake.count('POST /health/advise')).toBe(3);
    expect(document.querySelectorAll('.health-advice')).toHaveLength(1);
  });

  it('runs a fix, shows its result and steps, and refreshes the report', async () => {
    const fix = deferred();
    const fake = fakeOrchestrator({
      'GET /health/full': () => report([NO_MULTI_OUTPUT, OUTPUT_ON_SPEAKERS]),
      'POST /health/fix': () => fix.promise,
    });
    renderPanel();
    await screen.findByText('Setup & Health Engineer');
    fireEvent.click(within(item('Label of system_output')).getByRole('button'));

    const fixing = (await screen.findByRole('button', { name: 'Fixing…' })) as HTMLButtonElement;
    expect(fixing.disabled).toBe(true);
    const other = within(item('Label of multi_output_device')).getByRole('button') as HTMLButtonElement;
    expect([other.textContent, other.disabled]).toEqual(['Fix automatically', false]);

    fix.resolve({ ok: true, message: 'Switched.', requires_recheck: true, manual_steps: ['Open Sound settings.', 'Pick Call Output.'] });
    const result = await screen.findByText('Switched.');
    expect(result.className).toBe('health-result ok');
    expect([...result.querySelectorAll('ol.health-steps li')].map((li) => li.textContent)).toEqual(['Open Sound settings.', 'Pick Call Output.']);
    expect(fake.bodies('POST /health/fix')).toEqual([{ action: 'set_system_output' }]);
    await waitFor(() => expect(within(item('Label of system_output')).getByRole('button').textContent).toBe('Fix automatically'));
    expect(fake.count('GET /health/full')).toBe(2);
  });

  it.each([
    ['an error answer', () => new Response('Internal Server Error', { status: 500 }), 'Network error: 500'],
    ['a failed request', () => Promise.reject(new TypeError('Failed to fetch')), 'Network error: Failed to fetch'],
  ])('labels a fix that ends in %s as a network error', async (_, answer, text) => {
    const fake = fakeOrchestrator({ 'GET /health/full': () => report([NO_MULTI_OUTPUT]), 'POST /health/fix': answer });
    renderPanel();
    fireEvent.click(await screen.findByRole('button', { name: 'Fix automatically' }));
    expect((await screen.findByText(text)).className).toBe('health-result err');
    expect(fake.bodies('POST /health/fix')).toEqual([{ action: 'create_multi_output' }]);
    expect(fake.count('GET /health/full')).toBe(1);
  });

  it('launches the installer and lists its walkthrough without refreshing', async () => {
    const install = deferred();
    const fake = fakeOrchestrator({
      'GET /health/full': () => report([BLACKHOLE_MISSING]),
      'POST /health/install-blackhole': () => install.promise,
    });
    renderPanel();
    fireEvent.click(await screen.findByRole('button', { name: 'Install BlackHole' }));
    expect(((await screen.findByRole('button', { name: 'Launching installer…' })) as HTMLButtonElement).disabled).toBe(true);
    install.resolve({ ok: true, message: 'BlackHole installer launched.', pkg_path: '/tmp/b.pkg', walkthrough: ['Enter your password.', 'Allow the extension.'] });

    const result = await screen.findByText('BlackHole installer launched.');
    expect(result.className).toBe('health-result');
    expect([...result.querySelectorAll('li')].map((li) => li.textContent)).toEqual(['Enter your password.', 'Allow the extension.']);
    expect(screen.getByRole('button', { name: 'Install BlackHole' })).toBeTruthy();
    await settle();
    expect(fake.count('GET /health/full')).toBe(1);
  });

  it('shows a failed installer request as a network error', async () => {
    fakeOrchestrator({
      'GET /health/full': () => report([BLACKHOLE_MISSING]),
      'POST /health/install-blackhole': () => json(500, { detail: 'download failed' }),
    });
    renderPanel();
    fireEvent.click(await screen.findByRole('button', { name: 'Install BlackHole' }));
    const result = await screen.findByText('Network error: download failed');
    expect(result.querySelector('ol')).toBeNull();
  });
});
