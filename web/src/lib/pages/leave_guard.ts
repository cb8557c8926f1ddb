// While a consultation is under way, reloading or leaving the page asks first.

import { currentPhase } from '../consultation/record';

/** Installs the guard on the window's before-unload event; returns the function that removes it. */
export function guardLeaving(): () => void {
  const guard = (event: BeforeUnloadEvent) => {
    if (currentPhase() === 'idle') return;
    event.preventDefault();
    event.returnValue = '';
  };
  window.addEventListener('beforeunload', guard);
  return () => window.removeEventListener('beforeunload', guard);
}
