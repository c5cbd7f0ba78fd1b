// Writes src/settings/licenses.gen.ts from the licence list the core's build
// writes beside commands.json (licenses.json, program/tools/
// third_party_licenses.py), from which THIRD-PARTY-LICENSES.txt is made too:
// the About section counts the same packages the file lists.
//   node contract/licenses.mjs [--check]
// The list is $TAMSU_LICENSES_JSON, else the release tree's. Without it the
// committed file stays as it is.
import { existsSync, readFileSync, writeFileSync } from 'node:fs';
import { dirname, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const listPath = process.env.TAMSU_LICENSES_JSON ?? resolve(here, '../../../build/release/app/licenses.json');
const outPath = resolve(here, '../src/settings/licenses.gen.ts');

const check = process.argv.includes('--check');
if (!existsSync(listPath)) {
  console.error(`licenses: ${listPath} is not built; ${check ? 'nothing to check' : 'keeping the committed list'}`);
  process.exit(check ? 1 : 0);
}
const list = JSON.parse(readFileSync(listPath, 'utf8'));
const text = [
  '// Generated from the build\'s licence list by contract/licenses.mjs at build time.',
  '// Do not edit: the list comes from what the program links and package-lock.json.',
  '',
  'export interface CorePackage {',
  '  name: string;',
  '  version: string;',
  '  repository: string;',
  '}',
  '',
  'export interface CoreLicenceGroup {',
  '  spdx: string;',
  '  name: string;',
  '  packages: CorePackage[];',
  '}',
  '',
  'export interface InterfacePackage {',
  '  name: string;',
  '  version: string;',
  '  license: string;',
  '  homepage: string;',
  '  description: string;',
  '}',
  '',
  `export const CORE_LICENSES: CoreLicenceGroup[] = ${JSON.stringify(list.core, null, 2)};`,
  '',
  `export const INTERFACE_PACKAGES: InterfacePackage[] = ${JSON.stringify(list.interface, null, 2)};`,
  '',
].join('\n');
const current = existsSync(outPath) ? readFileSync(outPath, 'utf8') : '';
if (current === text) process.exit(0);
if (check) {
  console.error(`licenses: ${outPath} is out of date; run node contract/licenses.mjs`);
  process.exit(1);
}
writeFileSync(outPath, text);
console.log(`licenses: wrote ${outPath}`);
