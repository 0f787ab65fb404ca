// Live paint against innerHTML, in one chromium page: a background paint of an unchanged 500-row
// region (with a surface, as the Sharing page paints) against setting the same HTML through innerHTML,
// each followed by the layout the page would need. Prints the medians of several rounds and their
// ratio (goal: at most 3). Run with scripts/bench/live-paint [ROUNDS].
import { launchBrowser, openSession } from './fake_shell.mjs';

const rounds = Number(process.argv[2]) || 15;
const browser = await launchBrowser();
try {
  const session = await openSession(browser, { clock: false });
  const { page } = await session.open({
    path: '/bench.html',
    api: false,
    files: {
      '/bench.html': `<!doctype html><link rel="stylesheet" href="rovoze.css"><body class="vx-next">
<div id="scroller" style="height: 600px; overflow: auto"><div id="region"></div></div>
<script type="module">import * as live from './sharing-live.mjs'; window.live = live;</script>`,
    },
  });
  const result = await page.evaluate(async (roundCount) => {
    const { paint, createLiveSurface } = window.live;
    const region = document.getElementById('region');
    const surface = createLiveSurface(document.body);
    const rows = Array.from({ length: 500 }, (_, i) => `<div class="resource-row" data-key="row-${i}">` +
      `<button class="resource-main" type="button" aria-expanded="false"><span class="resource-logo">R${i % 10}</span>` +
      `<span class="resource-copy"><span class="resource-title">Resource ${i}</span>` +
      `<span class="resource-seat">${i % 4}/4 seats · ${(i * 7) % 100}%</span></span>` +
      `<span class="vx-tag vx-tag--ok"><span class="vx-dot"></span>online</span></button>` +
      `<div class="resource-detail"><div class="resource-detail__grid"><span>Provider</span><span>p${i % 3}</span>` +
      `<span>Model</span><span>m-${i}</span></div></div></div>`).join('');
    region.innerHTML = rows;
    document.getElementById('scroller').scrollTop = 900;
    const inner = 10;
    const time = (work) => {
      const start = performance.now();
      for (let i = 0; i < inner; i++) {
        work();
        void document.body.offsetHeight;
      }
      return (performance.now() - start) / inner;
    };
    const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
    const painted = [];
    const replaced = [];
    for (let r = 0; r < roundCount; r++) {
      painted.push(time(() => paint(region, rows, { surface })));
      replaced.push(time(() => { region.innerHTML = rows; }));
    }
    return { paint: median(painted), innerHTML: median(replaced), nodes: region.querySelectorAll('*').length };
  }, rounds);
  const ratio = result.paint / result.innerHTML;
  console.log(`unchanged 500-row region (${result.nodes} elements), medians of ${rounds} rounds:`);
  console.log(`  background paint  ${result.paint.toFixed(2)} ms`);
  console.log(`  innerHTML         ${result.innerHTML.toFixed(2)} ms`);
  console.log(`  ratio             ${ratio.toFixed(2)} (goal: at most 3)`);
} finally {
  await browser.close();
}
