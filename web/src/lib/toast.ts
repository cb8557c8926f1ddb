// Stand-in for the toast area until the page frame's own module takes this place; the signature is
// the one the frame provides.

export type ToastKind = 'info' | 'error';

export function toast(text: string, kind: ToastKind = 'info'): void {
  void text;
  void kind;
}
