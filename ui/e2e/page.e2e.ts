// The built page in Debian's Chromium against a stand-in orchestrator on 127.0.0.1:8770, served
// from the development origin http://localhost:1420 so the origin check applies as in real use.
import { existsSync } from 'node:fs';
import { mkdir, mkdtemp, readFile, rm } from 'node:fs/promises';
import type { Server } from 'node:http';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium, type BrowserContext, type Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { healthCheck, ME_SILENT, StandInOrchestrator, TEAM_SILENT } from './standin-orchestrator';
import { serveDist } from './static-server';

const DIST = fileURLToPath(new URL('../dist', import.meta.url));
const SHOTS = fileURLToPath(new URL('../../test-output/ui', import.meta.url));

const KEY_MISSING = healthCheck('key_deepgram_api_key', 'Deepgram API key', 'error', 'Not set.', false, 'Open ⚙ Settings and paste your Deepgram key.');
const BLACKHOLE_MISSING = healthCheck('blackhole_installed', 'BlackHole 2ch audio driver', 'error', 'Not installed — required to capture call audio.', true, "Run BlackHole installer (we'll guide you through the system prompts).");
const OUTPUT_ON_SPEAKERS = healthCheck('system_output', 'macOS system output', 'warn', 'Currently routed to MacBook Pro Speakers — call audio won\'t be captured.', true, "We'll switch your system output to Call Output.");
const ORCHESTRATOR_OK = healthCheck('orchestrator', 'Orchestrator backend', 'ok', 'Running.');
const KEY_SET = healthCheck('key_deepgram_api_key', 'Deepgram API key', 'ok', 'Set.');

