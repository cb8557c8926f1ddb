// The uploads page's texts of a queued recording and its deletion.

import { formatDateTime, formatDuration } from './format';
import type { PendingUpload } from '../consultation/recorder';
import { toast } from '../toast';
import { errorText } from '../api';
import { discardPendingUpload, type UploadState } from '../consultation/uploads';

export const UPLOADS_TEXTS = {
  deleted: '녹음을 기기에서 지웠습니다.',
  uploading: '올리는 중',
  waiting: '올릴 차례를 기다리는 중',
  failed: (attempts: number) => `${attempts}번 시도 · 올리지 못함`,
} as const;

export function uploadName(item: PendingUpload): string {
  return `${formatDateTime(item.created_at)} 녹음`;
}

export function uploadLength(item: PendingUpload): string {
  return formatDuration(item.duration_sec);
}

export function isUploading(item: PendingUpload, active: Record<string, UploadState>): boolean {
  return active[item.client_id] === 'uploading';
}

export function uploadTag(item: PendingUpload, active: Record<string, UploadState>): string {
  if (isUploading(item, active)) return UPLOADS_TEXTS.uploading;
  if (item.attempts > 0) return UPLOADS_TEXTS.failed(item.attempts);
  return UPLOADS_TEXTS.waiting;
}

export interface DeleteState {
  chosen: PendingUpload | null;
  deleting: boolean;
}

/** "지우기" in the dialog: success forgets the chosen item; a refusal keeps the dialog open. */
export async function deleteChosen(state: DeleteState): Promise<void> {
  const item = state.chosen;
  if (!item || state.deleting) return;
  state.deleting = true;
  try {
    await discardPendingUpload(item.client_id);
    if (state.chosen?.client_id === item.client_id) state.chosen = null;
    toast(UPLOADS_TEXTS.deleted);
  } catch (error) {
    toast(errorText(error), 'error');
  } finally {
    state.deleting = false;
  }
}
