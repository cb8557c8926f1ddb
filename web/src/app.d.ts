declare global {
  /** The server address the desktop build starts with (a build setting). */
  const __QUORVEL_DEFAULT_SERVER_URL__: string;
}

export {};
