// Signing in and out, and the login page's form: prefill from the credential store, the connection
// test, and the submit with its save option.
//
// The saved password goes only to the server it was saved for: a login page pointed at another
// address (typed in the box, or switched to in the settings) asks for the password again. While
// recordings wait for upload a server change is asked about first, since the queue would send them
// to the new server with the new login: only a user who agrees (the server moved) goes on.

import { get } from 'svelte/store';
import { api, deviceName, errorText, isNetworkError, testServer } from '../api';
import { startSignedIn } from '../boot';
import { deleteSavedLogin, getSavedLogin, storeSavedLogin } from '../desktop_services';
import { clearOnLogout } from '../consultation/restore';
import {
  appSettings,
  defaultServerUrl,
  normalizeServerInput,
  readKey,
  setAuth,
  setSaveLogin,
  setServerUrl,
  writeKey,
} from '../settings';
import { isDesktop } from '../shell';
import { resetReachability } from '../consultation/reachability';
import { uploadList } from '../consultation/uploads';

/** The server the saved login was last used with; absent means the stored server. */
export const SAVED_LOGIN_SERVER_KEY = 'qv.saved_login_server';

export const LOGIN_TEXTS = {
  missing: '아이디와 비밀번호를 적어 주세요.',
  unreachable: '병원 서버에 연결할 수 없어요. 아래에서 서버 주소를 확인해 주세요.',
  testOk: '연결됐어요. 로그인하면 쓸 수 있어요.',
  retypePassword: '서버 주소가 바뀌어서 저장된 비밀번호는 보내지 않았어요. 비밀번호를 다시 적어 주세요.',
  moveTitle: '서버 주소 바꾸기',
  moveConfirm: '바꾸고 로그인',
} as const;

/** What the question before a server change says becomes of the recordings that wait. */
export function moveQuestion(count: number): string {
  return `아직 올리지 못한 녹음이 ${count}건 있어요. 주소를 바꾸고 로그인하면 이 녹음은 새 주소의 서버로 올라가요. 병원 서버를 옮겼을 때만 바꿔 주세요.`;
}

/** Logs in and sets up the signed-in state; rejects with the login call's error. */
export async function loginUser(username: string, password: string): Promise<void> {
  const reply = await api.login(username, password, deviceName());
  setAuth(reply.token, reply.user);
  startSignedIn(false);
}

/** Signs out here whatever the server answers; never rejects. */
export async function logoutUser(): Promise<void> {
  try {
    await api.logout();
  } catch {
    // signed out locally all the same
  }
  setAuth(null, null);
  clearOnLogout();
  resetReachability();
}

/** The address an address box stands for once stored: an empty box is the built-in server. */
export function addressTarget(text: string): string {
  return normalizeServerInput(text) || defaultServerUrl;
}

/** True while the native upload queue holds recordings made for the stored server. */
export function uploadsWaiting(): boolean {
  return get(uploadList).pending.length > 0;
}

function savedLoginServer(): string {
  return readKey(SAVED_LOGIN_SERVER_KEY) ?? get(appSettings).serverUrl;
}

export interface ServerTestResult {
  ok: boolean;
  text: string;
}

export interface LoginForm {
  id: string;
  password: string;
  save: boolean;
  busy: boolean;
  error: string | null;
  address: string;
  testing: boolean;
  test: ServerTestResult | null;
  addressOpen: boolean;
  /** The saved password while the password box still holds it untouched. */
  savedPassword: string | null;
  /** The question before a server change with recordings waiting is shown. */
  moveAsked: boolean;
  /** The address the user agreed to send the waiting recordings to. */
  moveAgreed: string | null;
}

export function newLoginForm(): LoginForm {
  const s = get(appSettings);
  return {
    id: s.saveLogin ? s.savedUsername : '',
    password: '',
    save: s.saveLogin,
    busy: false,
    error: null,
    address: s.serverUrl,
    testing: false,
    test: null,
    addressOpen: false,
    savedPassword: null,
    moveAsked: false,
    moveAgreed: null,
  };
}

/**
 * Fills both boxes from the credential store when the save option is on and nothing was typed into
 * the password box meanwhile. Only the ID is filled while the stored server is not the one the
 * password was saved for.
 */
export async function prefillLogin(form: LoginForm): Promise<void> {
  if (!get(appSettings).saveLogin) return;
  const saved = await getSavedLogin();
  if (!saved || form.password !== '') return;
  form.id = saved.username;
  if (savedLoginServer() !== get(appSettings).serverUrl) return;
  form.password = saved.password;
  form.savedPassword = saved.password;
}

/** The user typed into the password box: what it holds is no longer the saved password. */
export function passwordTyped(form: LoginForm): void {
  form.savedPassword = null;
}

/** "연결 테스트" on the login page: never with a token, the box as typed. */
export async function testLoginAddress(form: LoginForm): Promise<void> {
  form.testing = true;
  form.test = null;
  const result = await testServer(normalizeServerInput(form.address), null);
  form.test = result.ok ? { ok: true, text: LOGIN_TEXTS.testOk } : { ok: false, text: result.message };
  form.testing = false;
}

/** The form's submit; `done` resolves after the saved login is stored or deleted. */
export async function submitLogin(form: LoginForm): Promise<void> {
  form.error = null;
  const id = form.id.trim();
  const { password } = form;
  if (id === '' || password === '') {
    form.error = LOGIN_TEXTS.missing;
    return;
  }
  const target = addressTarget(form.address);
  const stored = get(appSettings).serverUrl;
  if (target !== stored && uploadsWaiting() && form.moveAgreed !== target) {
    form.moveAsked = true;
    return;
  }
  if (form.savedPassword !== null && password === form.savedPassword && target !== savedLoginServer()) {
    form.password = '';
    form.savedPassword = null;
    form.error = LOGIN_TEXTS.retypePassword;
    return;
  }
  form.busy = true;
  try {
    if (normalizeServerInput(form.address) !== stored) setServerUrl(form.address);
    await loginUser(id, password);
    const server = get(appSettings).serverUrl;
    if (form.save) {
      setSaveLogin(true, id);
      writeKey(SAVED_LOGIN_SERVER_KEY, server);
      if (isDesktop) await storeSavedLogin({ username: id, password });
    } else {
      setSaveLogin(false, '');
      writeKey(SAVED_LOGIN_SERVER_KEY, null);
      await deleteSavedLogin();
    }
  } catch (error) {
    if (isNetworkError(error)) {
      form.error = LOGIN_TEXTS.unreachable;
      form.addressOpen = true;
    } else {
      form.error = errorText(error);
    }
  } finally {
    form.busy = false;
  }
}

/** "바꾸고 로그인": the user agrees that the waiting recordings go to the address in the box. */
export async function agreeToMove(form: LoginForm): Promise<void> {
  form.moveAsked = false;
  form.moveAgreed = addressTarget(form.address);
  await submitLogin(form);
}

/** The question closed without agreeing: nothing changes. */
export function declineMove(form: LoginForm): void {
  form.moveAsked = false;
}
