// Client-side moves between the pages, and the path to come back to after login (kept in session
// storage, so it lasts as long as the window).

import { goto } from '$app/navigation';
import { base } from '$app/paths';

export { rememberReturnPath, takeReturnPath } from '../settings';

/** The path under the site's base path. */
export function resolvePath(path: string): string {
  return base + path;
}

/**
 * Moves to `path` inside the application. A path that would leave the page's own origin (a
 * backslash read as a slash, say) goes to the working screen instead.
 */
export function goPath(path: string, options: { replaceState?: boolean } = {}): Promise<void> {
  let target = resolvePath(path);
  try {
    const url = new URL(target, location.href);
    if (url.protocol !== location.protocol || url.host !== location.host) target = resolvePath('/');
  } catch {
    target = resolvePath('/');
  }
  return goto(target, { replaceState: options.replaceState ?? false });
}
