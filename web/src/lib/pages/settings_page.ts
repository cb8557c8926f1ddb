// The settings page's state and actions: the sub-pages, the list's values, the corrections list,
// the connection test and the server switch, the password change, always-on-top and logout.

import { get } from 'svelte/store';
import { api, errorText, isNetworkError, testServer, type CorrectionPair } from '../api';
import { setWindowOnTop } from '../desktop_services';
import { addressTarget, logoutUser, uploadsWaiting, type ServerTestResult } from './login';
import { currentPhase } from '../consultation/record';
import { appSettings, setAlwaysOnTop, setAuth, setServerUrl } from '../settings';
import { toast } from '../toast';
import { resetReachability } from '../consultation/reachability';
import type { TestState } from './mic_check';

export type SubPage = 'zoom' | 'mic' | 'auto' | 'terms' | 'server' | 'account';

export const subPageTitles: Readonly<Record<SubPage, string>> = {
  zoom: '글자 크기',
  mic: '마이크',
  auto: '자동으로 끝내기',
  terms: '자주 고치는 말',
  server: '서버 연결',
  account: '비밀번호 바꾸기',
};

/** The sub-page named by `s`; anything else is the list. */
export function subPageOf(s: string | null): SubPage | null {
  return s !== null && Object.hasOwn(subPageTitles, s) ? (s as SubPage) : null;
}

export function pageTitle(sub: SubPage | null): string {
  return sub === null ? '설정' : subPageTitles[sub];
}

export const zoomNames: Readonly<Record<number, string>> = {
  90: '작게',
  100: '보통',
  115: '크게',
  130: '더 크게',
  150: '가장 크게',
};

export const autoEndNames: Readonly<Record<number, string>> = {
  1: '1분 뒤에 끝내기',
  3: '3분 뒤에 끝내기',
  5: '5분 뒤에 끝내기',
  0: '자동으로 끝내지 않기',
};

export function autoEndValue(minutes: number): string {
  return minutes === 0 ? '끔' : `말이 ${minutes}분 없으면`;
}

export function countValue(n: number | null, none = ''): string {
  if (n === null) return '';
  return n === 0 && none !== '' ? none : `${n}개`;
}

export const SETTINGS_TEXTS = {
  correctionsOffline: '병원 서버에 연결되면 보여요.',
  bothBoxes: '두 칸을 모두 적어 주세요.',
  sameWords: '틀린 말과 바른 말이 같아요.',
  saveFailed: (e: string) => `저장하지 못했어요. ${e}`,
  logoutBusy: '녹음이 끝난 뒤에 로그아웃해 주세요.',
  switchBusy: '녹음이 끝난 뒤에 바꿔 주세요.',
  switchUploads: '올리지 못한 녹음이 있어서 서버를 바꿀 수 없어요. 녹음을 모두 올리거나 지운 뒤에 바꿔 주세요.',
  testOkNeedsLogin: '연결됐어요. 이 주소로 바꾸면 다시 로그인해야 해요.',
  testOk: '연결됐어요.',
  passwordMissing: '지금 비밀번호와 새 비밀번호를 적어 주세요.',
  passwordShort: '새 비밀번호는 10자 이상이어야 해요.',
  passwordMismatch: '새 비밀번호 두 칸이 서로 달라요.',
  passwordChanged: '비밀번호를 바꿨어요. 다른 기기는 다시 로그인해야 해요.',
} as const;

export const MIN_PASSWORD_LENGTH = 10;

export interface SettingsPageState {
  corrections: CorrectionPair[] | null;
  correctionsError: string | null;
  from: string;
  to: string;
  saving: boolean;
  address: string;
  testing: boolean;
  test: ServerTestResult | null;
  pwNow: string;
  pwNew: string;
  pwAgain: string;
  changing: boolean;
  passwordError: string | null;
  mic: TestState;
  /** Set when the page is left: work still running then shows nothing. */
  left: boolean;
}

export function newSettingsPageState(): SettingsPageState {
  return {
    corrections: null,
    correctionsError: null,
    from: '',
    to: '',
    saving: false,
    address: get(appSettings).serverUrl,
    testing: false,
    test: null,
    pwNow: '',
    pwNew: '',
    pwAgain: '',
    changing: false,
    passwordError: null,
    mic: { testing: false, countdown: 0, result: null, aborted: false },
    left: false,
  };
}

export async function loadCorrections(state: SettingsPageState): Promise<void> {
  try {
    state.corrections = await api.getCorrections();
    state.correctionsError = null;
  } catch (error) {
    state.correctionsError = isNetworkError(error) ? SETTINGS_TEXTS.correctionsOffline : errorText(error);
  }
}

