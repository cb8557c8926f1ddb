// A release of the next version served over local TLS: a test certificate authority and server
// certificate, a minisign key pair, the next test build signed as the package, and an HTTPS server
// on 127.0.0.1 serving /app/latest.json and the package. The program trusts it through the test
// build's QUORVEL_TEST_BUILD_CONFIG.

import { chmodSync, copyFileSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import https from 'node:https';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { TLS_SETTINGS } from '../../mock/clinic_server.js';
import { programPath } from './harness';
import { makeTestPki, run } from './test_pki';

export interface Release {
  version: string;
  /** The QUORVEL_TEST_BUILD_CONFIG file that points a test build at this release. */
  configFile: string;
  /** A copy of the current test build the update may replace. */
  installed: string;
  /** The package file, to compare with what was installed. */
  packageFile: string;
  requests: string[];
  close(): Promise<void>;
}

export async function serveRelease(version = '0.1.11'): Promise<Release> {
  const dir = mkdtempSync(path.join(tmpdir(), 'quorvel-release-'));
  const pki = makeTestPki(dir);
  run('minisign', ['-G', '-W', '-p', 'release.pub', '-s', 'release.key'], dir);

  const packageFile = path.join(dir, 'quorvel-next');
  copyFileSync(programPath.replace(/quorvel-test-build$/, 'quorvel-test-build-next'), packageFile);
  run('minisign', ['-S', '-s', 'release.key', '-m', 'quorvel-next', '-t', `quorvel ${version}`], dir);
  mkdirSync(path.join(dir, 'opt'));
  const installed = path.join(dir, 'opt', 'quorvel');
  copyFileSync(programPath, installed);
  chmodSync(installed, 0o755);

  const requests: string[] = [];
  const server = https.createServer(
    { ...TLS_SETTINGS, cert: readFileSync(pki.certFile), key: readFileSync(pki.keyFile) },
    (req, res) => {
      requests.push(`${req.method} ${req.url}`);
      if (req.url === '/app/latest.json') {
        res.writeHead(200, { 'Content-Type': 'application/json' });
        res.end(JSON.stringify({
          version,
          url: `https://127.0.0.1:${port}/quorvel-next`,
          signature: readFileSync(packageFile + '.minisig', 'utf8'),
        }));
      } else if (req.url === '/quorvel-next') {
        res.writeHead(200, { 'Content-Type': 'application/octet-stream' });
        res.end(readFileSync(packageFile));
      } else {
        res.writeHead(404).end();
      }
    },
  );
  await new Promise<void>((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address() as { port: number };

  const configFile = path.join(dir, 'config.json');
  writeFileSync(configFile, JSON.stringify({
    endpoints: [`https://127.0.0.1:${port}/app/latest.json`],
    pubkey: readFileSync(path.join(dir, 'release.pub')).toString('base64'),
    ca_file: pki.caFile,
  }));
  return {
    version,
    configFile,
    installed,
    packageFile,
    requests,
    async close() {
      server.closeAllConnections();
      await new Promise<void>((resolve) => server.close(() => resolve()));
      rmSync(dir, { recursive: true, force: true });
    },
  };
}
