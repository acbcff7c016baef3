// What the level meters cost: the built page in Debian's Chromium against the stand-in orchestrator,
// a call recording, first without level events (the baseline), then with levels at 5 Hz. The figure
// is the CPU time of the Chromium processes this script started (every descendant of this process,
// read from /proc/<pid>/stat) over the wall time, as a share of one core.
// Not a test: `npm run measure:meters` builds the page and runs this once.
// MEASURE_SECONDS (60) and BASELINE_SECONDS (30) set the two phases' lengths.
import { execFileSync } from 'node:child_process';
import { readdirSync, readFileSync } from 'node:fs';
import { mkdtemp, rm } from 'node:fs/promises';
import type { Server } from 'node:http';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium, type BrowserContext } from 'playwright-core';
import { StandInOrchestrator } from './standin-orchestrator';
import { serveDist } from './static-server';

const DIST = fileURLToPath(new URL('../dist', import.meta.url));
const MEASURE_S = Number(process.env.MEASURE_SECONDS ?? 60);
const BASELINE_S = Number(process.env.BASELINE_SECONDS ?? 30);
const LEVEL_PERIOD_MS = 200;
const TICKS_PER_S = Number(execFileSync('getconf', ['CLK_TCK']).toString().trim());

interface Proc {
  ppid: number;
  ticks: number;
}

function readProcs(): Map<number, Proc> {
  const procs = new Map<number, Proc>();
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = readFileSync(`/proc/${entry}/stat`, 'utf8');
      // The command name may hold spaces and parentheses: the fields start after the last ')'.
      const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
      procs.set(Number(entry), { ppid: Number(fields[1]), ticks: Number(fields[11]) + Number(fields[12]) });
    } catch {
      // gone meanwhile
    }
  }
  return procs;
}

function kindOf(pid: number): string {
  try {
    // Chromium rewrites its children's command lines into one space-separated string.
    const args = readFileSync(`/proc/${pid}/cmdline`, 'utf8').split(/[\0 ]/);
    const type = args.find((a) => a.startsWith('--type='))?.slice('--type='.length);
    const sub = args.find((a) => a.startsWith('--utility-sub-type='))?.slice('--utility-sub-type='.length);
    return type ? (sub ? `${type} (${sub})` : type) : 'browser';
  } catch {
    return 'gone';
  }
}

// CPU ticks of every process below this one. Sampled every second, so a process that ends within
// a phase still counts up to its last sample.
class TreeCpu {
  private first = new Map<number, number>();
  private last = new Map<number, number>();
  private kinds = new Map<number, string>();
  private timer: NodeJS.Timeout;

  constructor() {
    this.sample(true);
    this.timer = setInterval(() => this.sample(false), 1000);
  }

  private sample(initial: boolean) {
    const procs = readProcs();
    const below = new Set<number>([process.pid]);
    // Parents have lower pids than their children here except after pid wrap-around: repeat until stable.
    for (let grew = true; grew; ) {
      grew = false;
      for (const [pid, p] of procs) {
        if (!below.has(pid) && below.has(p.ppid)) {
          below.add(pid);
          grew = true;
        }
      }
    }
    below.delete(process.pid);
    for (const pid of below) {
      const ticks = procs.get(pid)!.ticks;
      if (!this.first.has(pid)) this.first.set(pid, initial ? ticks : 0);
      this.last.set(pid, ticks);
      if (!this.kinds.has(pid)) this.kinds.set(pid, kindOf(pid));
    }
  }

  stop(): Map<string, number> {
    this.sample(false);
    clearInterval(this.timer);
    const seconds = new Map<string, number>();
    for (const [pid, last] of this.last) {
      const kind = this.kinds.get(pid)!;
      seconds.set(kind, (seconds.get(kind) ?? 0) + (last - this.first.get(pid)!) / TICKS_PER_S);
    }
    return seconds;
  }
}

