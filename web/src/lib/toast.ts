// Short messages at the bottom of the window. Each lives its own time; there is no limit on how
// many are shown at once.

import { writable, type Readable } from 'svelte/store';

export type ToastKind = 'info' | 'error';

export interface Toast {
  id: number;
  text: string;
  kind: ToastKind;
}

export const toastLifetimeMs: Readonly<Record<ToastKind, number>> = { info: 3_000, error: 6_000 };

const list = writable<Toast[]>([]);
let lastId = 0;

/** The toasts on screen, in the order they were shown. */
export const toastList: Readable<{ list: Toast[] }> = {
  subscribe: (run) => list.subscribe((l) => run({ list: l })),
};

/** Shows `text`; an error stays 6 s, anything else 3 s. */
export function toast(text: string, kind: ToastKind = 'info'): void {
  const id = ++lastId;
  list.update((l) => [...l, { id, text, kind }]);
  setTimeout(() => list.update((l) => l.filter((t) => t.id !== id)), toastLifetimeMs[kind]);
}
