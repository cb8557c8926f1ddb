// The login and the user's choices, mirrored in local storage under "qv." keys. Storage is best
// effort: a read that fails gives the default, a write that fails keeps the value in memory only.

import { get, writable, type Readable } from 'svelte/store';
import { isDesktop } from './shell';

export interface User {
  display_name?: string;
  username?: string;
  [key: string]: unknown;
}

export interface AppSettings {
  serverUrl: string;
  token: string | null;
  user: User | null;
  micId: string | null;
  noiseSuppression: boolean;
  autoEndMin: number;
  chime15: boolean;
  alwaysOnTop: boolean;
  sessionId: string | null;
  saveLogin: boolean;
  savedUsername: string;
}

/**
 * A finish owed to the server at `server`, for the account `user` (a user name; null for an entry
 * kept from before entries named their account, which whoever logs in on that server may make).
 */
export interface OwedFinish {
  id: string;
  server: string;
  user: string | null;
}

function parseOwedFinish(entry: unknown, storedServer: string): OwedFinish | null {
  // A bare id is how entries were kept before they named their server: it is the stored one's.
  if (typeof entry === 'string') return { id: entry, server: storedServer, user: null };
  if (!entry || typeof entry !== 'object') return null;
  const { id, server, user } = entry as Record<string, unknown>;
  if (typeof id !== 'string' || typeof server !== 'string') return null;
  return { id, server, user: typeof user === 'string' ? user : null };
}

export const storageKeys = {
  serverUrl: 'qv.server_url',
  token: 'qv.token',
  user: 'qv.user',
  micId: 'qv.mic_id',
  noise: 'qv.noise_suppression',
  pendingFinish: 'qv.pending_finish',
  autoEndMin: 'qv.auto_end_min',
  chime15: 'qv.chime_15',
  onTop: 'qv.always_on_top',
  sessionId: 'qv.session_id',
  saveLogin: 'qv.save_login',
  savedUsername: 'qv.saved_username',
} as const;

const ZOOM_KEY = 'qv.zoom';
const UPDATE_TRIED_KEY = 'qv.update_tried';
const RETURN_TO_KEY = 'qv.return_to';

/** Allowed automatic-end minutes in display order; 0 never ends automatically. */
export const autoEndChoices: readonly number[] = [1, 3, 5, 0];
const DEFAULT_AUTO_END_MIN = 3;
export const zoomSteps: readonly number[] = [90, 100, 115, 130, 150];

/** The subset of the Web Storage interface that is used; every call may throw. */
export interface KeyValueStorage {
  getItem(key: string): string | null;
  setItem(key: string, value: string): void;
  removeItem(key: string): void;
}

function tryStorage(pick: () => KeyValueStorage | undefined): KeyValueStorage | null {
  try {
    return pick() ?? null;
  } catch {
    return null; // e.g. storage blocked for this origin
  }
}

/** Reads a key; any failure of the storage reads as absent. */
export function readFrom(storage: KeyValueStorage | null, key: string): string | null {
  try {
    return storage ? storage.getItem(key) : null;
  } catch {
    return null;
  }
}

/** Stores a key, or removes it for null; failures are ignored. */
export function writeTo(storage: KeyValueStorage | null, key: string, value: string | null): void {
  try {
    if (!storage) return;
    if (value === null) storage.removeItem(key);
    else storage.setItem(key, value);
  } catch {
    // the value lives on in memory for this page
  }
}

/**
 * Cleans a typed server address: trimmed; "https://" added unless it begins with http:// or
 * https:// in any letter case; the scheme lower-cased, because the native side accepts only the
 * lower-case form; every trailing "/" removed. Empty text stays empty.
 */
export function normalizeServerInput(text: string): string {
  let address = text.trim();
  if (address === '') return '';
  const scheme = /^https?:\/\//i.exec(address);
  if (scheme) address = scheme[0].toLowerCase() + address.slice(scheme[0].length);
  else address = 'https://' + address;
  return address.replace(/\/+$/, '');
}