async function phase(label: string, seconds: number, during?: () => () => void) {
  const cpu = new TreeCpu();
  const started = performance.now();
  const finish = during?.();
  await new Promise((resolve) => setTimeout(resolve, seconds * 1000));
  finish?.();
  const byKind = cpu.stop();
  const wall = (performance.now() - started) / 1000;
  const total = [...byKind.values()].reduce((a, b) => a + b, 0);
  const pct = (s: number) => `${((100 * s) / wall).toFixed(2)} %`;
  console.log(`\n${label}: ${wall.toFixed(1)} s wall, ${total.toFixed(2)} CPU-s = ${pct(total)} of one core`);
  for (const [kind, s] of [...byKind].sort((a, b) => b[1] - a[1])) console.log(`  ${kind.padEnd(36)} ${pct(s)}`);
  return { wall, total, byKind };
}

const orch = new StandInOrchestrator();
let site: Server | undefined;
let profile: string | undefined;
let context: BrowserContext | undefined;
try {
  await orch.start();
  site = await serveDist(DIST);
  profile = await mkdtemp(join(tmpdir(), 'kolmir-measure-'));
  context = await chromium.launchPersistentContext(profile, {
    executablePath: '/usr/bin/chromium',
    headless: true,
    viewport: { width: 1100, height: 860 },
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
  const page = context.pages()[0] ?? (await context.newPage());

  // Signed in already, every check passing: straight to a call.
  orch.session = { token: 't0k3n', user: { id: 42, name: 'Ann' }, email: 'ann@acme.io' };
  orch.deepgramSet = true;
  orch.health = { overall: 'ok', first_run: false, checks: [] };
  await page.goto('http://localhost:1420/');
  await page.getByRole('combobox', { name: 'Entity' }).selectOption('ent-1');
  await page.getByRole('button', { name: 'Start call' }).click();
  await page.getByRole('button', { name: 'End call' }).waitFor();
  await orch.subscribed();
  orch.emit({ speaker: 'team', text: 'Good morning, everyone.', is_final: true, ts_start: 0, ts_end: 2, confidence: 0.98 });
  await page.waitForTimeout(3000);

  const baseline = await phase(`Recording, no level events (${BASELINE_S} s)`, BASELINE_S);

  let last = { team: -90, me: -90 };
  const meters = await phase(`Recording, levels at ${1000 / LEVEL_PERIOD_MS} Hz (${MEASURE_S} s)`, MEASURE_S, () => {
    let n = 0;
    const timer = setInterval(() => {
      // Speech-like movement on both channels, one decimal as the orchestrator sends it.
      const t = (n += 1) * (LEVEL_PERIOD_MS / 1000);
      const db = (v: number) => Math.round(Math.max(-90, Math.min(0, v)) * 10) / 10;
      last = { team: db(-30 + 12 * Math.sin(t * 2.1) + 4 * Math.sin(t * 7.3)), me: db(-45 + 18 * Math.sin(t * 1.3)) };
      orch.emitLevels(last);
    }, LEVEL_PERIOD_MS);
    return () => clearInterval(timer);
  });

  // A measurement of a page that did not draw the levels would be worthless.
  await page.waitForTimeout(500);
  const shown = await page.getByRole('meter', { name: 'team level' }).getAttribute('aria-valuenow');
  if (shown !== String(last.team)) throw new Error(`the team meter shows ${shown}, the last level sent was ${last.team}`);

  const extra = meters.total - baseline.total * (meters.wall / baseline.wall);
  console.log(`\nMeters at 5 Hz: ${((100 * meters.total) / meters.wall).toFixed(2)} % of one core in all, ` +
    `${((100 * extra) / meters.wall).toFixed(2)} % above the recording baseline.`);
} finally {
  await context?.close();
  await orch.stop();
  site?.closeAllConnections();
  await new Promise((resolve) => (site ? site.close(resolve) : resolve(undefined)));
  if (profile) await rm(profile, { recursive: true, force: true });
}
