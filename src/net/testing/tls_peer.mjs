// A TLS server on a free port of 127.0.0.1 on Node.js's own OpenSSL, for what the machine's
// libssl may not offer at all (finite-field DHE suites): usage
//   node tls_peer.mjs CERT KEY CIPHERS TLS-VERSION
// It first checks with a client of its own that a handshake with those suites works, then writes
// "ACCEPT 127.0.0.1:PORT" as openssl s_server does, completes handshakes and closes each
// connection. Ends when its standard input ends.
import { readFileSync } from 'node:fs';
import tls from 'node:tls';

const [cert, key, ciphers, version] = process.argv.slice(2);
const server = tls.createServer({
  cert: readFileSync(cert), key: readFileSync(key), ciphers, minVersion: version,
  maxVersion: version, dhparam: 'auto',
}, (socket) => socket.end());
server.on('tlsClientError', () => {});
server.listen(0, '127.0.0.1', () => {
  const { port } = server.address();
  const probe = tls.connect({ host: '127.0.0.1', port, ciphers, minVersion: version,
    maxVersion: version, rejectUnauthorized: false }, () => {
    const used = probe.getCipher().standardName;
    probe.destroy();
    console.log(`self-check: ${used}`);
    console.log(`ACCEPT 127.0.0.1:${port}`);
  });
  probe.on('error', (error) => {
    console.log(`self-check failed: ${error.message}`);
    process.exit(1);
  });
});
process.stdin.resume();
process.stdin.on('end', () => process.exit(0));
