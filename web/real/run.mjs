// Runs the real-window walks (walks/*.test.mjs) with node's test runner and prints the time
// they took. Needs an X display and a D-Bus session: scripts/test-real.sh provides both.
//   node real/run.mjs [FILTER]   FILTER: a test-name pattern (node --test-name-pattern)
import { spawn } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync, readdirSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { appBinary, callBinary } from './harness.mjs';

const here = fileURLToPath(new URL('.', import.meta.url));
for (const bin of [appBinary, callBinary]) {
  if (!existsSync(bin)) {
    console.error(`real-window suite: ${bin} is missing; build first (scripts/build.sh)`);
    process.exit(1);
  }
}
if (!process.env.DISPLAY || !process.env.DBUS_SESSION_BUS_ADDRESS) {
  console.error('real-window suite: needs DISPLAY and a D-Bus session (run scripts/test-real.sh)');
  process.exit(1);
}
const files = readdirSync(join(here, 'walks')).filter((f) => f.endsWith('.test.mjs')).sort().map((f) => join(here, 'walks', f));
const cache = mkdtempSync(join(tmpdir(), 'vernair-real-suite-'));
// The full reports as they come, and a short list of the failed walks
// (reporters/failures.mjs) that is printed last, so the tail of a long log names them.
const failuresFile = join(cache, 'failures.txt');
const args = [
  '--test',
  `--test-concurrency=${process.env.VERNAIR_REAL_JOBS ?? 1}`,
  '--test-reporter=spec',
  '--test-reporter-destination=stdout',
  `--test-reporter=${join(here, '..', 'reporters', 'failures.mjs')}`,
  `--test-reporter-destination=${failuresFile}`,
];
if (process.argv[2]) args.push(`--test-name-pattern=${process.argv[2]}`);
const started = Date.now();
const child = spawn(process.execPath, [...args, ...files], { stdio: 'inherit', env: { ...process.env, VERNAIR_REAL_CACHE: cache } });
child.on('exit', (code, signal) => {
  const failures = existsSync(failuresFile) ? readFileSync(failuresFile, 'utf8') : '';
  rmSync(cache, { recursive: true, force: true });
  if (failures) console.log(failures.trimEnd());
  else if (code !== 0) console.log(`real-window suite: the test runner ended with ${signal ?? code} before reporting its failures`);
  console.log(`real-window suite: ${((Date.now() - started) / 1000).toFixed(1)} s`);
  process.exit(code ?? (signal ? 1 : 0));
});