describe('the page in a real browser', () => {
  const orch = new StandInOrchestrator();
  let site: Server;
  let profile: string;
  let context: BrowserContext;
  let page: Page;

  beforeAll(async () => {
    if (!existsSync(join(DIST, 'index.html'))) throw new Error(`no built page in ${DIST}: run npm run build first`);
    await mkdir(SHOTS, { recursive: true });
    await orch.start();
    site = await serveDist(DIST);
    profile = await mkdtemp(join(tmpdir(), 'kolmir-chromium-'));
    context = await chromium.launchPersistentContext(profile, {
      executablePath: '/usr/bin/chromium',
      headless: true,
      viewport: { width: 1100, height: 860 },
      // Past calls show their local time; a fixed zone makes the texts checkable.
      timezoneId: 'UTC',
      args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking', '--disable-component-update', '--disable-sync'],
    });
    page = context.pages()[0] ?? (await context.newPage());
    await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: 'http://localhost:1420' });
  });

  afterAll(async () => {
    await context?.close();
    await orch.stop();
    site?.closeAllConnections();
    await new Promise((resolve) => (site ? site.close(resolve) : resolve(undefined)));
    if (profile) await rm(profile, { recursive: true, force: true });
  });

  it('signs in once the credentials are right', async () => {
    orch.health = { overall: 'error', first_run: true, checks: [ORCHESTRATOR_OK, KEY_MISSING, BLACKHOLE_MISSING] };
    await page.goto('http://localhost:1420/');
    await page.getByRole('button', { name: 'Sign in' }).waitFor();
    await page.screenshot({ path: join(SHOTS, 'sign-in.png') });

    // The web view's own validation stops a text that is not an e-mail address.
    await page.getByLabel('Email').fill('ann');
    await page.getByLabel('Password').fill('wrong');
    await page.getByLabel('Password').press('Enter');
    await page.waitForTimeout(300);
    expect(orch.requests.filter((r) => r.path === '/auth/login')).toHaveLength(0);

    await page.getByLabel('Email').fill('ann@acme.io');
    await page.getByRole('button', { name: 'Sign in' }).click();
    await expect(page.locator('.error').textContent()).resolves.toBe('401 invalid_credentials: Wrong e-mail or password');

    await page.getByLabel('Password').fill('correct horse');
    await page.getByLabel('Password').press('Enter');
    await page.getByRole('button', { name: 'Sign out' }).waitFor();
    await expect(page.locator('.user .muted').textContent()).resolves.toBe('ann@acme.io');
  });

  it('shows the takeover on a first run, saves the key in the settings dialog and lets the user skip', async () => {
    const takeover = page.locator('.health-takeover', { hasText: 'Setup & Health Engineer' });
    await takeover.waitFor();
    await expect(page.getByRole('button', { name: 'Start call' }).isDisabled()).resolves.toBe(true);
    // The overlay covers the top bar.
    const onTopBar = await page.evaluate(() => document.elementFromPoint(600, 20)?.className);
    expect(onTopBar).toBe('health-takeover');
    await page.screenshot({ path: join(SHOTS, 'takeover.png') });

    await takeover.getByRole('button', { name: 'Open Settings' }).click();
    const dialog = page.getByRole('dialog', { name: 'Settings' });
    await dialog.waitFor();
    await expect(dialog.getByLabel('Deepgram API key').getAttribute('placeholder')).resolves.toBe('dg_...');
    await dialog.getByLabel('Deepgram API key').fill('dg_live_key');
    await page.screenshot({ path: join(SHOTS, 'settings.png') });
    await dialog.getByRole('button', { name: 'Save' }).click();
    await dialog.getByText('Saved.').waitFor();
    await expect(dialog.getByLabel('Deepgram API key').getAttribute('placeholder')).resolves.toBe('•••••••••••••• (already set)');
    await dialog.getByRole('button', { name: 'Close' }).click();
    await dialog.waitFor({ state: 'detached' });

    await takeover.getByRole('button', { name: 'Skip for now' }).click();
    await takeover.waitFor({ state: 'detached' });
  });

  it('chooses an entity, then creates one, which ends up selected', async () => {
    const select = page.getByRole('combobox', { name: 'Entity' });
    await select.selectOption({ label: 'Platform · team' });
    await expect(page.getByRole('button', { name: 'Start call' }).isEnabled()).resolves.toBe(true);

    await page.getByRole('button', { name: '+ New entity' }).click();
    await page.getByLabel('Name').fill('Checkout Experience');
    await page.getByLabel('Type').selectOption('project');
    await page.getByRole('button', { name: 'Create entity' }).click();
    await expect.poll(() => select.inputValue()).toBe('ent-2');
    await expect(select.locator('option:checked').textContent()).resolves.toBe('Checkout Experience · project');
  });

  it('refuses a call while a check is in error, then shows the banner once only warnings are left', async () => {
    orch.health = { overall: 'error', first_run: false, checks: [ORCHESTRATOR_OK, KEY_SET, BLACKHOLE_MISSING, OUTPUT_ON_SPEAKERS] };
    await page.getByRole('button', { name: 'Start call' }).click();
    await page.getByText('Fix the setup issues above before starting a call.').waitFor();
    const takeover = page.locator('.health-takeover', { hasText: 'Setup & Health Engineer' });
    await takeover.waitFor();
    expect(orch.requests.filter((r) => r.path === '/call/start')).toHaveLength(0);

    orch.health = { overall: 'warn', first_run: false, checks: [ORCHESTRATOR_OK, KEY_SET, OUTPUT_ON_SPEAKERS] };
    await takeover.getByRole('button', { name: 'Re-check' }).click();
    await takeover.waitFor({ state: 'detached' });
    await expect(page.locator('.health-banner-summary').textContent()).resolves.toBe(
      'Heads up — 1 item to address before your next call.Dismiss',
    );
  });

  it('records a call and shows only the final lines of the event stream', async () => {
    await page.getByRole('button', { name: 'Start call' }).click();
    await page.getByRole('button', { name: 'End call' }).waitFor();
    await page.getByText(/^● Recording 0:0\d$/).waitFor();
    await orch.subscribed();

    const say = (speaker: string, text: string, is_final: boolean, at: number) =>
      orch.emit({ speaker, text, is_final, ts_start: at, ts_end: at + 2, confidence: 0.98 });
    say('team', 'Good morn', false, 0);
    say('team', 'Good morning, everyone.', true, 0);
    say('me', 'Let us look at the check', false, 3);
    say('me', 'Let us look at the checkout numbers.', true, 3);
    say('team', 'Conversion is up 4', false, 6);
    say('team', 'Conversion is up four percent.', true, 6);

    const lines = page.locator('.lines .line');
    await expect.poll(() => lines.count()).toBe(3);
    await expect(page.locator('.lines .line > span:last-child').allTextContents()).resolves.toEqual([
      'Good morning, everyone.',
      'Let us look at the checkout numbers.',
      'Conversion is up four percent.',
    ]);
    await expect(page.locator('.lines .tag').allTextContents()).resolves.toEqual(['team', 'me', 'team']);
    await page.waitForTimeout(200);
    await expect(page.getByText('Good morn', { exact: true }).count()).resolves.toBe(0);
    await expect(page.getByRole('combobox', { name: 'Entity' }).isDisabled()).resolves.toBe(true);

    // The dark glass look: canvas, translucent blurred cards, the gradient brand word, and a
    // transcript list that stops growing at 240px.
    const look = await page.evaluate(() => {
      const style = (sel: string) => getComputedStyle(document.querySelector(sel)!);
      return {
        canvas: getComputedStyle(document.body).backgroundColor,
        cardBlur: style('.card').backdropFilter,
        cardFill: style('.card').backgroundImage.startsWith('linear-gradient'),
        brandClip: style('.brand-word').backgroundClip,
        brandFill: style('.brand-word').webkitTextFillColor,
        linesLimit: [style('.lines').maxHeight, style('.lines').overflowY],
      };
    });
    expect(look).toEqual({
      canvas: 'rgb(10, 10, 15)',
      cardBlur: 'blur(12px) saturate(1.4)',
      cardFill: true,
      brandClip: 'text',
      brandFill: 'rgba(0, 0, 0, 0)',
      linesLimit: ['240px', 'auto'],
    });
    await page.screenshot({ path: join(SHOTS, 'main.png'), fullPage: true });
  });

  it('shows the time since the start, ticking, and both level meters while recording', async () => {
    const clock = page.locator('.recording');
    const shown = await clock.textContent();
    expect(shown).toMatch(/^● Recording 0:\d\d$/);
    await expect.poll(() => clock.textContent(), { timeout: 2500 }).not.toBe(shown);

    const team = page.getByRole('meter', { name: 'team level' });
    const me = page.getByRole('meter', { name: 'me level' });
    await expect(team.evaluate((m) => [m.getAttribute('aria-valuemin'), m.getAttribute('aria-valuemax')])).resolves.toEqual(['-90', '0']);
    orch.emitLevels({ team: -23.4, me: -41 });
    await expect.poll(() => team.getAttribute('aria-valuenow')).toBe('-23.4');
    await expect(me.getAttribute('aria-valuenow')).resolves.toBe('-41');
    // The bar is drawn at its share of the range once its transition is over: -23.4 dBFS is 74 %.
    const share = (meter: typeof team) =>
      meter.evaluate((m) => m.firstElementChild!.getBoundingClientRect().width / m.getBoundingClientRect().width);
    await expect.poll(() => share(team)).toBeCloseTo(0.74, 2);
    await expect.poll(() => share(me)).toBeCloseTo(0.544, 2);
    // Nothing on the recording screen animates: without a GPU, any running animation or transition
    // keeps the engine drawing sixty frames a second (see meter-cpu.measure.ts).
    await expect(page.evaluate(() => document.getAnimations().map((a) => (a as CSSAnimation).animationName ?? a.constructor.name))).resolves.toEqual([]);
    await page.locator('.capture').screenshot({ path: join(SHOTS, 'capture-meters.png') });
  });

  it('picks the call up again after a reload: the time since its start, its entity, its lines and a standing alert', async () => {
    orch.callStartedAt = Date.now() / 1000 - 65;
    orch.emitAlert({ channel: 'team', state: 'silent', seconds: 60, message: TEAM_SILENT });
    await expect(page.getByRole('alert').textContent()).resolves.toBe(TEAM_SILENT);

    await page.reload();
    await page.getByRole('button', { name: 'End call' }).waitFor();
    await expect(page.locator('.recording').textContent()).resolves.toMatch(/^● Recording 1:0[5-9]$/);
    const select = page.getByRole('combobox', { name: 'Entity' });
    await expect.poll(() => select.inputValue()).toBe('ent-2');
    await expect(select.isDisabled()).resolves.toBe(true);
    await expect(page.getByRole('alert').textContent()).resolves.toBe(TEAM_SILENT);
    // The replayed finals, each once.
    await expect.poll(() => page.locator('.lines .line > span:last-child').allTextContents()).toEqual([
      'Good morning, everyone.',
      'Let us look at the checkout numbers.',
      'Conversion is up four percent.',
    ]);
    await page.waitForTimeout(300);
    await expect(page.locator('.lines .line').count()).resolves.toBe(3);
    await expect(page.getByRole('alert').count()).resolves.toBe(1);
    await page.locator('.capture').screenshot({ path: join(SHOTS, 'capture-after-reload.png') });

    orch.emitAlert({ channel: 'team', state: 'ok', seconds: 0, message: '' });
    await page.getByRole('alert').waitFor({ state: 'detached' });
    expect(orch.requests.filter((r) => r.path === '/call/start')).toHaveLength(1);
  });

  it('ends the call with the synced notice and the new row in the sync table', async () => {
    orch.emitLevels({ team: -30, me: -18.2 });
    orch.emitAlert({ channel: 'me', state: 'silent', seconds: 30, message: ME_SILENT });
    await page.getByRole('alert').waitFor();
    await expect.poll(() => page.getByRole('meter', { name: 'me level' }).getAttribute('aria-valuenow')).toBe('-18.2');

    await page.getByRole('button', { name: 'End call' }).click();
    await page.getByText('Saved & synced 3 segments.').waitFor();
    await expect(page.getByRole('button', { name: 'Start call' }).isEnabled()).resolves.toBe(true);
    const row = page.locator('.tbl tbody tr');
    await expect(row.locator('td').allTextContents()).resolves.toEqual(['1', '06-01 14:03 → 14:45', '3', 'synced', 'sub-7f3a']);
    await expect(page.locator('.sync-badge').textContent()).resolves.toBe('All synced');
    await expect(page.locator('.lines .line').count()).resolves.toBe(3);
    // Nothing is heard any more and nothing stands.
    await expect(page.getByRole('meter').evaluateAll((ms) => ms.map((m) => m.getAttribute('aria-valuenow')))).resolves.toEqual(['-90', '-90']);
    await expect(page.getByRole('alert').count()).resolves.toBe(0);
    await page.screenshot({ path: join(SHOTS, 'main-after-call.png'), fullPage: true });
  });

  it('lists past calls in the history, finds one by a word and opens it to copy or save its transcript', async () => {
    const history = page.locator('.card.history');
    const rows = history.locator('.history-row');
    const cells = () => rows.evaluateAll((rs) => rs.map((r) => [...r.children].map((c) => c.textContent)));
    // The call just ended is there without a reload.
    await expect.poll(cells).toEqual([['Checkout Experience', '1 Jun 2025, 14:03', '41 min', '3 segs', 'synced']]);

    const said = (speaker: string, text: string, at: number) => ({ channel: speaker === 'me' ? 1 : 0, speaker, text, ts_start: at, ts_end: at + 3, confidence: 0.9 });
    orch.storeCall({
      entity_id: 'ent-1',
      captured_start: '2026-12-14T16:00:00Z',
      captured_end: '2026-12-14T17:05:30Z',
      status: 'queued',
      segments: [said('team', 'The roadmap for the next quarter.', 2), said('me', 'Agreed, ship it.', 75.5)],
    });
    orch.storeCall({ entity_id: 'ent-9', captured_start: '2026-12-15T09:15:02.25Z', captured_end: '', status: 'failed', segments: [] });
    await page.reload();
    await expect.poll(cells).toEqual([
      ['ent-9', '15 Dec 2026, 09:15', '—', '0 segs', 'failed'],
      ['Platform', '14 Dec 2026, 16:00', '1 h 05 min', '2 segs', 'queued'],
      ['Checkout Experience', '1 Jun 2025, 14:03', '41 min', '3 segs', 'synced'],
    ]);

    await history.getByRole('searchbox', { name: 'Search calls' }).fill('CONVERS');
    await expect.poll(cells).toEqual([['Checkout Experience', '1 Jun 2025, 14:03', '41 min', '3 segs', 'synced']]);
    const searches = orch.requests.filter((r) => r.path === '/transcripts').length;
    await history.getByRole('searchbox', { name: 'Search calls' }).fill('roadmap nothing');
    await history.getByText('No calls match.').waitFor();
    expect(orch.requests.filter((r) => r.path === '/transcripts').length).toBe(searches + 1);
    await history.getByRole('searchbox', { name: 'Search calls' }).fill('convers');
    await expect.poll(() => rows.count()).toBe(1);

    // Keyboard: the row is a button.
    await rows.first().focus();
    await page.keyboard.press('Enter');
    const call = page.getByRole('region', { name: 'Call transcript' });
    await call.getByRole('heading', { name: 'Checkout Experience — 1 Jun 2025, 14:03' }).waitFor();
    await expect(call.locator('.history-lines .line').evaluateAll((ls) => ls.map((l) => [...l.children].map((c) => c.textContent)))).resolves.toEqual([
      ['0:00', 'team', 'Good morning, everyone.'],
      ['0:03', 'me', 'Let us look at the checkout numbers.'],
      ['0:06', 'team', 'Conversion is up four percent.'],
    ]);
    await expect(call.locator('.tag').evaluateAll((ts) => ts.map((t) => [t.className, getComputedStyle(t).color]))).resolves.toEqual([
      ['tag team', 'rgb(34, 211, 238)'],
      ['tag me', 'rgb(167, 139, 250)'],
      ['tag team', 'rgb(34, 211, 238)'],
    ]);

    const lines = ['[0:00] team: Good morning, everyone.', '[0:03] me: Let us look at the checkout numbers.', '[0:06] team: Conversion is up four percent.'];
    await call.getByRole('button', { name: 'Copy transcript' }).click();
    await call.getByText('Copied.').waitFor();
    await expect(page.evaluate(() => navigator.clipboard.readText())).resolves.toBe(lines.join('\n'));

    const [download] = await Promise.all([page.waitForEvent('download'), call.getByRole('button', { name: 'Save as Markdown…' }).click()]);
    expect(download.suggestedFilename()).toBe('kolmir-checkout-experience-2025-06-01-1403.md');
    await expect(readFile(await download.path(), 'utf8')).resolves.toBe(
      `# Checkout Experience — 1 Jun 2025, 14:03\n\n${lines.map((l) => `- ${l}\n`).join('')}`,
    );
    await page.screenshot({ path: join(SHOTS, 'history-call.png'), fullPage: true });

    await call.getByRole('button', { name: '← All calls' }).click();
    await expect.poll(() => rows.count()).toBe(1);
  });

  it('sent JSON on every request and passed every origin and host check', () => {
    expect(orch.refused).toEqual([]);
    const withoutJson = orch.requests.filter((r) => r.path !== '/call/stream' && r.contentType !== 'application/json');
    expect(withoutJson).toEqual([]);
    expect(orch.requests.some((r) => r.method === 'GET' && r.path === '/sync/status')).toBe(true);
  });
});