export function parseAutoEndMin(stored: string | null): number {
  if (stored === null || !/^\d+$/.test(stored)) return DEFAULT_AUTO_END_MIN;
  const minutes = Number(stored);
  return autoEndChoices.includes(minutes) ? minutes : DEFAULT_AUTO_END_MIN;
}

function parseUser(stored: string | null): User | null {
  if (stored === null) return null;
  try {
    const user = JSON.parse(stored);
    return user && typeof user === 'object' && !Array.isArray(user) ? (user as User) : null;
  } catch {
    return null;
  }
}

export interface SettingsEnvironment {
  local: KeyValueStorage | null;
  session: KeyValueStorage | null;
  /** The address a fresh installation starts with. */
  defaultServerUrl: string;
}

/** The store and its keys over one storage; the page has one (`appSettings` below). */
export function createSettings(env: SettingsEnvironment) {
  const { local, session, defaultServerUrl } = env;
  const read = (key: string) => readFrom(local, key);
  const write = (key: string, value: string | null) => writeTo(local, key, value);

  const savedUsername = read(storageKeys.savedUsername);
  const store = writable<AppSettings>({
    serverUrl: read(storageKeys.serverUrl) || defaultServerUrl,
    token: read(storageKeys.token),
    user: parseUser(read(storageKeys.user)),
    micId: read(storageKeys.micId),
    noiseSuppression: read(storageKeys.noise) !== '0',
    autoEndMin: parseAutoEndMin(read(storageKeys.autoEndMin)),
    chime15: read(storageKeys.chime15) === '1',
    alwaysOnTop: read(storageKeys.onTop) !== '0',
    sessionId: read(storageKeys.sessionId),
    saveLogin: read(storageKeys.saveLogin) === '1',
    savedUsername: savedUsername ?? '',
  });
  const set = (change: Partial<AppSettings>) => store.update((s) => ({ ...s, ...change }));

  const readOwed = (): OwedFinish[] => {
    const stored = read(storageKeys.pendingFinish);
    if (stored === null) return [];
    try {
      const list = JSON.parse(stored);
      if (!Array.isArray(list)) return [];
      const server = get(store).serverUrl;
      return list.map((e) => parseOwedFinish(e, server)).filter((e): e is OwedFinish => e !== null);
    } catch {
      return [];
    }
  };
  const writeOwed = (list: readonly OwedFinish[]) => {
    const seen = new Set<string>();
    const distinct = list.filter(({ id, server }) => {
      const key = JSON.stringify([id, server]);
      if (seen.has(key)) return false;
      seen.add(key);
      return true;
    });
    const entries = distinct.map(({ id, server, user }) => ({ id, server, user }));
    write(storageKeys.pendingFinish, entries.length ? JSON.stringify(entries) : null);
  };

  return {
    appSettings: { subscribe: store.subscribe } as Readable<AppSettings>,
    defaultServerUrl,
    current: (): AppSettings => get(store),
    readKey: read,
    writeKey: write,

    setAuth(token: string | null, user: User | null, persist = true) {
      set({ token, user });
      if (!persist) return;
      write(storageKeys.token, token);
      write(storageKeys.user, user === null ? null : JSON.stringify(user));
    },
    setServerUrl(input: string) {
      const address = normalizeServerInput(input) || defaultServerUrl;
      // Bare ids belong to the server stored until now: they are written out with it first.
      const owed = readOwed();
      if (owed.length > 0 && address !== get(store).serverUrl) writeOwed(owed);
      set({ serverUrl: address });
      write(storageKeys.serverUrl, address === defaultServerUrl ? null : address);
    },
    setMicId(id: string | null) {
      set({ micId: id });
      write(storageKeys.micId, id);
    },
    setAutoEndMin(minutes: number) {
      set({ autoEndMin: minutes });
      write(storageKeys.autoEndMin, minutes === DEFAULT_AUTO_END_MIN ? null : String(minutes));
    },
    setChime15(on: boolean) {
      set({ chime15: on });
      write(storageKeys.chime15, on ? '1' : null);
    },
    setAlwaysOnTop(on: boolean) {
      set({ alwaysOnTop: on });
      write(storageKeys.onTop, on ? null : '0');
    },
    setSessionId(id: string | null) {
      set({ sessionId: id });
      write(storageKeys.sessionId, id);
    },
    setSaveLogin(on: boolean, username: string) {
      set({ saveLogin: on, savedUsername: on ? username : '' });
      write(storageKeys.saveLogin, on ? '1' : null);
      write(storageKeys.savedUsername, on && username !== '' ? username : null);
    },
    setNoiseSuppression(on: boolean) {
      set({ noiseSuppression: on });
      write(storageKeys.noise, on ? '1' : '0');
    },

    /** The owed finishes in order; entries that are neither an id nor a whole entry are dropped. */
    readPendingFinish(): OwedFinish[] {
      return readOwed();
    },
    /** Stores one entry per encounter and server, in order of first appearance; none removes the key. */
    writePendingFinish(list: readonly OwedFinish[]) {
      writeOwed(list);
    },

    readAutoEndMin: () => parseAutoEndMin(read(storageKeys.autoEndMin)),

    /** The stored text size in percent; anything but a known step reads as 100. */
    readZoom(): number {
      const stored = read(ZOOM_KEY);
      const zoom = stored !== null && /^\d+$/.test(stored) ? Number(stored) : 100;
      return zoomSteps.includes(zoom) ? zoom : 100;
    },
    writeZoom(percent: number) {
      write(ZOOM_KEY, percent === 100 ? null : String(percent));
    },

    isUpdateTried: (version: string) => read(UPDATE_TRIED_KEY) === version,
    markUpdateTried: (version: string) => write(UPDATE_TRIED_KEY, version),

    /** Keeps the path to come back to after login; login paths themselves are never kept. */
    rememberReturnPath(path: string) {
      if (path.startsWith('/') && !path.startsWith('/login')) writeTo(session, RETURN_TO_KEY, path);
    },
    /** The kept path, removed as it is taken; "/" when none or not an own path. */
    takeReturnPath(): string {
      const path = readFrom(session, RETURN_TO_KEY);
      writeTo(session, RETURN_TO_KEY, null);
      if (!path || !path.startsWith('/') || path.startsWith('//') || path.startsWith('/login')) {
        return '/';
      }
      return path;
    },
  };
}

