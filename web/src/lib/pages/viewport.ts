// The window's width class: `phone` while the window is at most 767.98 px wide.

import { readable } from 'svelte/store';

export const PHONE_QUERY = '(max-width: 767.98px)';

export const viewport = readable({ phone: true }, (set) => {
  const query = globalThis.matchMedia?.(PHONE_QUERY);
  if (!query) return;
  const update = () => set({ phone: query.matches });
  update();
  query.addEventListener('change', update);
  return () => query.removeEventListener('change', update);
});
