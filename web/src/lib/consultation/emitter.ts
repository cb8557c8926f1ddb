// A small notification hub: handlers per name, called in the order they were added.

export type Handler<T = unknown> = (value: T) => void;

/** The error of a native command as the page sees it: the native side's text, no code. */
export class RecorderError extends Error {
  constructor(message: string) {
    super(message);
    this.name = 'RecorderError';
  }
}

export class Emitter {
  private readonly handlers = new Map<string, Set<Handler<never>>>();

  /** Adds a handler; returns the function that removes exactly this handler. */
  on<T>(name: string, handler: Handler<T>): () => void {
    let set = this.handlers.get(name);
    if (!set) {
      set = new Set();
      this.handlers.set(name, set);
    }
    set.add(handler as Handler<never>);
    return () => {
      this.handlers.get(name)?.delete(handler as Handler<never>);
    };
  }

  /**
   * Calls every handler of the name with the value. Handlers added or removed meanwhile do not change
   * this emit; one that throws is reported to the console and the next still runs.
   */
  emit<T>(name: string, value: T): void {
    const set = this.handlers.get(name);
    if (!set) return;
    for (const handler of [...set]) {
      try {
        (handler as Handler<T>)(value);
      } catch (error) {
        console.error(error);
      }
    }
  }
}
