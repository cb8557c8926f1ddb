// The page's visibility and window events, read where they are used: a plain test run has no
// document or window, and then the page counts as visible and nothing is subscribed.

export function pageVisible(): boolean {
  const state = (globalThis as { document?: { visibilityState?: string } }).document?.visibilityState;
  return (state ?? 'visible') === 'visible';
}

export function onVisibilityChange(listener: () => void): void {
  (globalThis as { document?: EventTarget }).document?.addEventListener?.('visibilitychange', listener);
}

export function onWindowEvent(name: 'online' | 'offline', listener: () => void): void {
  (globalThis as { window?: EventTarget }).window?.addEventListener?.(name, listener);
}
