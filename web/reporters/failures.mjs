// A reporter for node's test runner that writes, once the run is over, a short list of every
// failed test: its file, its name, and what failed — for a real-window walk the step's name,
// the error and the screenshot's path. real/run.mjs and scripts/test.sh print it as the last
// lines of a run, where a CI log's tail shows it (the full reports with their stacks have
// scrolled away by then).
import { relative } from 'node:path';
import { fileURLToPath } from 'node:url';

const repo = fileURLToPath(new URL('../..', import.meta.url));
const HEAD_LINES = 6;
const LINE_MAX = 300;

// The error that tells what went wrong: the runner wraps a test's own error (`cause`) and
// says only "failed running after hook" or the like around it.
function describe(error) {
  if (!error) return ['(no error reported)'];
  const kind = error.failureType;
  const own = error.cause && typeof error.cause === 'object' ? error.cause : null;
  const text = String(own?.message ?? error.cause ?? error.message ?? error);
  const lines = text.split('\n').filter((l) => l.trim() !== '');
  const head = lines.slice(0, HEAD_LINES).map((l) => (l.length > LINE_MAX ? `${l.slice(0, LINE_MAX)}…` : l));
  if (lines.length > HEAD_LINES) head.push(`… (the full report is above)`);
  if (kind === 'hookFailed') head.unshift('in a hook (after/before):');
  return head.length ? head : [String(kind ?? 'failed')];
}

// Failures of a test only because a subtest failed say nothing new; the subtest is listed.
const ownFailure = (error) => error?.failureType !== 'subtestsFailed';

export default async function* failures(source) {
  const failed = [];
  const open = [];
  for await (const event of source) {
    if (event.type !== 'test:fail') continue;
    const { name, file, details, todo } = event.data;
    if (!ownFailure(details?.error)) continue;
    const where = file ? relative(repo, file) : '';
    // A walk file that failed as a whole (it crashed or would not load) is named by its path.
    const label = !where || name === file ? where || name : `${where} › ${name}`;
    // A `todo` test is known to be open and fails no run: named, not described.
    if (todo) open.push(`${label}${typeof todo === 'string' ? ` (${todo})` : ''}`);
    else failed.push({ label, lines: describe(details?.error) });
  }
  let out = '';
  if (open.length) out += `\nknown open (todo), still failing:\n${open.map((l) => `  ${l}\n`).join('')}`;
  if (failed.length) {
    out += `\nfailed tests (${failed.length}):\n`;
    for (const f of failed) {
      out += `✖ ${f.label}\n`;
      for (const l of f.lines) out += `    ${l}\n`;
    }
  }
  if (out) yield out;
}
