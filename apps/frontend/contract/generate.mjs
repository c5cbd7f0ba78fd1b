// Writes src/bridge/contract.gen.ts from the core's commands.json.
//   node contract/generate.mjs [--check]
// The table is $TAMSU_COMMANDS_JSON, else the release tree's
// build/release/app/commands.json. Without the table the committed file
// stays as it is (a fresh checkout type-checks before the core is built);
// --check fails when the file differs from what the table gives.
import { existsSync, readFileSync, writeFileSync } from 'node:fs';
import { dirname, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { renderContract, tableProblems } from './contract.mjs';

const here = dirname(fileURLToPath(import.meta.url));
export const tablePath = process.env.TAMSU_COMMANDS_JSON ?? resolve(here, '../../../build/release/app/commands.json');
export const outPath = resolve(here, '../src/bridge/contract.gen.ts');

const check = process.argv.includes('--check');
if (!existsSync(tablePath)) {
  console.error(`contract: ${tablePath} is not built; ${check ? 'nothing to check' : 'keeping the committed types'}`);
  process.exit(check ? 1 : 0);
}
const table = JSON.parse(readFileSync(tablePath, 'utf8'));
const problems = tableProblems(table);
if (problems.length) {
  for (const p of problems) console.error(`contract: ${p}`);
  process.exit(1);
}
const text = renderContract(table);
const current = existsSync(outPath) ? readFileSync(outPath, 'utf8') : '';
if (current === text) process.exit(0);
if (check) {
  console.error(`contract: ${outPath} is out of date; run node contract/generate.mjs`);
  process.exit(1);
}
writeFileSync(outPath, text);
console.log(`contract: wrote ${outPath}`);
