// Thin wrappers of the desktop services. They never fail: outside the shell, or when the command
// fails, they give their "no service" result and callers go on without the service.

import { pageShell, type Shell } from './shell';

export interface SavedLogin {
  username: string;
  password: string;
}

export interface DesktopServices {
  setWindowOnTop(on: boolean): Promise<void>;
  /** True when the text was placed on the clipboard. */
  writeClipboardText(text: string): Promise<boolean>;
  getSavedLogin(): Promise<SavedLogin | null>;
  /** True when the login was stored. */
  storeSavedLogin(login: SavedLogin): Promise<boolean>;
  deleteSavedLogin(): Promise<void>;
}

/** The wrappers over `shell`; with null (a plain browser) nothing is ever called. */
export function desktopServices(shell: Shell | null): DesktopServices {
  async function attempt(command: string, args: Record<string, unknown> = {}) {
    if (!shell) return { ok: false as const };
    try {
      return { ok: true as const, value: await shell.invoke(command, args) };
    } catch {
      return { ok: false as const };
    }
  }
  return {
    async setWindowOnTop(on) {
      await attempt('window_set_always_on_top', { on });
    },
    async writeClipboardText(text) {
      return (await attempt('clipboard_write_text', { text })).ok;
    },
    async getSavedLogin() {
      const result = await attempt('credential_get');
      if (!result.ok || !result.value || typeof result.value !== 'object') return null;
      const { username, password } = result.value as Record<string, unknown>;
      if (typeof username !== 'string' || typeof password !== 'string') return null;
      return { username, password };
    },
    async storeSavedLogin({ username, password }) {
      return (await attempt('credential_set', { username, password })).ok;
    },
    async deleteSavedLogin() {
      await attempt('credential_delete');
    },
  };
}

const services = desktopServices(pageShell);

export const { setWindowOnTop, writeClipboardText, getSavedLogin, storeSavedLogin, deleteSavedLogin } =
  services;
