import { describe, expect, it } from 'vitest';
import type { PendingUpload } from '../consultation/recorder';
import type { UploadState } from '../consultation/uploads';
import { uploadTag } from './uploads_page';

const item = (attempts: number): PendingUpload =>
  ({ client_id: 'c1', encounter_id: 'e1', duration_sec: 65, created_at: '2026-03-02T09:00:00Z', attempts, last_error: null }) as PendingUpload;

describe("a queued recording's state tag", () => {
  it.each<[string, number, Record<string, UploadState>, string]>([
    ['new', 0, {}, '올릴 차례를 기다리는 중'],
    ['after one failed attempt', 1, {}, '1번 시도 · 올리지 못함'],
    ['after three', 3, { c1: 'failed' }, '3번 시도 · 올리지 못함'],
    ['uploading, whatever its attempts', 2, { c1: 'uploading' }, '올리는 중'],
    ['new and uploading', 0, { c1: 'uploading' }, '올리는 중'],
    ["another item uploading", 1, { c2: 'uploading' }, '1번 시도 · 올리지 못함'],
  ])('%s', (_name, attempts, active, tag) => expect(uploadTag(item(attempts), active)).toBe(tag));
});
