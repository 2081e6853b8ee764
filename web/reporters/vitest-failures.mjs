// Prints the failed tests of a Vitest JSON report (`--reporter=json --outputFile.json=FILE`)
// in the short form of failures.mjs: one line per test and the first lines of its error.
//   node reporters/vitest-failures.mjs FILE
import { existsSync, readFileSync } from 'node:fs';
import { relative } from 'node:path';
import { fileURLToPath } from 'node:url';

const repo = fileURLToPath(new URL('../..', import.meta.url));
const file = process.argv[2];
if (!file || !existsSync(file)) {
  console.log('  (Vitest wrote no report: it ended before its tests ran)');
  process.exit(0);
}
const report = JSON.parse(readFileSync(file, 'utf8'));
// The message without its stack: the lines before the first "    at …".
const head = (text) => {
  const lines = String(text).split('\n');
  const end = lines.findIndex((l) => /^\s+at /.test(l));
  return lines.slice(0, end < 0 ? 4 : Math.min(end, 4)).filter((l) => l.trim() !== '');
};
for (const suite of report.testResults ?? []) {
  const where = relative(repo, suite.name);
  const failed = (suite.assertionResults ?? []).filter((a) => a.status === 'failed');
  // A file that failed as a whole: it did not load, or a hook outside any test threw.
  if (suite.status === 'failed' && (suite.message || !failed.length)) {
    console.log(`✖ ${where}`);
    for (const l of head(suite.message || 'failed')) console.log(`    ${l}`);
  }
  for (const a of failed) {
    console.log(`✖ ${where} › ${[...(a.ancestorTitles ?? []), a.title].join(' › ')}`);
    for (const l of head(a.failureMessages?.[0] ?? 'failed')) console.log(`    ${l}`);
  }
}
