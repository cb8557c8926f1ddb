// Readings of a program and every process below it (for a WebKitGTK program: the UI process, its
// web process and its network process) from /proc: anonymous memory and CPU time.

import { execFileSync, spawn, type ChildProcess } from 'node:child_process';
import { mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';

const TICKS = Number(execFileSync('getconf', ['CLK_TCK'], { encoding: 'utf8' }).trim()) || 100;

export interface ProcessReading {
  pid: number;
  name: string;
  /** RssAnon, kB. */
  anonKb: number;
  /** user + system time, seconds. */
  cpuSec: number;
}

function children(pid: number): number[] {
  const found: number[] = [];
  let tasks: string[] = [];
  try {
    tasks = readdirSync(`/proc/${pid}/task`);
  } catch {
    return found;
  }
  for (const task of tasks) {
    try {
      const text = readFileSync(`/proc/${pid}/task/${task}/children`, 'utf8').trim();
      if (text) found.push(...text.split(/\s+/).map(Number));
    } catch {
      // the thread ended
    }
  }
  return found;
}

/** The process and its descendants, each read once; processes that end meanwhile are left out. */
export function readTree(pid: number): ProcessReading[] {
  const out: ProcessReading[] = [];
  const visit = (p: number) => {
    try {
      const status = readFileSync(`/proc/${p}/status`, 'utf8');
      const stat = readFileSync(`/proc/${p}/stat`, 'utf8');
      const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
      out.push({
        pid: p,
        name: /^Name:\s*(.*)$/m.exec(status)?.[1] ?? '?',
        anonKb: Number(/^RssAnon:\s*(\d+)/m.exec(status)?.[1] ?? 0),
        cpuSec: (Number(fields[11]) + Number(fields[12])) / TICKS,
      });
    } catch {
      return;
    }
    for (const c of children(p)) visit(c);
  };
  visit(pid);
  return out;
}

export const totalAnonMb = (tree: ProcessReading[]) => tree.reduce((s, p) => s + p.anonKb, 0) / 1024;

/** CPU seconds each process used between two readings, counting only processes present in both. */
function cpuDeltas(before: ProcessReading[], after: ProcessReading[]): Array<{ name: string; sec: number }> {
  const start = new Map(before.map((p) => [p.pid, p.cpuSec]));
  return after.filter((p) => start.has(p.pid)).map((p) => ({ name: p.name, sec: p.cpuSec - start.get(p.pid)! }));
}

/** CPU used by the tree between two readings, counting only processes present in both. */
export function cpuBetween(before: ProcessReading[], after: ProcessReading[]): number {
  return cpuDeltas(before, after).reduce((s, p) => s + p.sec, 0);
}

/** Each process's share of one core (%) between two readings taken `wallSec` apart. */
export function describeCpu(before: ProcessReading[], after: ProcessReading[], wallSec: number): string {
  return cpuDeltas(before, after)
    .map((p) => `${p.name} ${((p.sec / wallSec) * 100).toFixed(1)} %`)
    .join(', ');
}

export function describeTree(tree: ProcessReading[]): string {
  return tree.map((p) => `${p.name} ${(p.anonKb / 1024).toFixed(1)} MB`).join(', ');
}

/** The smallest WebKitGTK 4.1 window (bench/ui/minimal_webview.c) with a home of its own. */
export function startMinimalWindow(program: string): { pid: number; stop(): Promise<void> } {
  const home = mkdtempSync(path.join(tmpdir(), 'quorvel-minimal-'));
  for (const dir of ['data', 'config', 'cache']) mkdirSync(path.join(home, dir));
  const child: ChildProcess = spawn(program, ['minimal webview'], {
    env: { ...process.env, HOME: home, XDG_DATA_HOME: `${home}/data`, XDG_CONFIG_HOME: `${home}/config`, XDG_CACHE_HOME: `${home}/cache` },
    stdio: 'ignore',
  });
  const ended = new Promise((r) => child.once('exit', r));
  return {
    pid: child.pid ?? 0,
    async stop() {
      if (child.exitCode === null && child.signalCode === null) {
        child.kill('SIGTERM');
        await ended;
      }
      rmSync(home, { recursive: true, force: true });
    },
  };
}
