// The desktop shell's script bridge as the page reaches it. The shell injects it into every page of
// the application before the page's scripts run; this is the only module that knows its global name
// and its calling convention.

/** The injected object: window.__QUORVEL__. Handlers receive {event, payload}. */
interface InjectedBridge {
  invoke(command: string, args?: unknown): Promise<unknown>;
  listen(
    event: string,
    handler: (delivery: { event: string; payload: unknown }) => void,
  ): Promise<() => unknown>;
}

/**
 * What the page needs of the shell. `invoke` resolves to the command's JSON result (an ArrayBuffer
 * for a raw-bytes answer) and rejects with what the shell gives, for the application's commands the
 * error text. `listen` resolves, once subscribed, to the function that ends the subscription; the
 * handler receives the event's payload.
 */
export interface Shell {
  invoke(command: string, args?: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: (payload: unknown) => void): Promise<() => void>;
}

/** The shell of `scope` (the window), or null when the page does not run inside the desktop shell. */
export function findShell(scope: unknown = globalThis): Shell | null {
  const injected = (scope as { __QUORVEL__?: InjectedBridge } | undefined)?.__QUORVEL__;
  if (!injected || typeof injected.invoke !== 'function' || typeof injected.listen !== 'function') {
    return null;
  }
  return {
    invoke: (command, args = {}) => injected.invoke(command, args),
    async listen(event, handler) {
      const unlisten = await injected.listen(event, (delivery) => handler(delivery?.payload));
      return () => {
        // An unsubscription that fails leaves a handler nobody calls; nothing to report.
        void Promise.resolve()
          .then(() => unlisten())
          .catch(() => {});
      };
    },
  };
}

/** The shell this page runs in, looked up once when the scripts load; null in a plain browser. */
export const pageShell: Shell | null = findShell();

/** True when the page runs inside the desktop shell; decided once, when the scripts load. */
export const isDesktop: boolean = pageShell !== null;

/** Calls a native command of the page's shell; rejects outside the shell. */
export function invokeShell(command: string, args: Record<string, unknown> = {}): Promise<unknown> {
  if (!pageShell) return Promise.reject(new Error('데스크톱 앱 안에서만 쓸 수 있습니다.'));
  return pageShell.invoke(command, args);
}
