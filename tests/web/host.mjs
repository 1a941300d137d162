// The real txq-web for the browser tests: a free loopback port and the program started on it.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';

export function freePort() {
  return new Promise((resolve) => {
    const s = net.createServer().listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

// txq-web (TXQ_WEB_BIN) on the server root; resolves once it says it serves.
export function startWeb(root, port) {
  const child = spawn(process.env.TXQ_WEB_BIN, ['--root', root, '--listen', `127.0.0.1:${port}`],
                      { stdio: ['ignore', 'ignore', 'pipe'] });
  return new Promise((resolve, reject) => {
    let err = '';
    child.stderr.on('data', (d) => {
      err += d;
      if (err.includes('serving')) resolve(child);
    });
    child.on('exit', (code) => reject(new Error(`txq-web exited with ${code}: ${err}`)));
  });
}

// txq-web on the server root with accounts on, at a free port of localhost (not the address: a
// passkey's relying party is a domain name): the program and the origin it serves.
export async function startAccountsWeb(root) {
  const port = await freePort();
  const base = `http://localhost:${port}`;
  fs.writeFileSync(path.join(root, 'accounts.json'), JSON.stringify({ enabled: true, origin: base }));
  return { web: await startWeb(root, port), base };
}

// The host's push log served as `alter` makes its whole text, to the whole-log request and to
// those from an entry on (`?from=N`) alike, as a host that alters its log answers both.
export function routePushLog(page, alter) {
  return page.route(/\/log\.json(\?.*)?$/, async (route) => {
    const url = new URL(route.request().url());
    const from = Number(url.searchParams.get('from') ?? '0');
    url.search = '';
    const response = await route.fetch({ url: url.toString() });
    const log = JSON.parse(alter(await response.text()));
    const entries = log.entries ?? [];
    await route.fulfill({ response, body: JSON.stringify({ ...log, count: entries.length,
                                                          entries: entries.slice(from) }) });
  });
}
