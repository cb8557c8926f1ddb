export const APP_ORIGIN: string;
/** The settings of the mock's TLS server (and of the tests' other Node.js TLS peers). */
export const TLS_SETTINGS: import('node:tls').TlsOptions;
export const defaultUsers: Array<{ username: string; password: string; display_name: string }>;
export function wavProblem(bytes: Buffer): string | null;
export function startClinicServer(options?: Record<string, unknown>): Promise<{
  url: string;
  /** Plain HTTP, the same server (the url itself unless tls was given). */
  controlUrl: string;
  port: number;
  close(): Promise<void>;
}>;
