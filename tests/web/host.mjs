// The real txq-web for the browser tests: a free loopback port and the program started on it.
import { spawn } from 'node:child_process';
import net from 'node:net';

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
