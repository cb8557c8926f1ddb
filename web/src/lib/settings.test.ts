import { get } from 'svelte/store';
import { describe, expect, it } from 'vitest';
import { createSettings, normalizeServerInput, type KeyValueStorage } from './settings';

const DEFAULT = 'https://server.test';

class MemoryStorage implements KeyValueStorage {
  readonly items = new Map<string, string>();
  constructor(initial: Record<string, string> = {}) {
    for (const [k, v] of Object.entries(initial)) this.items.set(k, v);
  }
  getItem(key: string) {
    return this.items.get(key) ?? null;
  }
  setItem(key: string, value: string) {
    this.items.set(key, value);
  }
  removeItem(key: string) {
    this.items.delete(key);
  }
  snapshot() {
    return Object.fromEntries(this.items);
  }
}

const broken: KeyValueStorage = {
  getItem() {
    throw new Error('blocked');
  },
  setItem() {
    throw new Error('blocked');
  },
  removeItem() {
    throw new Error('blocked');
  },
};

function settingsOver(initial: Record<string, string> = {}) {
  const local = new MemoryStorage(initial);
  const session = new MemoryStorage();
  const settings = createSettings({ local, session, defaultServerUrl: DEFAULT });
  return { local, session, settings, value: () => get(settings.appSettings) };
}

describe('start values', () => {
  it('gives every default when nothing is stored', () => {
    expect(settingsOver().value()).toEqual({
      serverUrl: DEFAULT,
      token: null,
      user: null,
      micId: null,
      noiseSuppression: true,
      autoEndMin: 3,
      chime15: false,
      alwaysOnTop: true,
      sessionId: null,
      saveLogin: false,
      savedUsername: '',
    });
  });

  const rows: Array<[string, Record<string, string>, Record<string, unknown>]> = [
    ['a stored address', { 'qv.server_url': 'https://clinic.kr' }, { serverUrl: 'https://clinic.kr' }],
    ['an empty stored address', { 'qv.server_url': '' }, { serverUrl: DEFAULT }],
    ['token and user', { 'qv.token': 't', 'qv.user': '{"username":"kim"}' }, { token: 't', user: { username: 'kim' } }],
    ['a user that is not JSON beside a token', { 'qv.token': 't', 'qv.user': '{kim' }, { token: 't', user: null }],
    ['microphone and record', { 'qv.mic_id': 'mic-2', 'qv.session_id': 'e1' }, { micId: 'mic-2', sessionId: 'e1' }],
    ['noise suppression "0"', { 'qv.noise_suppression': '0' }, { noiseSuppression: false }],
    ['noise suppression "false"', { 'qv.noise_suppression': 'false' }, { noiseSuppression: true }],
    ['always on top "0"', { 'qv.always_on_top': '0' }, { alwaysOnTop: false }],
    ['always on top "false"', { 'qv.always_on_top': 'false' }, { alwaysOnTop: true }],
    ['chime "1"', { 'qv.chime_15': '1' }, { chime15: true }],
    ['chime "true"', { 'qv.chime_15': 'true' }, { chime15: false }],
    ['save login "1" with a name', { 'qv.save_login': '1', 'qv.saved_username': 'kim' }, { saveLogin: true, savedUsername: 'kim' }],
    ['save login "yes"', { 'qv.save_login': 'yes' }, { saveLogin: false }],
    ['auto end "0"', { 'qv.auto_end_min': '0' }, { autoEndMin: 0 }],
    ['auto end "5"', { 'qv.auto_end_min': '5' }, { autoEndMin: 5 }],
    ['auto end "2"', { 'qv.auto_end_min': '2' }, { autoEndMin: 3 }],
    ['auto end "abc"', { 'qv.auto_end_min': 'abc' }, { autoEndMin: 3 }],
    ['auto end ""', { 'qv.auto_end_min': '' }, { autoEndMin: 3 }],
    ['auto end " 1"', { 'qv.auto_end_min': ' 1' }, { autoEndMin: 3 }],
  ];
  it.each(rows)('%s', (_name, stored, want) => {
    expect(settingsOver(stored).value()).toMatchObject(want);
  });

  it.each([
    ['120', 100],
    ['115', 115],
    ['', 100],
    ['1e2', 100],
  ])('reads the zoom %j as %d', (stored, want) => {
    expect(settingsOver({ 'qv.zoom': stored }).settings.readZoom()).toBe(want);
  });
});