export type Settings = ReturnType<typeof createSettings>;

function pageOrigin(): string {
  try {
    return globalThis.location?.origin ?? '';
  } catch {
    return '';
  }
}

/** The address a fresh installation starts with: the built-in one in the shell, else the page's. */
export const defaultServerUrl: string = isDesktop ? __QUORVEL_DEFAULT_SERVER_URL__ : pageOrigin();

const settings = createSettings({
  local: tryStorage(() => globalThis.localStorage),
  session: tryStorage(() => globalThis.sessionStorage),
  defaultServerUrl,
});

export const {
  appSettings,
  readKey,
  writeKey,
  setAuth,
  setServerUrl,
  setMicId,
  setAutoEndMin,
  setChime15,
  setAlwaysOnTop,
  setSessionId,
  setSaveLogin,
  setNoiseSuppression,
  readPendingFinish,
  writePendingFinish,
  readAutoEndMin,
  readZoom,
  writeZoom,
  isUpdateTried,
  markUpdateTried,
  rememberReturnPath,
  takeReturnPath,
} = settings;

/**
 * The current server address and token; the server client and the recorder read it per call. No
 * login gives an empty token: the native commands refuse a null one with a text of their own, and
 * an empty one with the text that asks the user to log in again.
 */
export function currentAuth(): { serverUrl: string; token: string } {
  const { serverUrl, token } = settings.current();
  return { serverUrl, token: token ?? '' };
}
