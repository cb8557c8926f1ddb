// Build settings of the web interface, read when the pages are built, never at run time.

/** The server address the desktop build starts with; CMake passes QUORVEL_DEFAULT_SERVER_URL. */
export const defaultServerUrl =
  process.env.QUORVEL_DEFAULT_SERVER_URL || 'https://server.quorvel.example';
