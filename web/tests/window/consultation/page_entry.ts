// The consultation's modules, built on their own for a page of the app's origin in which the
// interface itself does not run (the window shows a plain asset there), so that exactly one
// controller is wired to the window's real bridge and recorder. The shipped pages keep these
// modules inside their own chunks, out of reach of a test. Boots as the frame does, then leaves
// everything on `window.__consultation` and writes down what the stores and the recorder said.

import { get } from 'svelte/store';
import { bootApp, bootState } from '../../../src/lib/boot';
import * as controller from '../../../src/lib/consultation/controller';
import * as finishing from '../../../src/lib/consultation/finishing';
import * as record from '../../../src/lib/consultation/record';
import { activeRecorder } from '../../../src/lib/consultation/recorder';
import * as settings from '../../../src/lib/settings';
import * as watchers from '../../../src/lib/consultation/watchers';

const phases: string[] = [];
const stages: string[] = [];
const uploads: Array<{ client_id: string; encounter_id: string; state: string }> = [];
const errors: string[] = [];

window.addEventListener('unhandledrejection', (event) => {
  errors.push(`unhandled: ${String((event.reason as Error)?.stack ?? event.reason)}`);
});

record.controller.subscribe((c) => {
  if (phases[phases.length - 1] !== c.phase) phases.push(c.phase);
});
record.record.subscribe((r) => {
  const stage = `${r.id ?? '-'}:${r.stage}`;
  if (stages[stages.length - 1] !== stage) stages.push(stage);
});

const booted = bootApp().then(() => {
  activeRecorder.on('upload', (u) => uploads.push({ client_id: u.client_id, encounter_id: u.encounter_id, state: u.state }));
  return get(bootState);
});

/** Runs a step without waiting for it; a rejection is written down. */
function spawnStep(step: () => Promise<unknown>): void {
  step().catch((error) => errors.push(String((error as Error)?.message ?? error)));
}

(window as unknown as { __consultation: unknown }).__consultation = {
  booted,
  controller,
  finishing,
  record,
  settings,
  watchers,
  get,
  spawnStep,
  phases,
  stages,
  uploads,
  errors,
};
