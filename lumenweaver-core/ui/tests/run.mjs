// Runs the page tests with node's test runner. Without playwright-core (scripts/setup installs it) or
// Debian's chromium they cannot run: that is said, and CTest counts the test as skipped (77).
import { existsSync } from 'node:fs';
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
const run = spawnSync(process.execPath, ['--test', join(here, 'bridge_scripts.test.mjs')], { stdio: 'inherit', cwd: here });
process.exit(run.status ?? 1);
