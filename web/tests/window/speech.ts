import { spawn, type ChildProcess } from 'node:child_process';

/** Plays the speech into the virtual microphone, over and over, until stopped. */
export function playSpeech(file: string): { stop(): Promise<void> } {
  let stopped = false;
  let child: ChildProcess | null = null;
  const next = () => {
    if (stopped) return;
    child = spawn('paplay', ['-d', 'speaker', file], { stdio: 'ignore' });
    child.once('exit', next);
  };
  next();
  return {
    async stop() {
      stopped = true;
      const running = child;
      if (!running || running.exitCode !== null || running.signalCode !== null) return;
      const ended = new Promise((r) => running.once('exit', r));
      running.kill('SIGTERM');
      await ended;
    },
  };
}
