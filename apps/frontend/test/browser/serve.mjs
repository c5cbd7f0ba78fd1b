// Serves a built interface from 127.0.0.1 as the shell serves its embedded
// files: exact paths, then path + ".html", path + "/index.html", and last
// "/index.html"; a page under the policy the program's shell sends with
// its page, which the build writes beside commands.json.
import { existsSync, readFileSync, statSync } from 'node:fs';
import http from 'node:http';
import { dirname, extname, join, normalize, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
export const POLICY_PATH = process.env.TAMSU_PAGE_POLICY ?? resolve(here, '../../../../build/release/app/page-policy.txt');

// The program's policy for its page, exactly as the shell sends it.
export function pagePolicy(path = POLICY_PATH) {
  if (!existsSync(path)) throw new Error(`the page's policy ${path} is missing: build the core first (scripts/build.sh release)`);
  return readFileSync(path, 'utf8').trim();
}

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

export async function serve(root, policy) {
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
      if (type === 'text/html') res.setHeader('Content-Security-Policy', policy);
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
