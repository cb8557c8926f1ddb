// Text size: CSS zoom on the root element, one of five steps, kept in local storage.
//
// Full-height layouts use `var(--app-height)`: the viewport height divided by `--zoom-vh`. Chromium
// resolves viewport units before zoom (so the height must be divided by the zoom), WebKitGTK
// after it (it must not be); `measureViewportZoom` finds out which at start.

import { get, writable, type Readable } from 'svelte/store';
import { readZoom, writeZoom, zoomSteps } from './settings';
import { isDesktop } from './shell';

export { zoomSteps };

const state = writable<{ percent: number }>({ percent: readZoom() });

export const zoomState: Readable<{ percent: number }> = { subscribe: state.subscribe };

let scalesViewportUnits: boolean | null = null;
let keysInstalled = false;

/**
 * True when the engine already applies an element's zoom to viewport units inside it. Measured
 * once: a 100vh box and a box of the window's height in pixels, side by side in a zoomed probe.
 */
export function measureViewportZoom(doc: Document = document): boolean {
  if (scalesViewportUnits !== null) return scalesViewportUnits;
  const probe = doc.createElement('div');
  probe.setAttribute('aria-hidden', 'true');
  probe.style.cssText =
    'position:fixed;left:0;top:0;visibility:hidden;pointer-events:none;zoom:2;display:flex;';
  const byUnits = doc.createElement('div');
  byUnits.style.cssText = 'width:1px;height:100vh;';
  const byPixels = doc.createElement('div');
  byPixels.style.cssText = 'width:1px;height:400px;';
  probe.append(byUnits, byPixels);
  doc.body.append(probe);
  const vh = (doc.defaultView?.innerHeight ?? 800) / 400;
  const ratio = byUnits.getBoundingClientRect().height / byPixels.getBoundingClientRect().height;
  probe.remove();
  // Unscaled units give the ratio innerHeight/400; scaled ones half of it.
  scalesViewportUnits = Math.abs(ratio - vh / 2) < Math.abs(ratio - vh);
  return scalesViewportUnits;
}

function apply(percent: number): void {
  const root = document.documentElement;
  const factor = percent / 100;
  root.style.setProperty('--zoom', String(factor));
  root.style.setProperty('--zoom-vh', measureViewportZoom() ? '1' : String(factor));
  if (percent === 100) root.style.removeProperty('zoom');
  else root.style.setProperty('zoom', String(factor));
}

/** Sets, stores and applies a text size; 100 removes the stored one. */
export function setZoom(percent: number): void {
  state.set({ percent });
  writeZoom(percent);
  apply(percent);
}

function step(by: number): void {
  const index = zoomSteps.indexOf(get(state).percent);
  const next = zoomSteps[index + by];
  if (index >= 0 && next !== undefined) setZoom(next);
}

export const zoomIn = (): void => step(1);
export const zoomOut = (): void => step(-1);
export const canZoomIn = (percent: number = get(state).percent): boolean => percent < 150;
export const canZoomOut = (percent: number = get(state).percent): boolean => percent > 90;

/** Ctrl/Meta with +, - or 0 (Alt not held) changes the text size; the webview's own zoom never acts. */
export function onZoomKey(event: KeyboardEvent): void {
  if (!(event.ctrlKey || event.metaKey) || event.altKey) return;
  const { key, code } = event;
  if (key === '+' || key === '=' || code === 'NumpadAdd') zoomIn();
  else if (key === '-' || key === '_' || code === 'NumpadSubtract') zoomOut();
  else if (key === '0' || code === 'Numpad0') setZoom(100);
  else return;
  event.preventDefault();
}

/** Applies the current size; in the desktop shell also installs the keys, once per page load. */
export function initZoom(): void {
  apply(get(state).percent);
  if (isDesktop && !keysInstalled) {
    keysInstalled = true;
    window.addEventListener('keydown', onZoomKey);
  }
}
