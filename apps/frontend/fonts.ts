// The interface's four font families as fixed files under /fonts/ with one
// sheet, /fonts/fonts.css, that the page links before its own style sheet.
// The files come from the @fontsource-variable packages (variable "wght"
// fonts, so one file serves every weight of a family); only the latin and
// latin-ext subsets ship. Names carry no content hash, so the embedded asset
// table stays the same from build to build while the packages do.
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import type { Plugin } from 'vite';

const require = createRequire(import.meta.url);

interface Family {
  name: string;
  // File-name stem in /fonts/ and in the package's files/ folder.
  stem: string;
  pkg: string;
  // One face per entry: a single weight or a range "600 700".
  weights: string[];
}

export const FAMILIES: Family[] = [
  { name: 'Archivo', stem: 'archivo', pkg: '@fontsource-variable/archivo', weights: ['600 700'] },
  {
    name: 'Cormorant Garamond',
    stem: 'cormorant-garamond',
    pkg: '@fontsource-variable/cormorant-garamond',
    weights: ['700'],
  },
  { name: 'Inter', stem: 'inter', pkg: '@fontsource-variable/inter', weights: ['400', '500', '600', '700'] },
  {
    name: 'JetBrains Mono',
    stem: 'jetbrains-mono',
    pkg: '@fontsource-variable/jetbrains-mono',
    weights: ['400', '500', '600'],
  },
];

export const SUBSETS: { name: 'latin' | 'latin-ext'; range: string }[] = [
  {
    name: 'latin',
    range:
      'U+0000-00FF, U+0131, U+0152-0153, U+02BB-02BC, U+02C6, U+02DA, U+02DC, U+0304, U+0308, U+0329, ' +
      'U+2000-206F, U+20AC, U+2122, U+2191, U+2193, U+2212, U+2215, U+FEFF, U+FFFD',
  },
  {
    name: 'latin-ext',
    range:
      'U+0100-02BA, U+02BD-02C5, U+02C7-02CC, U+02CE-02D7, U+02DD-02FF, U+0304, U+0308, U+0329, ' +
      'U+1D00-1DBF, U+1E00-1E9F, U+1EF2-1EFF, U+2020, U+20A0-20AB, U+20AD-20C0, U+2113, U+2C60-2C7F, U+A720-A7FF',
  },
];

export function fontFileName(family: Family, subset: string): string {
  return `${family.stem}-normal-${subset}.woff2`;
}

function packageFile(family: Family, subset: string): string {
  const pkgJson = require.resolve(`${family.pkg}/package.json`);
  return pkgJson.replace(/package\.json$/, `files/${family.stem}-${subset}-wght-normal.woff2`);
}

export function fontSheet(): string {
  const faces: string[] = [];
  for (const family of FAMILIES) {
    for (const subset of SUBSETS) {
      for (const weight of family.weights) {
        faces.push(
          `/* ${family.stem} ${weight} ${subset.name} */\n` +
            '@font-face {\n' +
            `  font-family: '${family.name}';\n` +
            '  font-style: normal;\n' +
            '  font-display: swap;\n' +
            `  font-weight: ${weight};\n` +
            `  src: url(./${fontFileName(family, subset.name)}) format('woff2');\n` +
            `  unicode-range: ${subset.range};\n` +
            '}\n',
        );
      }
    }
  }
  return faces.join('\n');
}

const SHEET_LINK = '<link rel="stylesheet" href="/fonts/fonts.css">';

export function tamsuFonts(): Plugin {
  return {
    name: 'tamsu-fonts',
    // Dev server: answer /fonts/ from the packages.
    configureServer(server) {
      server.middlewares.use((req, res, next) => {
        const url = req.url ?? '';
        if (url === '/fonts/fonts.css') {
          res.setHeader('Content-Type', 'text/css');
          res.end(fontSheet());
          return;
        }
        for (const family of FAMILIES) {
          for (const subset of SUBSETS) {
            if (url === `/fonts/${fontFileName(family, subset.name)}`) {
              res.setHeader('Content-Type', 'font/woff2');
              res.end(readFileSync(packageFile(family, subset.name)));
              return;
            }
          }
        }
        next();
      });
    },
    // The sheet goes after the icon link and before the script, as the page
    // lists it.
    transformIndexHtml: {
      order: 'post',
      handler(html) {
        const at = html.indexOf('<script type="module"');
        if (at < 0) return html;
        return html.slice(0, at) + SHEET_LINK + '\n    ' + html.slice(at);
      },
    },
    generateBundle() {
      this.emitFile({ type: 'asset', fileName: 'fonts/fonts.css', source: fontSheet() });
      for (const family of FAMILIES) {
        for (const subset of SUBSETS) {
          this.emitFile({
            type: 'asset',
            fileName: `fonts/${fontFileName(family, subset.name)}`,
            source: readFileSync(packageFile(family, subset.name)),
          });
        }
      }
    },
  };
}
