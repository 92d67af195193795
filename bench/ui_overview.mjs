// Figures for the record web application: embedded file sizes and the time
// from navigation to a rendered overview over 500 sessions.
//
//   node ui_overview.mjs <wendro> <seed tool> <playwright folder>
import { rmSync } from "node:fs";
import { findChromium, launchChromium, makeSandbox, startUi } from "../tests/ui_browser/harness.mjs";

const [wendro, seed, playwrightDir] = process.argv.slice(2);
const SESSIONS = 500;
const RUNS = 7;

const sandbox = await makeSandbox(seed, SESSIONS);
const ui = await startUi(wendro, sandbox.env);
try {
  // Sizes: the page, then every file it and its style sheet name.
  const index = await (await fetch(ui.base)).text();
  const names = (text) => [...text.matchAll(/"(\/assets\/[^"]+)"/g)].map((m) => m[1]);
  const files = [["/index.html", index.length]];
  let total = index.length;
  for (const name of names(index)) {
    const body = Buffer.from(await (await fetch(ui.base + name.slice(1))).arrayBuffer());
    files.push([name, body.length]);
    total += body.length;
    if (name.endsWith(".css"))
      for (const font of names(body.toString())) {
        const bytes = (await (await fetch(ui.base + font.slice(1))).arrayBuffer()).byteLength;
        files.push([font, bytes]);
        total += bytes;
      }
  }
  console.log("embedded files (bytes):");
  for (const [name, size] of files) console.log(`  ${String(size).padStart(8)}  ${name}`);
  console.log(`  ${String(total).padStart(8)}  total`);

  const browser = await launchChromium(playwrightDir, findChromium());
  const times = [];
  for (let i = 0; i < RUNS; i++) {
    const context = await browser.newContext();
    const page = await context.newPage();
    const start = performance.now();
    await page.goto(ui.url);
    await page.waitForFunction(
      (n) => document.querySelector("table.sessions") && document.body.innerText.includes(`in ${n} sessions`),
      SESSIONS,
      { polling: "raf", timeout: 30000 },
    );
    times.push(performance.now() - start);
    await context.close();
  }
  await browser.close();
  times.sort((a, b) => a - b);
  const ms = (v) => `${v.toFixed(1)} ms`;
  console.log(
    `navigation to rendered overview, ${SESSIONS} sessions, ${RUNS} runs (first with a cold server cache): ` +
      `median ${ms(times[Math.floor(RUNS / 2)])}, min ${ms(times[0])}, max ${ms(times[RUNS - 1])}`,
  );
} finally {
  await ui.stop();
  rmSync(sandbox.root, { recursive: true, force: true });
}
