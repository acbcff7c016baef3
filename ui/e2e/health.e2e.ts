// The Setup & Health panel in Debian's Chromium against the real orchestrator of this build on
// 127.0.0.1:8770, with the simulated Mac first (and alone) on its PATH, the stand-in backend for
// sign-in and a loopback download source for the BlackHole package. The programs come from
// KOLMIR_E2E_ORCHESTRATOR, KOLMIR_E2E_SIM_MAC and KOLMIR_E2E_BACKEND (set by ctest).
import { execFileSync, spawn, type ChildProcess } from 'node:child_process';
import { existsSync } from 'node:fs';
import { mkdir, mkdtemp, readFile, rm } from 'node:fs/promises';
import http, { type Server } from 'node:http';
import type { AddressInfo } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium, type BrowserContext, type Locator, type Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { serveDist } from './static-server';

const DIST = fileURLToPath(new URL('../dist', import.meta.url));
const SHOTS = fileURLToPath(new URL('../../test-output/ui', import.meta.url));
const DEMO_PASSWORD = 'e2e-demo-password';

function program(variable: string): string {
  const path = process.env[variable];
  if (!path || !existsSync(path)) throw new Error(`${variable} must name the built program (got ${path ?? 'nothing'})`);
  return path;
}

// Starts a program and resolves with the first match of `ready` in its standard output.
function startProgram(path: string, args: string[], env: NodeJS.ProcessEnv, ready: RegExp, log: string[]) {
  const child = spawn(path, args, { env, stdio: ['ignore', 'pipe', 'pipe'] });
  const matched = new Promise<RegExpMatchArray>((resolve, reject) => {
    let out = '';
    child.stdout!.on('data', (chunk: Buffer) => {
      out += chunk.toString();
      log.push(chunk.toString());
      const m = out.match(ready);
      if (m) resolve(m);
    });
    child.stderr!.on('data', (chunk: Buffer) => log.push(chunk.toString()));
    child.once('exit', (code) => reject(new Error(`${path} ended (${code}) before it was ready:\n${log.join('')}`)));
  });
  return { child, matched };
}

async function stopProgram(child: ChildProcess | undefined): Promise<number | null> {
  if (!child || child.exitCode !== null || child.signalCode !== null) return child?.exitCode ?? null;
  const ended = new Promise<number | null>((resolve) => child.once('exit', (code) => resolve(code)));
  child.kill('SIGTERM');
  const timer = setTimeout(() => child.kill('SIGKILL'), 10_000);
  const code = await ended;
  clearTimeout(timer);
  return code;
}