async function saveCorrections(state: SettingsPageState, items: CorrectionPair[]): Promise<boolean> {
  state.saving = true;
  try {
    await api.putCorrections(items);
    state.corrections = items;
    return true;
  } catch (error) {
    if (!state.left) toast(SETTINGS_TEXTS.saveFailed(errorText(error)), 'error');
    return false;
  } finally {
    state.saving = false;
  }
}

/** Drops every pair with the chosen `from`. */
export async function removeCorrection(state: SettingsPageState, from: string): Promise<void> {
  if (state.corrections === null || state.saving) return;
  await saveCorrections(
    state,
    state.corrections.filter((pair) => pair.from !== from),
  );
}

/** The list with the pair last; a `from` already listed takes the new `to`. */
export function withCorrection(list: readonly CorrectionPair[], pair: CorrectionPair): CorrectionPair[] {
  return [...list.filter((p) => p.from !== pair.from), pair];
}

/** "추가": the boxes are emptied only once the list is saved, so a failed save loses nothing. */
export async function addCorrection(state: SettingsPageState): Promise<void> {
  if (state.corrections === null || state.saving) return;
  const from = state.from.trim();
  const to = state.to.trim();
  if (from === '' || to === '') {
    toast(SETTINGS_TEXTS.bothBoxes, 'error');
    return;
  }
  if (from === to) {
    toast(SETTINGS_TEXTS.sameWords, 'error');
    return;
  }
  if (await saveCorrections(state, withCorrection(state.corrections, { from, to }))) {
    state.from = '';
    state.to = '';
  }
}

/**
 * "연결 테스트" of the server sub-page. The token goes only to the stored server: another address
 * is tried without it, so a typed address never receives the session.
 */
export async function testSettingsAddress(state: SettingsPageState): Promise<void> {
  state.testing = true;
  state.test = null;
  const target = addressTarget(state.address);
  const { serverUrl, token } = get(appSettings);
  const result = await testServer(target, target === serverUrl ? token : null);
  if (!result.ok) state.test = { ok: false, text: result.message };
  else if (result.needsLogin || target !== serverUrl) state.test = { ok: true, text: SETTINGS_TEXTS.testOkNeedsLogin };
  else state.test = { ok: true, text: SETTINGS_TEXTS.testOk };
  state.testing = false;
}

/** "이 주소로 바꾸기": stores the address, forgets the login; the caller then shows /login. */
export function switchServer(state: SettingsPageState): boolean {
  const target = addressTarget(state.address);
  if (target === get(appSettings).serverUrl) return false;
  if (currentPhase() !== 'idle') {
    toast(SETTINGS_TEXTS.switchBusy, 'error');
    return false;
  }
  if (uploadsWaiting()) {
    toast(SETTINGS_TEXTS.switchUploads, 'error');
    return false;
  }
  setServerUrl(target);
  setAuth(null, null);
  resetReachability();
  return true;
}

/** The password checks, in order; null when the change may be asked for. Nothing is trimmed. */
export function passwordProblem(now: string, next: string, again: string): string | null {
  if (now === '' || next === '') return SETTINGS_TEXTS.passwordMissing;
  if ([...next].length < MIN_PASSWORD_LENGTH) return SETTINGS_TEXTS.passwordShort;
  if (next !== again) return SETTINGS_TEXTS.passwordMismatch;
  return null;
}

/** Answers true when the password was changed (the caller then shows the list). */
export async function changePasswordSubmit(state: SettingsPageState): Promise<boolean> {
  state.passwordError = null;
  const problem = passwordProblem(state.pwNow, state.pwNew, state.pwAgain);
  if (problem) {
    state.passwordError = problem;
    return false;
  }
  state.changing = true;
  try {
    await api.changePassword(state.pwNow, state.pwNew);
    state.pwNow = state.pwNew = state.pwAgain = '';
    if (!state.left) toast(SETTINGS_TEXTS.passwordChanged);
    return !state.left;
  } catch (error) {
    state.passwordError = errorText(error);
    return false;
  } finally {
    state.changing = false;
  }
}

export async function toggleAlwaysOnTop(): Promise<void> {
  const on = !get(appSettings).alwaysOnTop;
  setAlwaysOnTop(on);
  await setWindowOnTop(on);
}

export async function logoutFromSettings(): Promise<void> {
  if (currentPhase() !== 'idle') {
    toast(SETTINGS_TEXTS.logoutBusy, 'error');
    return;
  }
  await logoutUser();
}