describe('setters and their keys', () => {
  type Setters = ReturnType<typeof createSettings>;
  const rows: Array<[string, (s: Setters) => void, Record<string, string>, Record<string, unknown>]> = [
    ['setAuth stores token and user', (s) => s.setAuth('t', { username: 'kim' }), { 'qv.token': 't', 'qv.user': '{"username":"kim"}' }, { token: 't' }],
    ['setAuth(null, null) removes both', (s) => (s.setAuth('t', { username: 'kim' }), s.setAuth(null, null)), {}, { token: null, user: null }],
    ['setAuth without persisting', (s) => s.setAuth('t', null, false), {}, { token: 't' }],
    ['setServerUrl normalises', (s) => s.setServerUrl(' clinic.kr/ '), { 'qv.server_url': 'https://clinic.kr' }, { serverUrl: 'https://clinic.kr' }],
    ['setServerUrl of blanks is the default', (s) => (s.setServerUrl('https://a'), s.setServerUrl('   ')), {}, { serverUrl: DEFAULT }],
    ['setServerUrl of the default removes the key', (s) => (s.setServerUrl('https://a'), s.setServerUrl(DEFAULT + '/')), {}, { serverUrl: DEFAULT }],
    ['setMicId', (s) => s.setMicId('m'), { 'qv.mic_id': 'm' }, { micId: 'm' }],
    ['setMicId(null)', (s) => (s.setMicId('m'), s.setMicId(null)), {}, { micId: null }],
    ['setAutoEndMin(5)', (s) => s.setAutoEndMin(5), { 'qv.auto_end_min': '5' }, { autoEndMin: 5 }],
    ['setAutoEndMin(0)', (s) => s.setAutoEndMin(0), { 'qv.auto_end_min': '0' }, { autoEndMin: 0 }],
    ['setAutoEndMin(3) removes the key', (s) => (s.setAutoEndMin(5), s.setAutoEndMin(3)), {}, { autoEndMin: 3 }],
    ['setChime15(true)', (s) => s.setChime15(true), { 'qv.chime_15': '1' }, { chime15: true }],
    ['setChime15(false)', (s) => (s.setChime15(true), s.setChime15(false)), {}, { chime15: false }],
    ['setAlwaysOnTop(false)', (s) => s.setAlwaysOnTop(false), { 'qv.always_on_top': '0' }, { alwaysOnTop: false }],
    ['setAlwaysOnTop(true) removes the key', (s) => (s.setAlwaysOnTop(false), s.setAlwaysOnTop(true)), {}, { alwaysOnTop: true }],
    ['setSessionId', (s) => s.setSessionId('e1'), { 'qv.session_id': 'e1' }, { sessionId: 'e1' }],
    ['setSessionId(null)', (s) => (s.setSessionId('e1'), s.setSessionId(null)), {}, { sessionId: null }],
    ['setSaveLogin on with a name', (s) => s.setSaveLogin(true, 'kim'), { 'qv.save_login': '1', 'qv.saved_username': 'kim' }, { saveLogin: true, savedUsername: 'kim' }],
    ['setSaveLogin on with an empty name', (s) => (s.setSaveLogin(true, 'kim'), s.setSaveLogin(true, '')), { 'qv.save_login': '1' }, { saveLogin: true, savedUsername: '' }],
    ['setSaveLogin off', (s) => (s.setSaveLogin(true, 'kim'), s.setSaveLogin(false, 'kim')), {}, { saveLogin: false, savedUsername: '' }],
    ['setNoiseSuppression(true)', (s) => s.setNoiseSuppression(true), { 'qv.noise_suppression': '1' }, { noiseSuppression: true }],
    ['setNoiseSuppression(false)', (s) => s.setNoiseSuppression(false), { 'qv.noise_suppression': '0' }, { noiseSuppression: false }],
    ['writeZoom(130)', (s) => s.writeZoom(130), { 'qv.zoom': '130' }, {}],
    ['writeZoom(100) removes the key', (s) => (s.writeZoom(130), s.writeZoom(100)), {}, {}],
    ['markUpdateTried', (s) => s.markUpdateTried('0.2.0'), { 'qv.update_tried': '0.2.0' }, {}],
  ];
  it.each(rows)('%s', (_name, act, keys, fields) => {
    const { local, settings, value } = settingsOver();
    act(settings);
    expect(local.snapshot()).toEqual(keys);
    expect(value()).toMatchObject(fields);
  });

  it('tells a tried update version only by exact text', () => {
    const { settings } = settingsOver({ 'qv.update_tried': '0.2.0' });
    expect([settings.isUpdateTried('0.2.0'), settings.isUpdateTried('0.2')]).toEqual([true, false]);
  });
});

describe('normalizeServerInput', () => {
  it.each([
    ['clinic.kr/', 'https://clinic.kr'],
    ['  https://clinic.kr///  ', 'https://clinic.kr'],
    ['http://127.0.0.1:8787/', 'http://127.0.0.1:8787'],
    ['HTTP://x//', 'http://x'],
    ['HTTPS://Clinic.KR/Path/', 'https://Clinic.KR/Path'],
    ['Https://clinic.kr', 'https://clinic.kr'],
    ['   ', ''],
    ['', ''],
  ])('%j → %j', (input, want) => {
    expect(normalizeServerInput(input)).toBe(want);
  });

  it('always gives a scheme the native address check accepts', () => {
    for (const input of ['HTTPS://a', 'hTtP://b', 'c.kr']) {
      expect(normalizeServerInput(input)).toMatch(/^(https|http):\/\/\S+$/);
    }
  });
});

