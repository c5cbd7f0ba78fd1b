// Serves a built interface from 127.0.0.1 as the shell serves its embedded
// files: exact paths, then path + ".html", path + "/index.html", and last
// "/index.html"; the page under the production content-security policy.
import { readFileSync, statSync } from 'node:fs';
import http from 'node:http';
import { extname, join, normalize } from 'node:path';

export const PRODUCTION_CSP =
  "default-src 'self'; connect-src ipc: http://ipc.localhost; style-src 'self' 'unsafe-inline'; " +
  "img-src 'self' data:; font-src 'self'; media-src 'self' data: file:; object-src 'none'; frame-src 'none'";

const TYPES = {
  '.html': 'text/html',
  '.js': 'text/javascript',
  '.css': 'text/css',
  '.png': 'image/png',
  '.woff2': 'font/woff2',
};

function isFile(path) {
  try {
    return statSync(path).isFile();
  } catch {
    return false;
  }
}

export async function serve(root) {
  const requested = [];
  const server = http.createServer((req, res) => {
    const url = new URL(req.url ?? '/', 'http://127.0.0.1');
    const path = decodeURIComponent(url.pathname);
    requested.push(path);
    const candidates = [path, `${path}.html`, `${path.replace(/\/$/, '')}/index.html`, '/index.html'];
    for (const candidate of candidates) {
      const file = normalize(join(root, candidate));
      if (!file.startsWith(root) || !isFile(file)) continue;
      const type = TYPES[extname(file)] ?? 'application/octet-stream';
      res.setHeader('Content-Type', type);
      if (type === 'text/html') res.setHeader('Content-Security-Policy', PRODUCTION_CSP);
      res.end(readFileSync(file));
      return;
    }
    res.statusCode = 404;
    res.end();
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address();
  return {
    origin: `http://127.0.0.1:${port}`,
    requested,
    close: () => new Promise((resolve) => server.close(resolve)),
  };
}