describe('the Setup & Health panel against the real orchestrator and a simulated Mac', () => {
  let dir: string;
  let orchestrator: ChildProcess | undefined;
  let backend: ChildProcess | undefined;
  let downloads: Server;
  let site: Server;
  let context: BrowserContext;
  let page: Page;
  const orchestratorLog: string[] = [];
  const backendLog: string[] = [];

  const simMac = () => program('KOLMIR_E2E_SIM_MAC');
  const state = async () => JSON.parse(await readFile(join(dir, 'state.json'), 'utf8'));
  const events = async () =>
    (await readFile(join(dir, 'state.json.events'), 'utf8'))
      .split('\n')
      .filter((l) => l)
      .map((l) => JSON.parse(l));
  const item = (label: string): Locator => page.locator('.health-takeover .health-check', { hasText: label });

  beforeAll(async () => {
    if (!existsSync(join(DIST, 'index.html'))) throw new Error(`no built page in ${DIST}: run npm run build first`);
    await mkdir(SHOTS, { recursive: true });
    dir = await mkdtemp(join(tmpdir(), 'kolmir-e2e-health-'));
    for (const sub of ['home', 'data', 'tmp', 'backend']) await mkdir(join(dir, sub));

    // A Mac without BlackHole, with its speakers as the system output.
    execFileSync(simMac(), ['install', join(dir, 'bin')]);
    execFileSync(simMac(), ['init', join(dir, 'state.json'), '--preset', 'no-blackhole']);
    execFileSync(simMac(), ['make-pkg', join(dir, 'BlackHole2ch.v0.6.0.pkg')]);
    const pkg = await readFile(join(dir, 'BlackHole2ch.v0.6.0.pkg'));
    downloads = http.createServer((_req, res) => res.writeHead(200, { 'Content-Type': 'application/octet-stream' }).end(pkg));
    await new Promise<void>((resolve) => downloads.listen(0, '127.0.0.1', resolve));
    const downloadsPort = (downloads.address() as AddressInfo).port;

    const started = startProgram(
      program('KOLMIR_E2E_BACKEND'),
      ['--port', '0', '--data-dir', join(dir, 'backend')],
      { HOME: join(dir, 'home'), KOLMIR_DEV_DEMO_PASSWORD: DEMO_PASSWORD },
      /listening on (http:\/\/127\.0\.0\.1:\d+)/,
      backendLog,
    );
    backend = started.child;
    const backendUrl = (await started.matched)[1];

    const orch = startProgram(
      program('KOLMIR_E2E_ORCHESTRATOR'),
      [],
      {
        PATH: join(dir, 'bin'),
        HOME: join(dir, 'home'),
        XDG_DATA_HOME: join(dir, 'home'),
        TMPDIR: join(dir, 'tmp'),
        KOLMIR_DATA_DIR: join(dir, 'data'),
        KOLMIR_SERVER_URL: backendUrl,
        KOLMIR_SIM_MAC_STATE: join(dir, 'state.json'),
        KOLMIR_PLATFORM: 'macos',
        KOLMIR_BLACKHOLE_PKG_URL: `http://127.0.0.1:${downloadsPort}/downloads/install.php?file=BlackHole2ch.v0.6.0.pkg`,
      },
      /serving .* on http:\/\/127\.0\.0\.1:8770/,
      orchestratorLog,
    );
    orchestrator = orch.child;
    await orch.matched;

    site = await serveDist(DIST);
    const profile = join(dir, 'chromium');
    context = await chromium.launchPersistentContext(profile, {
      executablePath: '/usr/bin/chromium',
      headless: true,
      viewport: { width: 1100, height: 900 },
      args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking', '--disable-component-update', '--disable-sync'],
    });
    page = context.pages()[0] ?? (await context.newPage());
  });

  afterAll(async () => {
    await context?.close();
    site?.closeAllConnections();
    await new Promise((resolve) => (site ? site.close(resolve) : resolve(undefined)));
    downloads?.closeAllConnections();
    await new Promise((resolve) => (downloads ? downloads.close(resolve) : resolve(undefined)));
    const orchestratorExit = await stopProgram(orchestrator);
    await stopProgram(backend);
    if (dir) await rm(dir, { recursive: true, force: true });
    expect(orchestratorExit, orchestratorLog.join('')).toBe(0);
  });

  it('shows the takeover on a first run with what the Mac lacks', async () => {
    await page.goto('http://localhost:1420/');
    await page.getByLabel('Email').fill('demo@kolmir.dev');
    await page.getByLabel('Password').fill(DEMO_PASSWORD);
    await page.getByRole('button', { name: 'Sign in' }).click();

    const takeover = page.locator('.health-takeover', { hasText: 'Setup & Health Engineer' });
    await takeover.waitFor();
    await expect(page.getByRole('button', { name: 'Start call' }).isDisabled()).resolves.toBe(true);
    await expect(page.locator('.health-takeover .health-check-title strong').allTextContents()).resolves.toEqual([
      'Deepgram API key',
      'BlackHole 2ch audio driver',
      'Multi-Output Device routing',
      'macOS system output',
    ]);
    await expect(item('macOS system output').locator('.health-check-detail').textContent()).resolves.toBe(
      "Currently routed to MacBook Air Speakers — call audio won't be captured.",
    );
    await page.screenshot({ path: join(SHOTS, 'health-first-run.png') });
  });

  it('fixes automatically what it can, and says why when it cannot', async () => {
    // Without "Call Output" the switch fails, and says so under its button.
    await item('macOS system output').getByRole('button', { name: 'Fix automatically' }).click();
    await expect(item('macOS system output').locator('.health-result.err').textContent()).resolves.toContain(
      "Couldn't switch system output automatically (device not found: Call Output). Please set it manually.",
    );

    // Without BlackHole the multi-output device cannot be made either.
    await item('Multi-Output Device routing').getByRole('button', { name: 'Fix automatically' }).click();
    await expect(item('Multi-Output Device routing').locator('.health-result.err').textContent()).resolves.toContain(
      "Couldn't create Multi-Output Device automatically (sub not found: BlackHole 2ch).",
    );

    await item('BlackHole 2ch audio driver').getByRole('button', { name: 'Install BlackHole' }).click();
    const installed = item('BlackHole 2ch audio driver').locator('.health-result');
    await expect(installed.textContent()).resolves.toMatch(/^BlackHole installer launched\. Follow the on-screen steps below\./);
    await expect(installed.locator('.health-steps li').count()).resolves.toBe(5);
    await page.screenshot({ path: join(SHOTS, 'health-installer.png') });

    // The simulated Installer added the driver; Re-check shows it and drops the item.
    await page.locator('.health-takeover').getByRole('button', { name: 'Re-check' }).click();
    await item('BlackHole 2ch audio driver').waitFor({ state: 'detached' });

    await item('Multi-Output Device routing').getByRole('button', { name: 'Fix automatically' }).click();
    await item('Multi-Output Device routing').waitFor({ state: 'detached' });
    await item('macOS system output').getByRole('button', { name: 'Fix automatically' }).click();
    await item('macOS system output').waitFor({ state: 'detached' });

    const s = await state();
    const callOutput = s.devices.find((d: { name: string }) => d.name === 'Call Output');
    expect(callOutput.aggregate).toEqual({ member_uids: ['BuiltInSpeakerDevice', 'BlackHole2ch_UID'], master_uid: null, stacked: true });
    expect(callOutput.default_output).toBe(true);
    const done = (await events()).filter((e) => e.event !== 'run').map((e) => `${e.tool} ${e.event} ${e.name ?? ''}`.trim());
    expect(done).toEqual([
      'open package_installed BlackHole 2ch',
      'open opened',
      'swift aggregate_created Call Output',
      'swift default_output_set Call Output',
    ]);
  });

  it('lets go once the key is saved and Re-check shows everything fixed', async () => {
    await expect(page.locator('.health-takeover .health-check-title strong').allTextContents()).resolves.toEqual(['Deepgram API key']);
    await item('Deepgram API key').getByRole('button', { name: 'Open Settings' }).click();
    const dialog = page.getByRole('dialog', { name: 'Settings' });
    await dialog.getByLabel('Deepgram API key').fill('dg_e2e_key');
    await dialog.getByRole('button', { name: 'Save' }).click();
    await dialog.getByText('Saved.').waitFor();
    await dialog.getByRole('button', { name: 'Close' }).click();

    await page.locator('.health-takeover').getByRole('button', { name: 'Re-check' }).click();
    await page.locator('.health-takeover').waitFor({ state: 'detached' });
    await expect(page.locator('.health-banner').count()).resolves.toBe(0);

    const report = await (await fetch('http://127.0.0.1:8770/health/full')).json();
    expect(report.overall).toBe('ok');
    expect(report.first_run).toBe(false);
    await page.screenshot({ path: join(SHOTS, 'health-all-fixed.png') });
  });
});