describe('owed finishes', () => {
  const A = 'https://a.test';
  const B = 'https://b.test';
  const at = (id: string, server: string, user: string | null = null) => ({ id, server, user });
  it.each([
    [undefined, []],
    // Bare ids, as entries were kept before they named their server, belong to the stored one.
    ['["a","b"]', [at('a', A), at('b', A)]],
    ['[1,"a",null,"b"]', [at('a', A), at('b', A)]],
    [
      '[{"id":"a","server":"https://b.test","user":"kim"},"b",{"id":"c","server":"https://b.test"}]',
      [at('a', B, 'kim'), at('b', A), at('c', B)],
    ],
    ['[{"id":"a"},{"server":"https://b.test"},{"id":1,"server":"x"},{"id":"b","server":"x","user":7}]', [at('b', 'x')]],
    ['{"a":1}', []],
    ['"a"', []],
    ['[a', []],
  ])('reads %j as %j', (stored, want) => {
    const initial: Record<string, string> = { 'qv.server_url': A };
    if (stored !== undefined) initial['qv.pending_finish'] = stored;
    const { settings } = settingsOver(initial);
    expect(settings.readPendingFinish()).toEqual(want);
  });

  it('stores one entry per encounter and server in order of first appearance, and removes the key for none', () => {
    const { local, settings } = settingsOver();
    settings.writePendingFinish([at('b', A, 'kim'), at('a', A), at('b', A, 'lee'), at('b', B)]);
    expect(JSON.parse(local.getItem('qv.pending_finish')!)).toEqual([at('b', A, 'kim'), at('a', A), at('b', B)]);
    settings.writePendingFinish([]);
    expect(local.getItem('qv.pending_finish')).toBeNull();
  });

  it('keeps bare ids with the server they were stored beside when the address changes', () => {
    const { local, settings } = settingsOver({ 'qv.server_url': A, 'qv.pending_finish': '["a"]' });
    settings.setServerUrl(A); // the same address: nothing to write
    expect(local.getItem('qv.pending_finish')).toBe('["a"]');
    settings.setServerUrl(B);
    expect(settings.readPendingFinish()).toEqual([at('a', A)]);
  });
});

describe('return path', () => {
  it.each([
    ['/settings?x=1', '/settings?x=1'],
    ['/login?next=/', '/'],
    ['/', '/'],
  ])('remembers %j and gives %j', (path, want) => {
    const { settings } = settingsOver();
    settings.rememberReturnPath(path);
    expect(settings.takeReturnPath()).toBe(want);
    expect(settings.takeReturnPath()).toBe('/');
  });

  it.each([['//evil.example/'], ['/login'], ['/loginx'], [''], ['relative']])(
    'refuses the stored %j',
    (stored) => {
      const local = new MemoryStorage();
      const session = new MemoryStorage({ 'qv.return_to': stored });
      const settings = createSettings({ local, session, defaultServerUrl: DEFAULT });
      expect(settings.takeReturnPath()).toBe('/');
      expect(session.snapshot()).toEqual({});
    },
  );
});

describe('storage that fails', () => {
  it('reads the defaults and keeps set values in memory', () => {
    const settings = createSettings({ local: broken, session: broken, defaultServerUrl: DEFAULT });
    expect(get(settings.appSettings)).toMatchObject({ serverUrl: DEFAULT, token: null, autoEndMin: 3 });
    settings.setAuth('t', { username: 'kim' });
    settings.setAutoEndMin(5);
    settings.writePendingFinish([{ id: 'a', server: DEFAULT, user: null }]);
    settings.rememberReturnPath('/settings');
    expect(get(settings.appSettings)).toMatchObject({ token: 't', autoEndMin: 5 });
    expect(settings.readPendingFinish()).toEqual([]);
    expect(settings.takeReturnPath()).toBe('/');
  });

  it('works without any storage at all', () => {
    const settings = createSettings({ local: null, session: null, defaultServerUrl: DEFAULT });
    settings.setServerUrl('clinic.kr');
    expect(get(settings.appSettings).serverUrl).toBe('https://clinic.kr');
    expect(settings.readKey('qv.server_url')).toBeNull();
  });
});

describe('the auth pair handed to the server client and the recorder', () => {
  it('gives an empty token when nobody is logged in, never null', async () => {
    const { currentAuth, setAuth } = await import('./settings');
    setAuth(null, null, false);
    expect(currentAuth().token).toBe('');
    setAuth('tok', null, false);
    expect(currentAuth().token).toBe('tok');
  });
});
