#!/usr/bin/env node
// Runs the mock clinic server until its lifetime ends, standard input closes (when asked to), or a
// signal arrives.
//   node mock/main.js [--port N] [--lifetime SECONDS] [--state FILE] [--until-stdin-closes]
// Prints "listening http://127.0.0.1:PORT" on its first line. With --state its accounts, logins,
// encounters and corrections are kept in FILE, so a later run goes on where this one stopped.

import { defaultUsers, startClinicServer } from './clinic_server.js';

function option(name, fallback) {
  const i = process.argv.indexOf(name);
  return i >= 0 && i + 1 < process.argv.length ? process.argv[i + 1] : fallback;
}

const port = Number(option('--port', '8787'));
const lifetimeSec = Number(option('--lifetime', '7200'));
const stateFile = option('--state', null);
const server = await startClinicServer({ port, lifetimeMs: lifetimeSec * 1000, stateFile });
const stop = () => server.close().then(() => process.exit(0));

console.log(`listening ${server.url}`);
console.log(`user "${defaultUsers[0].username}", password "${defaultUsers[0].password}"; stops after ${lifetimeSec} s`);
process.on('SIGINT', stop);
process.on('SIGTERM', stop);
if (process.argv.includes('--until-stdin-closes')) {
  process.stdin.on('end', stop);
  process.stdin.resume();
}
setTimeout(stop, lifetimeSec * 1000).unref();
