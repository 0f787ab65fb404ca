// Runs the page tests with node's test runner. Without playwright-core (scripts/setup installs it) or
// Debian's chromium they cannot run: that is said, and CTest counts the test as skipped (77).
import { existsSync, readdirSync } from 'node:fs';
import { spawnSync } from 'node:child_process';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const chromium = process.env.LW_CHROMIUM || '/usr/bin/chromium';
if (!existsSync(join(here, 'node_modules', 'playwright-core'))) {
  console.log('page tests skipped: playwright-core is not installed here; run scripts/setup');
  process.exit(77);
}
if (!existsSync(chromium)) {
  console.log(`page tests skipped: no browser at ${chromium}; run scripts/setup`);
  process.exit(77);
}
// Every test file here; two at a time, each with its own browser, so that a busy machine is not
// asked for more.
const files = readdirSync(here).filter((name) => name.endsWith('.test.mjs')).sort().map((name) => join(here, name));
const run = spawnSync(process.execPath, ['--test', '--test-concurrency=2', ...files], { stdio: 'inherit', cwd: here });
process.exit(run.status ?? 1);
