// The record web application in headless Chromium against the real
// `wendro ui` over a seeded data folder. One browser for the whole run; each
// case is a function, every case runs, and the run fails on any failed case,
// console error or failed request that the case did not expect.
//
//   node browser_test.mjs <wendro> <ui_browser_seed> <playwright folder> <artifact folder>
//
// Exit status 77 when there is no Chromium on the machine.
import assert from "node:assert/strict";
import { AsyncLocalStorage } from "node:async_hooks";
import { mkdirSync, readFileSync, rmSync, statSync, symlinkSync, writeFileSync } from "node:fs";
import path from "node:path";
import { FAKE_HEADER, MemberCheck } from "./api_members.mjs";
import {
  SANITIZER_REPORT,
  bindWaits,
  closedPort,
  findChromium,
  inCase,
  launchChromium,
  makeSandbox,
  startInstance,
  startModelFake,
  startUi,
  stdioExchange,
} from "./harness.mjs";

const [wendro, seedBinary, playwrightDir, artifacts] = process.argv.slice(2).map((a) => path.resolve(a));
const chromiumPath = findChromium();
if (!chromiumPath) {
  console.log("SKIP: no Chromium (scripts/install-deps.sh installs the chromium package)");
  process.exit(77);
}
rmSync(artifacts, { recursive: true, force: true });
mkdirSync(artifacts, { recursive: true });

const SIGNIN_TEXT = "Paste your key to see what Wendro did. On a team server, use a person's key or the admin key.";
const REFUSED = "Your key was not accepted. Paste it again.";
const UNREACHABLE = "Could not reach Wendro. Check that it is still running.";
const NOT_FOUND = "This page does not exist. Go to the overview.";
const DISCARD = "Discard unsaved changes to the configuration?";
const RAW_BACK = "The raw text has edits. Save them, or discard them, before going back to the form.";
const PASTED_REFUSED = "The pasted key was not accepted; you are still signed in with the earlier one.";
const PASTED_LATE = "The pasted key was not taken: the page changed while it was tried. You are still signed in with the earlier one.";
const SAVE_RUNNING = "Saving the configuration… This says how it ends.";

// ---- the data behind the pages, made the way a user's install makes it ----

const runStarted = Date.now();
const since = () => `${((Date.now() - runStarted) / 1000).toFixed(1)} s`;

// The writing model proposes a memory for each passage it is shown.
const PASSAGES = [
  ["Run the linters before each commit.", "Run the linters"],
  ["Keep release notes in NEWS.md.", "Release notes"],
  ["Use tabs in the Makefile.", "Tabs in Makefile"],
];
// The first passage as it reads after an edit, for a second review.
const REWORDED = ["Run the linters twice before each commit.", "Run the linters twice"];
const models = await startModelFake((request) => {
  for (const [line, title] of [...PASSAGES, REWORDED])
    if (request.includes(line)) return { title, content: `Remember: ${line}`, quote: line };
  return null;
});
const updatePort = await closedPort();
const sandbox = await makeSandbox(seedBinary, 12, {
  LOCAL_API_URL: `${models.url}/v1/messages`,
  LOCAL_API_MODE: "anthropic",
  OLLAMA_API_KEY: "test-key",
  OLLAMA_EVALUATION_API_URL: `${models.url}/v1/systemone`,
  WENDRO_UPDATE_TEST_URL: `http://127.0.0.1:${updatePort}`,
});
const home = sandbox.home;

// Another agent's memory files: Claude Code's (shared with OpenCode), one of
// Codex's, and pi's behind a link, which the catalog only notes.
const CLAUDE_FILE = path.join(home, ".claude", "CLAUDE.md");
const CODEX_FILE = path.join(home, ".codex", "AGENTS.md");
const PI_LINK = path.join(home, ".pi", "agent", "AGENTS.md");
for (const dir of [".claude", ".codex", ".pi/agent"]) mkdirSync(path.join(home, dir), { recursive: true });
writeFileSync(CLAUDE_FILE, `${PASSAGES[0][0]}\n\n${PASSAGES[1][0]}\n`);
writeFileSync(CODEX_FILE, `${PASSAGES[2][0]}\n`);
writeFileSync(path.join(sandbox.root, "elsewhere.md"), "Linked memory.\n");
symlinkSync(path.join(sandbox.root, "elsewhere.md"), PI_LINK);

console.log(`seeded at ${since()}`);
// A session made by hook events, as an agent's hooks send them.
const SHOP = path.join(home, "shop");
mkdirSync(SHOP, { recursive: true });
{
  const where = { session_id: "hook-1", role: "developer", workdir: SHOP, project: "shop" };
  const rpc = (id, method, params) => ({ jsonrpc: "2.0", id, method, params: { ...where, ...params } });
  const answers = await stdioExchange(
    wendro,
    ["serve", "--stdio"],
    [
      { jsonrpc: "2.0", id: 1, method: "initialize", params: { protocol: 1, host: { name: "probe", version: "1" }, events: {} } },
      rpc(2, "session.start", { source: "startup", system_prompt: "", interactive: true, can_read_saved_output: false }),
      rpc(3, "prompt.submit", { prompt: "Add a cart page." }),
    ],
    { env: sandbox.env, cwd: SHOP },
  );
  for (const id of [1, 2, 3]) assert.ok(answers.get(id) && answers.get(id).result, JSON.stringify(answers.get(id)));
}
// A board the agent posted to through the MCP server, in the project's folder:
// one entry holds what agents write, an address of 7,992 characters without
// a space, under a title of 120.
const LONG_ENTRY = "https://example.com/" + "0123456789abcdef".repeat(500).slice(0, 7972);
const LONG_TITLE = "Fetch" + "x".repeat(115);
{
  const call = (id, title, kind, content) => ({
    jsonrpc: "2.0",
    id,
    method: "tools/call",
    params: { name: "board", arguments: { action: "post", board: "plan", kind, title, ...(content ? { content } : {}) } },
  });
  const answers = await stdioExchange(
    wendro,
    ["mcp"],
    [
      { jsonrpc: "2.0", id: 0, method: "initialize", params: { protocolVersion: "2025-06-18", capabilities: {}, clientInfo: { name: "agent", version: "1" } } },
      { jsonrpc: "2.0", method: "notifications/initialized" },
      call(1, "Write the cart page", "task"),
      call(2, LONG_TITLE, "note", LONG_ENTRY),
    ],
    { env: sandbox.env, cwd: SHOP },
  );
  for (const id of [1, 2]) assert.equal(answers.get(id).result.isError, false, JSON.stringify(answers.get(id)));
}

console.log(`local data at ${since()}`);
// The team server, its people and what their installs reported.
const team = await startInstance(wendro);
async function teamCall(key, method, route, body) {
  const r = await fetch(team.url + route, {
    method,
    headers: { Authorization: `Bearer ${key}`, ...(body ? { "Content-Type": "application/json" } : {}) },
    body: body ? JSON.stringify(body) : undefined,
  });
  if (!r.ok) throw new Error(`${method} ${route}: ${r.status} ${await r.text()}`);
  return r.status === 204 ? null : r.json();
}
const ann = await teamCall(team.adminKey, "POST", "/v1/people", { name: "Ann" });
const annOld = await teamCall(team.adminKey, "POST", `/v1/people/${ann.person.id}/keys`);
await teamCall(team.adminKey, "DELETE", `/v1/keys/${annOld.key_id}`);
const bo = await teamCall(team.adminKey, "POST", "/v1/people", { name: "Bo" });
// A name of 300 characters without a space: every page of the team server
// lists it in the person chooser.
const LONG_NAME = "Xavier" + "x".repeat(294);
await teamCall(team.adminKey, "POST", "/v1/people", { name: LONG_NAME });
const TEAM_PROJECT = "github.com/acme/shop";
const teamLesson = (title, content, scope, memory_type) => ({
  project: TEAM_PROJECT,
  scope,
  lesson: { title, content, memory_type, role: "developer" },
});
const shared = await teamCall(ann.key, "POST", "/v1/lessons", teamLesson("Build with make", "The shop builds with make.", "team_project", "orientation"));
const own = await teamCall(ann.key, "POST", "/v1/lessons", teamLesson("Ann's own note", "Ann reruns the flaky test once.", "local", "experience"));
const boLesson = await teamCall(bo.key, "POST", "/v1/lessons", teamLesson("Cache the build", "Bo keeps the build cache warm.", "team_project", "experience"));
for (const [key, session, lessons, missed, passed] of [
  [ann.key, "t-ann-1", [shared.id], [boLesson.id], true],
  [bo.key, "t-bo-1", [shared.id, boLesson.id], [], false],
]) {
  await teamCall(key, "POST", "/v1/injections", { session, project: TEAM_PROJECT, lessons, rules: [], denied: ["r-guard"], missed });
  await teamCall(key, "POST", "/v1/verdicts", { session, passed, api_calls: 3, used: [], shadowed: [] });
}

console.log(`team data at ${since()}`);
// The folder the UI runs in: its project's memory file holds a passage the
// writing model proposes nothing for.
const WORK = path.join(sandbox.root, "work");
mkdirSync(WORK, { recursive: true });
writeFileSync(path.join(WORK, "CLAUDE.md"), "Ship only on Fridays.\n");

let ui = await startUi(wendro, sandbox.env, WORK);
const browser = await launchChromium(playwrightDir, chromiumPath);
console.log(`servers and browser at ${since()}`);
const members = new MemberCheck({ [new URL(ui.base).origin]: "local", [team.url]: "team" });

// The local server's own answers, read beside the page to know what it must show.
async function localApi(route) {
  const r = await fetch(ui.base.replace(/\/$/, "") + route, { headers: { Authorization: `Bearer ${ui.key}` } });
  assert.ok(r.ok, `${route}: ${r.status}`);
  return r.json();
}
const overviews = { 7: await localApi("/v1/overview?days=7"), 30: await localApi("/v1/overview?days=30") };
// A count with its noun, as the pages write it.
const counted = (n, one, many = `${one}s`) => `${n} ${n === 1 ? one : many}`;
function leadSentence(days) {
  const w = overviews[days].wins;
  const checks = w.checks.pass + w.checks.gaps + w.checks.unsettled + w.checks.indeterminate;
  return new RegExp(`${counted(checks, "completion check")} in ${counted(w.sessions, "session")}`);
}

// ---- what every page does, watched ----

// Cases run beside each other: what one lets fail is its own pages' alone.
const caseScope = new AsyncLocalStorage();
// Lines of cases run beside each other, the cases of each one after another
// (`inLine`). What a page does wrong is charged to the case that runs in the
// line that opened the page, or, between two, to the line's next case.
const lineOf = new AsyncLocalStorage();
const lines = [];
function newLine(name) {
  const line = { name, running: null, waiting: [] };
  lines.push(line);
  return line;
}
const mainLine = newLine("the main line");
const inLine = (name, fn) => lineOf.run(newLine(name), fn);
const lineOfPage = new WeakMap();
function problem(page, text) {
  const line = lineOfPage.get(page) || mainLine;
  (line.running ? line.running.problems : line.waiting).push(text);
}
// "<METHOD> <path and query>" of every /v1 call, of the local server's main
// tab, its second tab and the team server apart: cases run beside each other.
const requests = [];
const teamRequests = [];
const sideRequests = []; // of the local cases that run in a second tab
const boardRequests = []; // of the boards page's reloads, in a tab of its own
const pageRequests = []; // of the tab that visits each page
const otherRequests = []; // of servers a case starts for itself, and of the phone pages

// The statuses each page's case expects it to see.
const pageAllowed = new Map();
const NONE = new Set();
const allowedOn = (page) => pageAllowed.get(page) || NONE;
// Lets `page` see `statuses` until the case that says so ends.
function allow(page, ...statuses) {
  pageAllowed.set(page, new Set(statuses));
  const scope = caseScope.getStore();
  if (scope) scope.allowed.push(page);
}
// Pages whose calls a case lets fail or give up on (a server it stopped).
const pagesLosingCalls = new Set();
const losesCalls = (page) => pagesLosingCalls.has(page);

function watch(page, label) {
  page.on("console", (msg) => {
    if (msg.type() !== "error") return;
    const text = msg.text();
    const m = text.match(/status of (\d+)/);
    if (m && allowedOn(page).has(Number(m[1]))) return;
    if (losesCalls(page) && /ERR_CONNECTION_REFUSED|Failed to fetch/.test(text)) return;
    problem(page, `${label}: console error: ${text}`);
  });
  page.on("pageerror", (e) => problem(page, `${label}: page error: ${e.message}`));
  page.on("request", (req) => {
    const u = new URL(req.url());
    if (!u.pathname.startsWith("/v1/")) return;
    const own = u.origin === new URL(ui.base).origin;
    const log =
      u.origin === team.url ? teamRequests : !own || /^(phone|other)/.test(label) ? otherRequests : label === "side" ? sideRequests : label === "boards" ? boardRequests : label === "pages" ? pageRequests : requests;
    log.push(`${req.method()} ${u.pathname}${u.search}`);
  });
  page.on("requestfailed", (req) => {
    if (losesCalls(page)) return;
    const failure = req.failure();
    if (failure && /ERR_ABORTED/.test(failure.errorText) && /\.woff2$/.test(req.url())) return;
    problem(page, `${label}: request failed: ${req.method()} ${req.url()} ${failure && failure.errorText}`);
  });
  page.on("response", (res) => {
    if (res.status() >= 400 && !allowedOn(page).has(res.status()))
      problem(page, `${label}: ${res.status()} for ${res.request().method()} ${res.url()}`);
  });
}

// How much longer than on the optimised build the servers may take to
// answer: a sanitizer build's test preset sets the factor. What the page
// times itself (its aim, its calls' time-outs) does not change with it.
const TIME_SCALE = Number(process.env.WENDRO_TEST_TIME_SCALE) || 1;
const scaled = (ms) => ms * TIME_SCALE;

// A pointer click at a point where the page has just moved another control
// away does nothing: the page's moment to aim (its AIM_MS).
const AIM_MS = 400;
const NOTES_MOVED = "The notes moved; nothing was done. Look for the note you aimed at.";
// The browser has one clipboard for all its pages, and lines of cases run
// beside each other: a case whose click may copy holds the clipboard from
// the text it writes there first until it has read what the click left.
let clipboardFree = Promise.resolve();
async function withClipboard(fn) {
  const before = clipboardFree;
  let free;
  clipboardFree = new Promise((r) => (free = r));
  await before;
  try {
    return await fn();
  } finally {
    free();
  }
}
// How long the page waits for a call's answer before it gives the call up.
const CALL_MS = 15000;
// Every page notes when it last changed (not counting its dock, which moves
// nothing), so a case can wait until its buttons stand still: `steady`.
function noteChanges() {
  window.__changedAt = performance.now();
  // When each pointer click came, by its own event's time.
  window.__clicks = [];
  addEventListener("click", (e) => e.isTrusted && e.detail > 0 && window.__clicks.push(e.timeStamp), true);
  // Where the page last saw the mouse: an input event reaches it after a
  // script sent later may have run.
  addEventListener("pointermove", (e) => (window.__mouseAt = [e.clientX, e.clientY, e.timeStamp]), true);
  const note = () => (window.__changedAt = performance.now());
  const watch = () => {
    const dock = () => document.getElementById("dock");
    new MutationObserver((records) => records.some((r) => !(dock() && dock().contains(r.target))) && note()).observe(document, {
      childList: true,
      subtree: true,
      characterData: true,
      attributes: true,
      attributeFilter: ["class", "style", "hidden", "disabled"],
    });
    new ResizeObserver(note).observe(document.documentElement);
  };
  if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", watch);
  else watch();
}

// Every context records what its pages read of the answers.
async function newContext(options) {
  const context = await browser.newContext(options);
  context.setDefaultTimeout(scaled(30000));
  await members.install(context);
  await context.addInitScript(noteChanges);
  return context;
}
async function newPage(context, label) {
  const page = await (context || (await newContext())).newPage();
  lineOfPage.set(page, lineOf.getStore() || mainLine);
  bindWaits(page);
  watch(page, label);
  return page;
}

const results = [];
// A rejection that nothing awaited fails the run as a case of its own.
process.on("unhandledRejection", (e) => {
  results.push(["a promise that nothing awaited", e]);
  console.log(`FAIL a promise that nothing awaited\n${e.stack || e}`);
});
async function test(name, fn) {
  const started = Date.now();
  const line = lineOf.getStore() || mainLine;
  const scope = { allowed: [], problems: line.waiting.splice(0) };
  line.running = scope;
  try {
    await inCase(() => caseScope.run(scope, fn));
    if (scope.problems.length) throw new Error(scope.problems.join("\n"));
    results.push([name, null]);
    console.log(`ok   ${name} (${((Date.now() - started) / 1000).toFixed(1)} s)`);
  } catch (e) {
    results.push([name, e]);
    console.log(`FAIL ${name}\n${e.stack || e}`);
  } finally {
    line.running = null;
    for (const page of scope.allowed) pageAllowed.delete(page);
  }
}

const text = (page) => page.locator("#app").innerText();
async function go(page, hash) {
  await page.evaluate((h) => (location.hash = h), hash);
  await settle(page);
}
// Until the page has not changed for the moment a person needs to aim: what
// it shows then is where a click lands.
async function steady(page) {
  await page.waitForFunction((aim) => performance.now() - window.__changedAt > aim + 100, AIM_MS, { polling: 50, timeout: scaled(30000) });
}
// Until the band's notes have stood still, by the page's clock, for the
// moment a person needs to aim: what it shows then is where a click lands.
async function bandStill(page) {
  await page.waitForFunction(
    (ms) => {
      const at = [...document.querySelectorAll("#dock .note")].map((n) => Math.round(n.getBoundingClientRect().top)).join();
      const w = (window.__bandStill ||= { at: null, since: 0 });
      if (w.at !== at) ((w.at = at), (w.since = performance.now()));
      return performance.now() - w.since > ms;
    },
    AIM_MS + 100,
    { polling: "raf", timeout: scaled(10000) },
  );
}
// Until no /v1 call has been running for a moment and the page stands still.
// A settled page never shows the words null or undefined: they are a value
// that was meant to be left out, written as text.
async function settle(page) {
  await page.waitForTimeout(150);
  await page.waitForFunction(() => !document.body.innerText.includes("Loading…"), null, { timeout: scaled(10000) });
  await steady(page);
  const shown = await page.locator("body").innerText();
  const stray = shown.match(/\b(null|undefined)\b/);
  if (stray) {
    const around = shown.slice(Math.max(0, stray.index - 60), stray.index + 60).replace(/\s+/g, " ");
    problem(page, `${page.url()}: the page shows "${stray[1]}": …${around}…`);
  }
}
// Until the page has drawn what is on screen now: two animation frames, by
// the page's own clock. A scroll is told to the page only with the next
// frame, so a mouse sent before that comes, by its own time, to the page as
// it stood before the scroll.
async function drawn(page) {
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
}
// The wheel on the band, where the mouse rests at its top, until `target` (a
// part of a note) stands at the band's top (`edge` "top") or foot ("bottom").
async function wheelBand(page, target, edge = "top") {
  const band = await page.locator("#dock .notes").boundingBox();
  await page.mouse.move(band.x + 20, band.y + 10);
  for (let i = 0; i < 10; i++) {
    const d = await target.evaluate((el, edge) => {
      const v = document.querySelector("#dock .notes").getBoundingClientRect();
      const r = el.getBoundingClientRect();
      return Math.round(edge === "top" ? r.top - v.top : r.bottom - v.bottom);
    }, edge);
    if (Math.abs(d) < 2) break;
    const at = await page.evaluate(() => document.querySelector("#dock .notes").scrollTop);
    await page.mouse.wheel(0, d);
    const moved = await page.waitForFunction((at) => document.querySelector("#dock .notes").scrollTop !== at, at, { polling: "raf", timeout: scaled(5000) }).then(() => true, () => false);
    if (!moved) break;
    await drawn(page);
  }
}
// Brings `target` into view above the dock with the wheel where the mouse
// rests, and waits until the page has drawn the scroll, so that the mouse
// comes to the target after the page has seen it there. Playwright's own
// click scrolls and moves the mouse at once: on a busy machine the mouse
// then comes, by its own time, before the page learns of the scroll, to a
// point where another control stood, and the page rightly refuses the click
// as aimed at that one ("The list moved; nothing was done. Click again.").
async function wheelTo(page, target) {
  for (let i = 0; i < 20; i++) {
    const dy = await target.evaluate((el) => {
      const r = el.getBoundingClientRect();
      const foot = document.getElementById("dock").getBoundingClientRect().top;
      return r.top >= 0 && r.bottom <= foot ? 0 : Math.round(r.top + r.height / 2 - foot / 2);
    });
    if (!dy) break;
    const at = await page.evaluate(() => scrollY);
    await page.mouse.wheel(0, dy);
    // Until the scroll has come, and has stopped; a page that scrolls no
    // further shows all it can.
    const moved = await page.waitForFunction((at) => scrollY !== at, at, { polling: "raf", timeout: scaled(5000) }).then(() => true, () => false);
    if (!moved) break;
    let last = null;
    while (last !== (last = await page.evaluate(() => scrollY))) await drawn(page);
  }
  await drawn(page);
}
// An address with a key pasted into a signed-in tab: the tab steps back over
// the history entry that the address made, and this waits for that step.
async function paste(page, address) {
  await page.evaluate(() => {
    window.steppedBack = false;
    navigation.addEventListener("currententrychange", (e) => e.navigationType === "traverse" && (window.steppedBack = true));
  });
  await page.goto(address);
  await page.waitForFunction(() => window.steppedBack);
}
function callsSince(mark) {
  return requests.slice(mark);
}
async function dialogText(page, action, accept) {
  const seen = new Promise((resolve) =>
    page.once("dialog", async (d) => {
      const message = d.message();
      if (accept) await d.accept();
      else await d.dismiss();
      resolve(message);
    }),
  );
  await action();
  return seen;
}

// What lies outside the window or outside its card: no page may be wider
// than the window, and every element of a card lies inside the card.
async function layoutProblems(page) {
  return page.evaluate(() => {
    const out = [];
    const width = document.documentElement.scrollWidth;
    if (width > window.innerWidth) out.push(`the page is ${width} px wide in a window of ${window.innerWidth} px`);
    for (const [i, card] of [...document.querySelectorAll("main .card")].entries()) {
      const r = card.getBoundingClientRect();
      for (const el of card.querySelectorAll("*")) {
        // What scrolls inside a box of the card is reached by scrolling it.
        let box = el.parentElement;
        while (box !== card && !/auto|scroll/.test(getComputedStyle(box).overflowX)) box = box.parentElement;
        if (box !== card) continue;
        const c = el.getBoundingClientRect();
        if (c.width === 0 && c.height === 0) continue;
        if (c.left < r.left - 1 || c.right > r.right + 1 || c.top < r.top - 1 || c.bottom > r.bottom + 1)
          out.push(`card ${i}: ${el.tagName} ${el.textContent.slice(0, 40)} lies outside its card`);
      }
      const next = card.nextElementSibling;
      if (next && next.classList.contains("card") && next.getBoundingClientRect().top < r.bottom - 1)
        out.push(`card ${i} overlaps the next one`);
    }
    return out;
  });
}
async function assertLayout(page, name) {
  assert.deepEqual(await layoutProblems(page), [], name);
}

// A page drops a second press on the same action within a person's
// double-click time (500 ms) of the first: a case that presses the same
// action again waits that long from its last press.
const DOUBLE_CLICK_MS = 500;
const pressedAt = new Map(); // page -> when a case last pressed an action on it
async function pace(page) {
  const at = pressedAt.get(page);
  if (at) await page.waitForTimeout(Math.max(0, at + DOUBLE_CLICK_MS + 100 - Date.now()));
  await steady(page);
}

// A double click on an action sends its call once, asks its question at
// most once and leaves the page on the first answer. `call` is the
// "<METHOD> <path and query>" the action sends (a text, or a pattern), `log`
// the request log of the page's server; every question is accepted. With
// `gap` (ms) the two clicks come that far apart, at a person's pace, by the
// mouse: on loopback the first is answered before the second comes. The
// page judges them by their own events' times; on a machine so busy that
// they came a double click's time apart or more, they are two presses: the
// second makes a call of its own unless the first still ran ("Still
// running"). Gives the number of calls made.
const doubleClicked = new Set();
async function clickTwice(page, name, target, log, call, questions = 0, gap = 0) {
  const matches = (c) => (typeof call === "string" ? c === call : call.test(c));
  const callOf = (req) => {
    const u = new URL(req.url());
    return `${req.method()} ${u.pathname}${u.search}`;
  };
  const mark = log.length;
  let asked = 0;
  let apart = 0;
  const accept = (d) => {
    asked += 1;
    d.accept().catch(() => {});
  };
  await pace(page);
  page.on("dialog", accept);
  try {
    const answered = page.waitForResponse((r) => matches(callOf(r.request())), { timeout: scaled(30000) });
    if (gap) {
      // The second click goes to the button itself, or to the one of its
      // name nearest to where it stood, which a redraw put in its place,
      // wherever the first click's result moved it.
      await target.scrollIntoViewIfNeeded();
      await drawn(page);
      const clicks = await page.evaluate(() => window.__clicks.length);
      const [x0, y0, wanted] = await target.evaluate((el) => {
        const r = el.getBoundingClientRect();
        return [r.left + r.width / 2, r.top + r.height / 2, (el.getAttribute("aria-label") || el.textContent).trim()];
      });
      // Each click comes when its button goes up: the second is pressed
      // down beforehand and let go when the gap is up, so that how long the
      // browser takes to answer does not stretch the gap.
      await page.mouse.move(x0, y0);
      await page.mouse.down();
      await page.mouse.up();
      const first = Date.now();
      await page.waitForTimeout(Math.max(0, gap - 150));
      const again = await page.evaluate(([x0, y0, wanted]) => {
        const centre = (b) => {
          const r = b.getBoundingClientRect();
          return [r.left + r.width / 2, r.top + r.height / 2];
        };
        const distance = (b) => Math.hypot(centre(b)[0] - x0, centre(b)[1] - y0);
        const named = [...document.querySelectorAll("button")].filter((b) => (b.getAttribute("aria-label") || b.textContent).trim() === wanted);
        const nearest = named.sort((a, b) => distance(a) - distance(b))[0];
        return nearest ? centre(nearest) : null;
      }, [x0, y0, wanted]);
      if (again) {
        await page.mouse.move(...again);
        await page.mouse.down();
        await page.waitForTimeout(Math.max(0, first + gap - Date.now()));
        await page.mouse.up();
      }
      const stamps = await page.evaluate((n) => window.__clicks.slice(n), clicks);
      apart = stamps.length === 2 ? stamps[1] - stamps[0] : 0;
    } else await target.dblclick();
    pressedAt.set(page, Date.now());
    await answered;
    await settle(page);
  } finally {
    page.off("dialog", accept);
  }
  const twice = apart >= DOUBLE_CLICK_MS;
  if (twice) console.log(`${name}: the two clicks came ${Math.round(apart)} ms apart`);
  const sent = log.slice(mark).filter(matches);
  assert.ok(twice ? sent.length === 1 || sent.length === 2 : sent.length === 1, `${name}: ${sent.length} calls for clicks ${Math.round(apart)} ms apart: ${log.slice(mark).join(", ")}`);
  assert.equal(asked, sent.length * questions, `${name}: asked ${asked} times`);
  doubleClicked.add(name);
  return sent.length;
}

// ---- cases ----

const main = await newPage(await newContext(), "main");

// Everything a page offers lies inside the window, or inside a box of its
// own that scrolls and lies inside the window.
async function narrowProblems(page) {
  return page.evaluate(() => {
    const out = [];
    const w = window.innerWidth;
    const width = document.documentElement.scrollWidth;
    if (width > w) out.push(`the page is ${width} px wide in a window of ${w} px`);
    for (const el of document.querySelectorAll("button, input, select, textarea, a[href]")) {
      const r = el.getBoundingClientRect();
      if (!r.width && !r.height) continue;
      let box = el.parentElement;
      while (box !== document.body && !/auto|scroll/.test(getComputedStyle(box).overflowX)) box = box.parentElement;
      const reach = box === document.body ? r : box.getBoundingClientRect();
      if (reach.left < -1 || reach.right > w + 1)
        out.push(`${el.tagName} "${(el.getAttribute("aria-label") || el.textContent).slice(0, 40)}" lies outside the window`);
    }
    return out;
  });
}

// A phone's window: each page of `visits` at 390 × 800, its screenshot, and
// what it offers within reach. `label` names the page and its screenshots;
// `signIn` opens the first page.
const PHONE = { viewport: { width: 390, height: 800 } };
async function phonePages(label, signIn, visits) {
  const page = await newPage(await newContext(PHONE), label);
  await signIn(page);
  for (const [name, hash, then] of visits) {
    await go(page, hash);
    if (then) await then(page);
    await page.screenshot({ path: path.join(artifacts, `${label}-${name}.png`), fullPage: true });
    assert.deepEqual(await narrowProblems(page), [], `${name} (${hash})`);
    await assertLayout(page, name);
  }
  await page.context().close();
}

// Signs in on the team server's own page with a key, in a fresh context.
async function teamPage(label, key, options) {
  const page = await newPage(await newContext(options), label);
  await page.goto(team.url + "/");
  await page.locator("#key").fill(key);
  await page.getByRole("button", { name: "Sign in", exact: true }).click();
  await page.getByText("Team server").waitFor();
  await settle(page);
  return page;
}
const teamLead = (ov) =>
  `${counted(ov.wins.checks.pass + ov.wins.checks.gaps + ov.wins.checks.unsettled + ov.wins.checks.indeterminate, "completion check")} in ${counted(ov.wins.sessions, "session")}.`;

// The team server's cases, run beside the local boards case, which mostly waits.
async function teamCases() {
  await test("team mode, administrator: header, navigation, the person choice and every record page", async () => {
    const page = await teamPage("team admin", team.adminKey);
    const nav = (await page.locator("nav a").allInnerTexts()).map((n) => n.trim());
    assert.deepEqual(nav, ["Overview", "Sessions", "Lessons", "Skills & rules", "People", "How it works"]);
    assert.deepEqual(await page.locator("#period option").allInnerTexts(), ["7 days", "30 days", "90 days"]);
    const people = (await teamCall(team.adminKey, "GET", "/v1/people")).people;
    await page.waitForFunction((n) => document.querySelectorAll("#person option").length === n, people.length + 1);
    assert.deepEqual(await page.locator("#person option").allInnerTexts(), ["Everyone", ...people.map((p) => p.name)]);
    const everyone = await teamCall(team.adminKey, "GET", "/v1/overview?days=30");
    assert.ok((await text(page)).includes(teamLead(everyone)), await text(page));
    const mark = teamRequests.length;
    await page.selectOption("#person", ann.person.id);
    await settle(page);
    assert.ok(teamRequests.slice(mark).includes(`GET /v1/overview?days=30&person=${ann.person.id}`), teamRequests.slice(mark).join());
    const annOnly = await teamCall(team.adminKey, "GET", `/v1/overview?days=30&person=${ann.person.id}`);
    assert.ok((await text(page)).includes(teamLead(annOnly)), await text(page));
    await page.selectOption("#person", "");
    await settle(page);

    await go(page, "#/sessions");
    // The local server's own filters are not offered.
    assert.deepEqual((await page.locator("main label").allInnerTexts()).map((t) => t.trim()), ["Calls stopped", "Lessons given"]);
    for (const [session, person] of [["t-ann-1", "Ann"], ["t-bo-1", "Bo"]])
      assert.ok((await page.locator("table.sessions tr", { hasText: session }).innerText()).includes(person), session);
    await go(page, "#/sessions/t-ann-1");
    const timeline = await text(page);
    for (const t of ["Session t-ann-1", "Lessons given", "Build with make", "Tool call stopped", "r-guard", "Lesson missed", "Cache the build", "Completion check", "pass"])
      assert.ok(timeline.includes(t), `${t} in ${timeline}`);
    await go(page, "#/lessons/missed");
    assert.ok((await page.locator("table tr", { hasText: "Cache the build" }).innerText()).includes("Ann"));

    // The administrator sees every lesson, may delete, and is not offered Flag.
    const lessons = (await teamCall(team.adminKey, "GET", "/v1/lessons")).lessons;
    await go(page, "#/lessons");
    assert.equal(await page.locator(".lesson").count(), lessons.length);
    for (const l of lessons) {
      const card = page.locator(".lesson", { hasText: l.title });
      assert.ok((await card.innerText()).includes(`By ${l.author.name}`), l.title);
      assert.equal(await card.getByRole("button", { name: "Delete" }).count(), l.can_delete ? 1 : 0, l.title);
    }
    assert.equal(await page.getByRole("button", { name: "Flag" }).count(), 0);
    await go(page, "#/rules");
    assert.ok((await text(page)).includes("No rules yet."));
    assert.equal(await page.getByRole("button", { name: "Look for new skills now", exact: true }).count(), 0);
    for (const hash of ["#/boards", "#/health", "#/config", "#/setup", "#/setup/import"]) {
      await go(page, hash);
      assert.ok((await page.locator("main").innerText()).includes(NOT_FOUND), hash);
    }
    // The chooser lists a name of 300 characters: every page stays within the window.
    assert.ok((await page.locator("#person option").allInnerTexts()).includes(LONG_NAME));
    for (const hash of ["#/", "#/sessions", "#/lessons", "#/lessons/missed", "#/rules", "#/people", "#/guide"]) {
      await go(page, hash);
      await assertLayout(page, `team ${hash}`);
    }
    await go(page, "#/");
    await page.screenshot({ path: path.join(artifacts, "team-overview.png"), fullPage: true });
    await page.context().close();
  });

  // Beside the rest of the team cases: it acts on people of its own, added
  // before the others add theirs, so no card the others add or remove
  // comes above theirs. People added within one second are listed by id:
  // Gus comes a second after Eve.
  const eve = await teamCall(team.adminKey, "POST", "/v1/people", { name: "Eve" });
  for (let i = 0; i < 5; i++) await teamCall(team.adminKey, "POST", `/v1/people/${eve.person.id}/keys`);
  await new Promise((r) => setTimeout(r, 1100));
  const gus = await teamCall(team.adminKey, "POST", "/v1/people", { name: "Gus" });
  for (let i = 0; i < 7; i++) await teamCall(team.adminKey, "POST", `/v1/people/${gus.person.id}/keys`);
  await new Promise((r) => setTimeout(r, 1100));
  const aimRun = inLine("the aim case", () => aimCase(eve, gus));
  await test("team People: a revoked key is marked and has no Revoke; add, new key, revoke and remove", async () => {
    const page = await teamPage("team people", team.adminKey);
    await go(page, "#/people");
    const annView = (await teamCall(team.adminKey, "GET", "/v1/people")).people.find((p) => p.id === ann.person.id);
    const card = page.locator(".person", { hasText: "Ann" });
    for (const k of annView.keys) {
      const row = card.locator("tr.key", { hasText: k.id });
      const cells = await row.locator("td").allInnerTexts();
      if (k.revoked) {
        assert.equal(await row.getAttribute("class"), "key revoked");
        assert.match(cells[3], /^Revoked /);
        assert.equal(await row.getByRole("button", { name: "Revoke" }).count(), 0);
      } else {
        assert.equal(cells[3], "Working");
        assert.equal(cells[2], k.last_used ? cells[2] : "Never");
        assert.notEqual(cells[2], "Never", "Ann's working key was used for her reports");
        assert.equal(await row.getByRole("button", { name: "Revoke" }).count(), 1);
      }
    }
    assert.deepEqual(annView.keys.map((k) => !!k.revoked).sort(), [false, true]);
    // Each repeated button names what it acts on.
    const live = annView.keys.find((k) => !k.revoked);
    assert.equal(await page.getByRole("button", { name: `Revoke key ${live.id} of “Ann”`, exact: true }).count(), 1);
    for (const [label, count] of [["New key for “Ann”", 1], ["Remove “Ann”", 1], ["Revoke", 0], ["New key", 0], ["Remove", 0]])
      assert.equal(await page.getByRole("button", { name: label, exact: true }).count(), count, label);
    await page.screenshot({ path: path.join(artifacts, "people.png"), fullPage: true });

    // The person with a name of 300 characters stays inside the window.
    assert.ok((await text(page)).includes(LONG_NAME));
    await assertLayout(page, "people");

    // A new person gets a key shown once, named as theirs, and the box
    // empties; a second key; the first revoked; then removed. Each a double click.
    await page.getByLabel("Name").fill("  Cy  ");
    await clickTwice(page, "People: Add", page.getByRole("button", { name: "Add", exact: true }), teamRequests, "POST /v1/people");
    const cy = page.locator(".person", { hasText: "Cy" });
    await cy.waitFor();
    assert.equal(await page.locator(".person strong", { hasText: /^Cy$/ }).count(), 1);
    assert.equal(await page.getByLabel("Name").inputValue(), "");
    // Each new key stands in a note of its own, the newest last.
    const lastKey = page.locator("#dock .key-note").last();
    const shownOnce = async () => {
      assert.equal(await lastKey.locator(".notice").innerText(), "New key for Cy (shown once):");
      assert.match(await lastKey.locator(".mono").innerText(), /^wnk_[A-Za-z0-9_-]{43}$/);
    };
    await shownOnce();
    const first = await lastKey.locator(".mono").innerText();
    const cyId = (await teamCall(team.adminKey, "GET", "/v1/people")).people.find((p) => p.name === "Cy").id;
    // Two clicks 350 ms apart, a person's double click: one key, and the key
    // shown is the one made.
    const made = [];
    const noteKey = async (r) => r.url().endsWith(`/v1/people/${cyId}/keys`) && made.push((await r.json()).key);
    page.on("response", noteKey);
    await clickTwice(page, "People: New key", cy.getByRole("button", { name: "New key for “Cy”", exact: true }), teamRequests, `POST /v1/people/${cyId}/keys`, 0, 350);
    page.off("response", noteKey);
    await page.waitForFunction((n) => [...document.querySelectorAll(".person")].some((c) => c.textContent.includes("Cy") && c.querySelectorAll("tr.key").length === n), made.length + 1);
    assert.equal((await teamCall(team.adminKey, "GET", "/v1/people")).people.find((p) => p.id === cyId).keys.length, made.length + 1);
    assert.equal(await lastKey.locator(".mono").innerText(), made[made.length - 1]);
    assert.notEqual(made[0], first);
    await shownOnce();
    // The key stays while the next action says what it does, until it is
    // dismissed.
    assert.equal(await page.locator("#dock .key-note", { hasText: first }).count(), 1);
    await page.screenshot({ path: path.join(artifacts, "people-new-key.png"), fullPage: true });
    const cyKey = await cy.locator("tr.key td.mono").first().innerText();
    await clickTwice(page, "People: Revoke", cy.locator("tr.key").first().getByRole("button", { name: "Revoke" }), teamRequests, `DELETE /v1/keys/${cyKey}`);
    await page.waitForFunction(() => [...document.querySelectorAll(".person")].some((c) => c.textContent.includes("Cy") && c.querySelectorAll("tr.key.revoked").length === 1));
    assert.equal(await cy.getByRole("button", { name: "Revoke" }).count(), made.length);
    // "Revoking key …" came meanwhile: the first key is still shown, and goes
    // when its note is dismissed, which asks first: it was never copied.
    const firstNote = page.locator("#dock .key-note", { hasText: first });
    assert.equal(await firstNote.count(), 1);
    // The person brings it into view with the wheel, once the band stands
    // still: a click of Playwright's own scrolls the band and clicks at once.
    await pace(page);
    await bandStill(page);
    const dismissFirst = firstNote.getByRole("button", { name: "Dismiss the key for Cy", exact: true });
    await wheelBand(page, dismissFirst);
    assert.equal(await dialogText(page, () => dismissFirst.click(), true), "Dismiss the key for Cy without copying it? It is shown once.");
    await firstNote.waitFor({ state: "detached" });
    await pace(page);
    assert.equal(await dialogText(page, () => cy.getByRole("button", { name: "Remove “Cy”", exact: true }).click(), false), 'Remove "Cy"?');
    await clickTwice(page, "People: Remove", cy.getByRole("button", { name: "Remove “Cy”", exact: true }), teamRequests, `DELETE /v1/people/${cyId}`, 1);
    await page.waitForFunction(() => ![...document.querySelectorAll(".person strong")].some((s) => s.textContent === "Cy"));
    assert.equal(await page.locator("main .error, #dock .error").count(), 0);

    // Enter in the name box adds the person, once.
    await pace(page);
    const mark = teamRequests.length;
    await page.getByLabel("Name").fill("Dee");
    await page.getByLabel("Name").press("Enter");
    await page.locator(".person strong", { hasText: /^Dee$/ }).waitFor();
    await settle(page);
    assert.deepEqual(teamRequests.slice(mark).filter((c) => c === "POST /v1/people"), ["POST /v1/people"]);
    const dee = (await teamCall(team.adminKey, "GET", "/v1/people")).people.find((p) => p.name === "Dee");
    await teamCall(team.adminKey, "DELETE", `/v1/people/${dee.id}`);
    await page.context().close();
  });

  await test("a phone's window, 390 × 800: no team page scrolls sideways, and all it offers is reachable", async () => {
    const signIn = async (page) => {
      await page.goto(team.url + "/");
      await page.locator("#key").fill(team.adminKey);
      await page.getByRole("button", { name: "Sign in", exact: true }).click();
      await page.getByText("Team server").waitFor();
    };
    const hashes = ["#/", "#/sessions", "#/sessions/t-ann-1", "#/lessons", "#/lessons/missed", "#/rules", "#/people", "#/guide"];
    await phonePages("phone-team", signIn, hashes.map((hash) => [hash.replace(/[#/]+/g, " ").trim().replace(/ /g, "-") || "overview", hash]));
  });

  await test("team mode, person: own figures, Flag offered and counted, delete only where allowed", async () => {
    const page = await teamPage("team person", ann.key);
    assert.ok((await page.locator("header").innerText()).includes("Ann"));
    const nav = (await page.locator("nav a").allInnerTexts()).map((n) => n.trim());
    assert.deepEqual(nav, ["Overview", "Sessions", "Lessons", "Skills & rules", "How it works"]);
    assert.equal(await page.locator("#person").count(), 0);
    const mine = await teamCall(ann.key, "GET", "/v1/overview?days=30");
    assert.ok((await text(page)).includes(teamLead(mine)), await text(page));
    await go(page, "#/people");
    assert.ok((await page.locator("main").innerText()).includes(NOT_FOUND));
    // The person's own sessions and missed lessons only.
    const sessions = (await teamCall(ann.key, "GET", "/v1/sessions?days=30")).sessions;
    await go(page, "#/sessions");
    assert.deepEqual(
      (await page.locator("table.sessions tr td:first-child").allInnerTexts()).sort(),
      sessions.map((x) => x.session).sort(),
    );
    assert.ok(!sessions.some((x) => x.session === "t-bo-1"));
    const missed = (await teamCall(ann.key, "GET", "/v1/missed?days=30")).missed;
    await go(page, "#/lessons/missed");
    assert.equal((await page.locator("table tr").count()) - 1, missed.length);

    await go(page, "#/lessons");
    const lessons = (await teamCall(ann.key, "GET", "/v1/lessons")).lessons;
    assert.equal(await page.locator(".lesson").count(), lessons.length);
    for (const l of lessons) {
      const card = page.locator(".lesson", { hasText: l.title });
      assert.equal(await card.getByRole("button", { name: "Delete" }).count(), l.can_delete ? 1 : 0, l.title);
      assert.equal(await card.getByRole("button", { name: "Flag" }).count(), 1, l.title);
    }
    const flag = page.locator(".lesson", { hasText: "Cache the build" }).getByRole("button", { name: "Flag" });
    await clickTwice(page, "Lessons: Flag", flag, teamRequests, `POST /v1/lessons/${boLesson.id}/flag`, 0, 350);
    await page.locator(".lesson", { hasText: "Cache the build" }).locator(".flags").waitFor();
    const flagged = (await teamCall(ann.key, "GET", "/v1/lessons")).lessons.find((l) => l.id === boLesson.id);
    assert.equal(flagged.flags, 1);
    assert.equal(await page.locator(".lesson", { hasText: "Cache the build" }).locator(".flags").innerText(), "Flagged once");

    // An opened lesson lists the person's sessions it was given to. The
    // button is brought into view by the wheel, and clicked once the page
    // has drawn it there.
    const givenTo = page.locator(".lesson", { hasText: "Build with make" }).getByRole("button", { name: "Sessions it was given to" });
    await wheelTo(page, givenTo);
    await givenTo.click();
    await settle(page);
    const given = await page.locator(".lesson", { hasText: "Build with make" }).locator("table.sessions").innerText();
    assert.ok(given.includes("t-ann-1") && !given.includes("t-bo-1"), given);
    await page.screenshot({ path: path.join(artifacts, "lessons-team.png"), fullPage: true });

    // Deleting the person's own lesson.
    const ownDelete = page.locator(".lesson", { hasText: "Ann's own note" }).getByRole("button", { name: "Delete" });
    await clickTwice(page, "Lessons: Delete (team server)", ownDelete, teamRequests, /^DELETE \/v1\/lessons\//, 1);
    await page.waitForFunction(() => !document.querySelector("main").innerText.includes("Ann's own note"));
    assert.equal(await page.locator("main .error, #dock .error").count(), 0);
    assert.ok(!(await teamCall(ann.key, "GET", "/v1/lessons")).lessons.some((l) => l.id === own.id));
    await page.context().close();
  });
  // These add keys to the first card and add and remove cards: the aimed
  // clicks' case, whose cards would move with them, has ended first.
  await aimRun;
  await test("a control just drawn acts: New key on the first card of People opened from the nav, and on a card just added, 350 ms after each is drawn", async () => {
    const page = await teamPage("team drawn", team.adminKey);
    const keysOf = async (id) => (await teamCall(team.adminKey, "GET", "/v1/people")).people.find((p) => p.id === id).keys.length;
    const firstId = (await teamCall(team.adminKey, "GET", "/v1/people")).people[0].id;
    const had = await keysOf(firstId);
    // From the nav, by the mouse: the first card's button, 350 ms after it came.
    await page.getByRole("link", { name: "People", exact: true }).click();
    const newKey = page.locator(`.person[data-card="${firstId}"]`).getByRole("button", { name: "New key" });
    await newKey.waitFor();
    await page.waitForTimeout(350);
    const made = page.waitForResponse((r) => r.url().endsWith(`/v1/people/${firstId}/keys`), { timeout: scaled(5000) });
    await newKey.click();
    await made;
    await page.locator("#dock .key-note .notice").waitFor();
    assert.equal(await keysOf(firstId), had + 1);
    // A person just added: their card comes at the foot of the list, and its
    // New key acts at once.
    await settle(page);
    await page.getByLabel("Name").fill("Jo Drawn");
    await page.getByRole("button", { name: "Add", exact: true }).click();
    const jo = page.locator(".person", { has: page.locator("strong", { hasText: /^Jo Drawn$/ }) });
    await jo.waitFor();
    const cameAt = Date.now();
    const joId = await jo.getAttribute("data-card");
    // The person scrolls down to it, by the wheel.
    await wheelTo(page, jo.getByRole("button", { name: "New key" }));
    await page.waitForTimeout(Math.max(0, cameAt + 350 - Date.now()));
    const second = page.waitForResponse((r) => r.url().endsWith(`/v1/people/${joId}/keys`), { timeout: scaled(5000) });
    await jo.getByRole("button", { name: "New key" }).click();
    await second;
    assert.equal(await keysOf(joId), 2);
    await teamCall(team.adminKey, "DELETE", `/v1/people/${joId}`);
    await page.context().close();
  });

  await test("two targets of one name: New key on the lower card, then on the upper 350 ms later, makes a key for each; buttons and questions tell them apart; presses are timed by their own events; by keyboard the focus stays in the card; two lessons of one title get a Delete question each, by id", async () => {
    const kays = [];
    for (let i = 0; i < 2; i++) kays.push((await teamCall(team.adminKey, "POST", "/v1/people", { name: "Kay Keyboard" })).person.id);
    const page = await teamPage("team same name", team.adminKey);
    await go(page, "#/people");
    const keysOf = async (id) => (await teamCall(team.adminKey, "GET", "/v1/people")).people.find((p) => p.id === id).keys.length;
    const ids = await page.locator(".person", { has: page.locator("strong", { hasText: /^Kay Keyboard$/ }) }).evaluateAll((cards) => cards.map((c) => c.dataset.card));
    assert.deepEqual(ids.slice().sort(), kays.slice().sort());
    const [upper, lower] = ids;
    const button = (id, label) => page.locator(`.person[data-card="${id}"]`).getByRole("button", { name: label });
    const names = await Promise.all(ids.map((id) => button(id, "New key").getAttribute("aria-label")));
    assert.deepEqual(names, ids.map((id) => `New key for “Kay Keyboard” (${id})`));
    // The question says which.
    await pace(page);
    assert.equal(await dialogText(page, () => button(lower, "Remove").click(), false), `Remove "Kay Keyboard" (${lower})?`);
    // The lower card's New key, then the upper's 350 ms later, by the mouse.
    await pace(page);
    const centre = async (id) => {
      const b = await button(id, "New key").boundingBox();
      return [b.x + b.width / 2, b.y + b.height / 2];
    };
    const [lowerSpot, upperSpot] = [await centre(lower), await centre(upper)];
    const posted = (id) => page.waitForResponse((r) => r.url().endsWith(`/v1/people/${id}/keys`), { timeout: scaled(5000) });
    const both = Promise.all([posted(lower), posted(upper)]);
    await page.mouse.click(...lowerSpot);
    await page.waitForTimeout(350);
    await page.mouse.click(...upperSpot);
    await both;
    await settle(page);
    assert.deepEqual([await keysOf(upper), await keysOf(lower)], [2, 2]);

    // Two presses made 100 ms apart and handled only once the page was free
    // are one press; two made 700 ms apart are two.
    for (const [gap, made] of [[100, 1], [700, 2]]) {
      await pace(page);
      const had = await keysOf(upper);
      await page.evaluate(
        ([label, gap]) => {
          const b = document.querySelector(`button[aria-label="${label}"]`);
          const r = b.getBoundingClientRect();
          const press = () => new MouseEvent("click", { bubbles: true, cancelable: true, clientX: r.left + r.width / 2, clientY: r.top + r.height / 2, detail: 1, view: window });
          const first = press();
          for (const until = performance.now() + gap; performance.now() < until; );
          const second = press();
          b.dispatchEvent(first);
          b.dispatchEvent(second);
        },
        [names[0], gap],
      );
      await page.waitForFunction(([id, n]) => document.querySelector(`.person[data-card="${id}"]`).querySelectorAll("tr.key").length === n, [upper, had + made], { timeout: scaled(5000) });
      await settle(page);
      assert.equal(await keysOf(upper), had + made, `${gap} ms apart`);
    }

    // By keyboard: Enter on the lower card's New key makes its key, and the
    // focus stays in that card.
    await pace(page);
    await button(lower, "New key").focus();
    const made = posted(lower);
    await page.keyboard.press("Enter");
    await made;
    await settle(page);
    assert.equal(await page.evaluate(() => document.activeElement.closest(".person")?.dataset.card), lower);
    assert.equal(await keysOf(lower), 3);

    // Two lessons of one title: each Delete asks of its own lesson, by id.
    const twins = [];
    for (const content of ["The first of two.", "The second of two."])
      twins.push((await teamCall(ann.key, "POST", "/v1/lessons", teamLesson("Same title twice", content, "team_project", "experience"))).id);
    await go(page, "#/lessons");
    const asked = [];
    for (const id of twins) {
      await pace(page);
      asked.push(await dialogText(page, () => page.locator(`.lesson[data-card="${id}"]`).getByRole("button", { name: "Delete" }).click(), false));
    }
    assert.deepEqual(asked, twins.map((id) => `Delete "Same title twice" (${id})? This cannot be undone.`));
    for (const id of twins) await teamCall(team.adminKey, "DELETE", `/v1/lessons/${id}`);
    for (const id of kays) await teamCall(team.adminKey, "DELETE", `/v1/people/${id}`);
    await page.context().close();
  });

  await test("what is shown once stays in reach: on a phone, beside the shell's notice and a status, a new key waits below them, said by the line, and one press of the line brings it and its Copy into view to take a click; by keyboard Copy is one Tab from New key; the band says how many notes are out of view", async () => {
    const lu = (await teamCall(team.adminKey, "POST", "/v1/people", { name: "Lu Once" })).person;
    const page = await teamPage("team once", team.adminKey, PHONE);
    await page.context().grantPermissions(["clipboard-read", "clipboard-write"], { origin: team.url });
    await go(page, "#/people");
    // A wrong key pasted: the shell's notice stands in the band.
    allow(page, 401);
    await paste(page, `${team.url}/#key=wnk_not-this-teams-key`);
    await page.locator("#dock", { hasText: PASTED_REFUSED }).waitFor();
    const card = page.locator(`.person[data-card="${lu.id}"]`);
    const newKey = card.getByRole("button", { name: "New key for “Lu Once”", exact: true });
    const newest = page.locator("#dock .key-note").last();
    // Where the key and its Copy stand: inside the window, inside the band's
    // view, and Copy is what a click at its centre meets.
    const reach = () =>
      newest.evaluate((note) => {
        // The band's view: its notes' box, or the whole band.
        const view = (note.closest(".notes") || note.closest("#dock")).getBoundingClientRect();
        const within = (el) => {
          const r = el.getBoundingClientRect();
          return r.height > 0 && r.top >= Math.max(0, view.top) - 1 && r.bottom <= Math.min(innerHeight, view.bottom) + 1 && r.left >= 0 && r.right <= innerWidth;
        };
        const copy = note.querySelector("button");
        const r = copy.getBoundingClientRect();
        return { key: within(note.querySelector(".mono")), copy: within(copy), hit: document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2) === copy };
      });
    const copied = async (key) => {
      await newest.getByText("Copied the new key for Lu Once.", { exact: true }).waitFor();
      assert.equal(await page.evaluate(() => navigator.clipboard.readText()), key);
    };
    // Until the newest note holds a key other than `before`.
    const shownKey = async (before) => {
      await page.waitForFunction((before) => {
        const shown = [...document.querySelectorAll("#dock .key-note .mono")].pop();
        return shown && shown.closest(".note") === [...document.querySelectorAll("#dock .key-note")].pop() && shown.textContent !== before;
      }, before);
      await settle(page);
      return newest.locator(".mono").innerText();
    };

    // By pointer: the key comes below the notes the band shows, which stay
    // where they stood; the line says it waits, and a press of it brings the
    // key and its Copy into view, to take a click. A key may hold a "-"
    // anywhere, where a line may break: this one holds one, early, and takes
    // no more lines for it.
    await wheelTo(page, newKey);
    await pace(page);
    const keysOfLu = `**/v1/people/${lu.id}/keys`;
    await page.route(keysOfLu, async (route) => {
      const response = await route.fetch();
      const body = await response.json();
      body.key = `${body.key.slice(0, 7)}-${body.key.slice(8).replaceAll("-", "A")}`;
      await route.fulfill({ response, json: body, headers: { ...response.headers(), [FAKE_HEADER]: "1" } });
    });
    await newKey.click();
    pressedAt.set(page, Date.now());
    let key = await shownKey(null);
    await page.unroute(keysOfLu);
    assert.match(key, /^wnk_...-[^-]+$/);
    const line = page.locator("#dock button.more");
    assert.equal((await reach()).copy, false, await bandDump(page));
    assert.equal(await line.innerText(), "A new key waits below");
    assert.ok(await page.locator("#dock .note", { hasText: PASTED_REFUSED }).evaluate((n) => n.getBoundingClientRect().top >= n.closest(".notes").getBoundingClientRect().top - 1), "the shell's notice moved");
    await line.click();
    await page.waitForFunction(() => {
      const copy = [...document.querySelectorAll("#dock .key-note")].pop().querySelector("button");
      const v = document.querySelector("#dock .notes").getBoundingClientRect();
      const r = copy.getBoundingClientRect();
      return r.top >= v.top - 1 && r.bottom <= v.bottom + 1;
    });
    await drawn(page);
    assert.deepEqual(await reach(), { key: true, copy: true, hit: true }, await bandDump(page));
    // The shell's notice and the status are still held, out of view, and the
    // band says so.
    const [above, below] = await page.evaluate(() => {
      const view = (document.querySelector("#dock .notes") || document.getElementById("dock")).getBoundingClientRect();
      const shown = [...document.querySelectorAll("#dock .note")].filter((n) => n.offsetHeight > 0 && n.firstElementChild.hasChildNodes());
      return [shown.filter((n) => n.getBoundingClientRect().top < view.top - 1).length, shown.filter((n) => n.getBoundingClientRect().bottom > view.bottom + 1).length];
    });
    assert.ok(above + below >= 1, "nothing out of view");
    const more = (k) => `${k} more ${k === 1 ? "note" : "notes"}`;
    assert.equal(await page.locator("#dock button.more").innerText(), above && below ? `${more(above)} above, ${below} below` : above ? `${more(above)} above` : `${more(below)} below`);
    await page.locator("#dock", { hasText: "Made a new key for “Lu Once”." }).waitFor({ state: "attached" });
    const copy = await newest.getByRole("button", { name: "Copy the key for Lu Once", exact: true }).boundingBox();
    await withClipboard(async () => {
      await page.mouse.click(copy.x + copy.width / 2, copy.y + copy.height / 2);
      await copied(key);
    });

    // By keyboard: Enter on New key keeps the focus there, and the next Tab
    // is the new key's Copy, in view; the note's last button leads on to the
    // card's next button.
    await pace(page);
    await newKey.focus();
    await page.keyboard.press("Enter");
    pressedAt.set(page, Date.now());
    key = await shownKey(key);
    const focused = () => page.evaluate(() => document.activeElement.getAttribute("aria-label") || document.activeElement.textContent);
    assert.equal(await focused(), "New key for “Lu Once”");
    await page.keyboard.press("Tab");
    assert.equal(await focused(), "Copy the key for Lu Once");
    assert.ok(await newest.evaluate((note) => note.contains(document.activeElement)));
    assert.deepEqual(await reach(), { key: true, copy: true, hit: true });
    await page.keyboard.press("Tab");
    assert.equal(await focused(), "Dismiss the key for Lu Once");
    await page.keyboard.press("Tab");
    assert.equal(await focused(), "Remove “Lu Once”");
    await page.keyboard.press("Shift+Tab");
    assert.equal(await focused(), "Dismiss the key for Lu Once");
    await page.keyboard.press("Shift+Tab");
    assert.equal(await focused(), "Copy the key for Lu Once");
    await withClipboard(async () => {
      await page.keyboard.press("Enter");
      await copied(key);
    });
    assert.equal(await focused(), "New key for “Lu Once”");
    await page.screenshot({ path: path.join(artifacts, "people-phone-key.png") });
    await teamCall(team.adminKey, "DELETE", `/v1/people/${lu.id}`);
    await page.context().close();
  });
}

// In the page: clicks at spots on the screen, as a pointer makes them; each
// click is [x, y, ms to wait before it]. Gives what each landed on (`on`)
// and why it did nothing, as the page said at once (`said`; empty when it
// acted).
function clickSpots(spots) {
  return (async () => {
    const landed = [];
    for (const [x, y, wait] of spots) {
      if (wait) await new Promise((done) => setTimeout(done, wait));
      const el = document.elementFromPoint(x, y);
      el.dispatchEvent(new MouseEvent("click", { bubbles: true, cancelable: true, clientX: x, clientY: y, detail: 1, view: window }));
      landed.push({ on: el.getAttribute("aria-label") || el.tagName, said: document.getElementById("waiting").textContent });
    }
    return landed;
  })();
}
// Where the card of the person `id` stands in the window (null: it is not shown).
function cardTop(id) {
  const card = document.querySelector(`.person[data-card="${CSS.escape(id)}"]`);
  return card ? card.getBoundingClientRect().top : null;
}
// The centre of a key's Revoke on the screen.
const revokeSpot = (page, id) =>
  page.evaluate((id) => {
    const r = document.querySelector(`button[aria-label^="Revoke key ${id} "]`).getBoundingClientRect();
    return [r.left + r.width / 2, r.top + r.height / 2];
  }, id);

// What the page said of the last click, and whether it stands in the
// window's view, on top, next to the point (x, y) where the click came.
const saidAt = (page, [x, y]) =>
  page.evaluate(([x, y]) => {
    const el = document.getElementById("waiting");
    const r = el.getBoundingClientRect();
    const inWindow = r.height > 0 && r.top >= 0 && r.left >= 0 && r.bottom <= innerHeight && r.right <= document.documentElement.clientWidth;
    const away = Math.max(r.left - x, x - r.right, 0) + Math.max(r.top - y, y - r.bottom, 0);
    const onTop = document.elementFromPoint((r.left + r.right) / 2, (r.top + r.bottom) / 2) === el;
    return { text: el.textContent, role: el.getAttribute("role"), inWindow, near: away <= 48, onTop };
  }, [x, y]);

// A real mouse, moved to (x, y) and pressed there, whose events say when
// they were made in the page's own clock: `click(at)` presses at page time
// `at` (once that time has come), `click()` now. The browser takes an
// event's time as a moment since the epoch; the move to the point tells
// which page time a stamp stands for.
async function mouseAtTimes(page, [x, y]) {
  const cdp = await page.context().newCDPSession(page);
  const send = (type, extra) => cdp.send("Input.dispatchMouseEvent", { type, x, y, ...extra });
  await page.evaluate(() => (window.__mouseAt = null));
  const stamped = Date.now() / 1000;
  await send("mouseMoved", { button: "none", buttons: 0, timestamp: stamped });
  await page.waitForFunction(([x, y]) => window.__mouseAt && Math.abs(window.__mouseAt[0] - x) < 1 && Math.abs(window.__mouseAt[1] - y) < 1, [x, y]);
  const seen = await page.evaluate(() => window.__mouseAt[2]);
  const stampOf = (at) => stamped + (at - seen) / 1000;
  const UP_MS = 80; // from press to release
  return {
    async click(at) {
      const pressed = at === undefined ? {} : { timestamp: stampOf(at) };
      const released = at === undefined ? {} : { timestamp: stampOf(at + UP_MS) };
      if (at !== undefined) {
        const early = (stampOf(at + UP_MS) - Date.now() / 1000) * 1000;
        if (early > 0) await new Promise((done) => setTimeout(done, early));
      }
      await send("mousePressed", { button: "left", buttons: 1, clickCount: 1, ...pressed });
      await send("mouseReleased", { button: "left", buttons: 0, clickCount: 1, ...released });
    },
  };
}

// Revoking by pointer and by keyboard, on people of its own: Eve, and Gus
// in the card below hers.
async function aimCase(eve, gus) {
  await test("team People: a Revoke lands where it was aimed, by pointer and by keyboard; a click on what just moved does nothing and says so; two aimed clicks both act; a key made while away waits", async () => {
    // Tall enough that every card is in view above the dock: nothing scrolls.
    const page = await teamPage("team aim", team.adminKey, { viewport: { width: 1280, height: 2000 } });
    const keysOf = async (who) => (await teamCall(team.adminKey, "GET", "/v1/people")).people.find((p) => p.id === who.person.id).keys;
    const working = async (who = eve) => (await keysOf(who)).filter((k) => !k.revoked).map((k) => k.id);
    const cardOf = (name) => page.locator(".person", { has: page.locator("strong", { hasText: new RegExp(`^${name}$`) }) });
    const card = cardOf("Eve");
    const gusCard = cardOf("Gus");
    const shownWorking = (c = card) => c.locator("tr.key:not(.revoked) td.mono").allInnerTexts();
    // Eve's revoked keys, as shown: the others' cards come and go meanwhile.
    const revokedRows = (n) =>
      page.waitForFunction(([n, id]) => [...document.querySelectorAll(".person")].some((c) => c.dataset.card === id && c.querySelectorAll("tr.key.revoked").length >= n), [n, eve.person.id], { timeout: scaled(30000) });
    const revokedNow = () => card.locator("tr.key.revoked").count();
    const note = () => page.evaluate(() => document.getElementById("waiting").textContent);
    // Where a person's card stands in the window, read in one step of the
    // page: a handle to the card could be one that a redraw has just
    // replaced, which stands nowhere.
    const top = (who) => page.evaluate(cardTop, who.person.id);
    // Where Gus's card stands in every frame the page shows, from `watch`
    // until `seen` gives them.
    const frames = {
      watch: () =>
        page.evaluate((id) => {
          const tops = (window.__tops = []);
          const card = () => document.querySelector(`.person[data-card="${CSS.escape(id)}"]`);
          const frame = () => window.__tops === tops && (tops.push(card() ? card().getBoundingClientRect().top : null), requestAnimationFrame(frame));
          requestAnimationFrame(frame);
        }, gus.person.id),
      seen: () => page.evaluate(() => [window.__tops, (window.__tops = null)][0]),
    };
    await go(page, "#/people");
    const revokedBefore = await revokedNow();

    // Four clicks on New key, each 300 ms after the last: the first makes a
    // key, the second is the double click's other half, dropped, saying so;
    // the window it fell in is not lengthened by it, so the third makes
    // another key. Which clicks act follows from when they came (timed in
    // the page) and from whether the key before was still being made (a
    // slow server): each says why it did nothing, or made one key.
    const newKey = card.getByRole("button", { name: "New key for “Eve”", exact: true });
    const keysBefore = (await keysOf(eve)).length;
    const clicks = await newKey.evaluate(async (button) => {
      const seen = [];
      for (let i = 0; i < 4; i++) {
        button = [...document.querySelectorAll("button")].find((b) => b.getAttribute("aria-label") === "New key for “Eve”");
        const r = button.getBoundingClientRect();
        const at = performance.now();
        button.dispatchEvent(new MouseEvent("click", { bubbles: true, cancelable: true, clientX: r.left + 4 + i * 8, clientY: r.top + r.height / 2, detail: 1, view: window }));
        seen.push([at, document.getElementById("waiting").textContent]);
        await new Promise((done) => setTimeout(done, 300));
      }
      return seen;
    });
    await settle(page);
    let acted = null;
    const made = [];
    for (const [at, said] of clicks) {
      if (acted !== null && at - acted < DOUBLE_CLICK_MS) assert.equal(said, "Already done: New key for “Eve”.", JSON.stringify(clicks));
      else if (said === "") ((acted = at), made.push(at));
      else assert.equal(said, "Still running: New key for “Eve”. Try again when it ends.", JSON.stringify(clicks));
    }
    assert.equal((await keysOf(eve)).length, keysBefore + made.length, JSON.stringify(clicks));
    // (A busy machine may make a pause longer, never shorter: each click is
    // judged by when it came.)
    assert.ok(made.length >= 1, JSON.stringify(clicks));
    await page.locator("#dock .key-note .notice").first().waitFor();

    // Revoke on two keys that did not move, 450 ms apart: both are revoked,
    // whether or not the first is still under way.
    {
      const [a, b] = await shownWorking();
      const before = await working();
      const [x0, y0] = await revokeSpot(page, a);
      const [x1, y1] = await revokeSpot(page, b);
      const landed = await page.evaluate(clickSpots, [[x0, y0, 0], [x1, y1, 450]]);
      await revokedRows(revokedBefore + 2);
      await settle(page);
      const after = await working();
      assert.deepEqual(before.filter((k) => !after.includes(k)).sort(), [a, b].sort(), JSON.stringify(landed));
      await page.locator("#dock .status", { hasText: `Revoked key ${b} of “Eve”.` }).waitFor();
    }

    // A Revoke in Gus's card while another administrator makes two keys for
    // Eve, in the card above: the reload brings them, and what was under
    // the pointer stays where it stood, so a click 1 s later where Gus's
    // next key's Revoke stood revokes that key or nothing, never another.
    {
      const [a, b] = await shownWorking(gusCard);
      const before = await working(gus);
      const stood = await top(gus);
      const spots = [await revokeSpot(page, a), await revokeSpot(page, b)];
      const held = []; // the Revokes the route has let on
      await page.route("**/v1/keys/*", async (route) => {
        held.push(route.request());
        if (held.length === 1) for (let i = 0; i < 2; i++) await teamCall(team.adminKey, "POST", `/v1/people/${eve.person.id}/keys`);
        await route.continue();
      });
      await frames.watch();
      const landed = await page.evaluate(clickSpots, [[...spots[0], 0], [...spots[1], 1000]]);
      // The keys whose Revoke a click began, by what the page said at the
      // click. Once the page shows each revoked, each has come through the
      // route to the server, and the route goes once their answers have
      // come too: a request the route still holds when it goes is reported
      // as aborted, though it goes on and is answered.
      const begun = landed.filter((c) => !c.said && /^Revoke key /.test(c.on)).map((c) => c.on.split(" ")[2]);
      await page.waitForFunction((ids) => ids.every((id) => !document.querySelector(`button[aria-label^="Revoke key ${id} "]`)), begun, { timeout: scaled(30000) });
      await Promise.all(held.map((r) => r.response()));
      await page.unroute("**/v1/keys/*");
      // The page has drawn what the server holds: Eve's two new keys above,
      // Gus's keys as revoked (an answer that has come may not be drawn yet).
      const after = await working(gus);
      const eveKeys = (await keysOf(eve)).length;
      await page.waitForFunction(
        ([eve, eveKeys, gus, after]) => {
          const rows = (id, which) => [...document.querySelectorAll(`.person[data-card="${CSS.escape(id)}"] ${which}`)];
          return rows(eve, "tr.key").length === eveKeys && rows(gus, "tr.key:not(.revoked) td.mono").map((td) => td.textContent).join() === after.join();
        },
        [eve.person.id, eveKeys, gus.person.id, after],
        { timeout: scaled(30000) },
      );
      await settle(page);
      const tops = await frames.seen();
      const revoked = before.filter((k) => !after.includes(k));
      const clicks = JSON.stringify(landed);
      assert.ok(revoked.includes(a) && revoked.every((k) => k === a || k === b), `revoked ${revoked} of ${[a, b]}; clicks: ${clicks}`);
      assert.deepEqual(revoked.sort(), begun.sort(), clicks);
      const moved = tops.filter((t) => t === null || Math.abs(t - stood) >= 2);
      assert.ok(tops.length && !moved.length, `Gus's card moved on the screen from ${stood}, in ${moved.length} of ${tops.length} frames: ${[...new Set(moved)]}; clicks: ${clicks}`);
    }

    // A click on a button that a reload has just moved does nothing and says
    // so: a New key for Eve adds a row to her card, which moves Gus's rows
    // down; a click at once where one of his Revokes stood lands on another
    // key's, which has just moved.
    {
      const [, b] = await shownWorking(gusCard);
      const before = await working(gus);
      // This tab's calls: the other cases revoke keys of their own meanwhile.
      const deletes = [];
      const noteDelete = (r) => r.method() === "DELETE" && deletes.push(r.url());
      page.on("request", noteDelete);
      const spot = await revokeSpot(page, b);
      const rows = await card.locator("tr.key").count();
      const [nx, ny] = await newKey.evaluate((el) => {
        const r = el.getBoundingClientRect();
        return [r.left + r.width / 2, r.top + r.height / 2];
      });
      const result = await page.evaluate(
        async ([[nx, ny], [x, y], rows, limit]) => {
          // The click comes as soon as the reload has redrawn Eve's card
          // with the new row, however slow the page's frames are.
          const eveCard = () => [...document.querySelectorAll(".person")].find((c) => c.querySelector("strong").textContent === "Eve");
          const landed = new Promise((done) => {
            const watch = new MutationObserver(() => {
              if (eveCard().querySelectorAll("tr.key").length <= rows) return;
              watch.disconnect();
              const moved = performance.now();
              const el = document.elementFromPoint(x, y);
              el.dispatchEvent(new MouseEvent("click", { bubbles: true, cancelable: true, clientX: x, clientY: y, detail: 1, view: window }));
              done([el.getAttribute("aria-label") || el.tagName, Math.round(performance.now() - moved), document.getElementById("waiting").textContent]);
            });
            watch.observe(document.getElementById("app"), { childList: true, subtree: true });
            setTimeout(() => (watch.disconnect(), done(["no redraw"])), limit);
          });
          document.elementFromPoint(nx, ny).dispatchEvent(new MouseEvent("click", { bubbles: true, cancelable: true, clientX: nx, clientY: ny, detail: 1, view: window }));
          return landed;
        },
        [[nx, ny], spot, rows, scaled(20000)],
      );
      await settle(page);
      assert.notEqual(result[0], `Revoke key ${b} of “Gus”`, JSON.stringify(result));
      assert.match(result[0], /^Revoke key /, JSON.stringify(result));
      assert.equal(result[2], "The list moved; nothing was revoked. Click again.", JSON.stringify(result));
      // The note asked for a click: it goes when one comes.
      const gone = await page.evaluate(() => {
        const name = document.querySelector(".person strong");
        const r = name.getBoundingClientRect();
        name.dispatchEvent(new MouseEvent("click", { bubbles: true, cancelable: true, clientX: r.left + 2, clientY: r.top + 2, detail: 1, view: window }));
        return document.getElementById("waiting").textContent;
      });
      assert.equal(gone, "");
      page.off("request", noteDelete);
      assert.deepEqual(await working(gus), before);
      assert.deepEqual(deletes, []);
    }

    // The same with a real mouse: it rests on one of Gus's Revokes while the
    // reload moves his rows under it, and the page takes half a second more
    // to draw the move (a busy machine). Pressed 100 ms after the window
    // showed the move, it does nothing and says so; the very next click
    // acts, on the key then under the mouse. The press is judged by when it
    // was made, which its events carry, however late a busy machine brings
    // them to the page.
    {
      const [, b] = await shownWorking(gusCard);
      const before = await working(gus);
      const spot = await revokeSpot(page, b);
      const mouse = await mouseAtTimes(page, spot);
      const rows = await card.locator("tr.key").count();
      await page.evaluate(
        ([id, rows, [x, y], slow]) => {
          window.__moved = null;
          const watch = new MutationObserver(() => {
            if (document.querySelector(`.person[data-card="${id}"]`).querySelectorAll("tr.key").length <= rows) return;
            watch.disconnect();
            const there = document.elementFromPoint(x, y).dataset.target;
            for (const end = performance.now() + slow; performance.now() < end; );
            // The page's own frame comes first: when it ends, the window shows the move.
            requestAnimationFrame(() => (window.__moved = { there, shown: performance.now() }));
          });
          watch.observe(document.getElementById("app"), { childList: true, subtree: true });
        },
        [eve.person.id, rows, spot, AIM_MS + 100],
      );
      const moved = page.waitForFunction(() => window.__moved, null, { polling: "raf", timeout: scaled(20000) });
      await newKey.evaluate((el) => {
        const r = el.getBoundingClientRect();
        el.dispatchEvent(new MouseEvent("click", { bubbles: true, cancelable: true, clientX: r.left + r.width / 2, clientY: r.top + r.height / 2, detail: 1, view: window }));
      });
      const { there, shown } = await (await moved).jsonValue();
      assert.ok(there && there !== b, `under the mouse after the move: ${there}`);
      await mouse.click(shown + 100);
      const [said, clicked] = await page.evaluate(() => [document.getElementById("waiting").textContent, window.__clicks[window.__clicks.length - 1]]);
      assert.ok(clicked - shown < AIM_MS, `the click came ${Math.round(clicked - shown)} ms after the window showed the move`);
      assert.equal(said, "The list moved; nothing was revoked. Click again.", `clicked ${Math.round(clicked - shown)} ms after the window showed the move`);
      // Said next to the pointer, in the window's view, and read out.
      assert.deepEqual(await saidAt(page, spot), { text: said, role: "status", inWindow: true, near: true, onTop: true });
      assert.deepEqual(await working(gus), before);
      await mouse.click();
      await page.waitForFunction((id) => !document.querySelector(`button[data-target="${id}"]`), there, { timeout: scaled(10000) });
      await settle(page);
      const after = await working(gus);
      assert.deepEqual(before.filter((k) => !after.includes(k)), [there]);
    }

    // A resize moves every row: a click at once where a Revoke stood does
    // nothing, and says what happened. The page's content is 1200 px wide
    // at most, so each resize crosses that width, one way or the other (a
    // window already wider moves nothing). The click comes as soon as the
    // page has heard of the resize, which may be after the browser says it
    // resized the window.
    {
      const [a] = await shownWorking(gusCard);
      const before = await working(gus);
      let result = null;
      for (const width of [1100, 1280, 1100, 1280]) {
        const [x, y] = await revokeSpot(page, a);
        await page.evaluate(() => {
          window.resized = new Promise((done) => window.addEventListener("resize", () => done(performance.now()), { once: true }));
        });
        await page.setViewportSize({ width, height: 2000 });
        result = await page.evaluate(async ([x, y]) => {
          const resized = await window.resized;
          const since = performance.now() - resized;
          const el = document.elementFromPoint(x, y);
          el.dispatchEvent(new MouseEvent("click", { bubbles: true, cancelable: true, clientX: x, clientY: y, detail: 1, view: window }));
          return [since, el.getAttribute("aria-label") || el.tagName, document.getElementById("waiting").textContent];
        }, [x, y]);
        // A machine too busy to click within the moment cannot tell: again.
        if (result[0] < AIM_MS - 100) break;
      }
      assert.ok(
        ["The page moved; what you aimed at is no longer there. Nothing was done.", "The list moved; nothing was revoked. Click again."].includes(result[2]),
        JSON.stringify(result),
      );
      await settle(page);
      assert.deepEqual(await working(gus), before);
    }

    // The shell's notice moves no row: a wrong key pasted into the tab says
    // so in the dock, and a click on a Revoke right after it acts.
    {
      pageAllowed.set(page, new Set([401]));
      const stood = await top(gus);
      const [a] = await shownWorking(gusCard);
      const before = await working(gus);
      await paste(page, `${team.url}/#key=wnk_not-this-teams-key`);
      await page.locator("#dock", { hasText: PASTED_REFUSED }).waitFor();
      assert.equal(await top(gus), stood, "the notice moved the list");
      const spot = await revokeSpot(page, a);
      const landed = await page.evaluate(clickSpots, [[...spot, 0]]);
      await page.waitForFunction((id) => !document.querySelector(`button[aria-label^="Revoke key ${id} "]`), a, { timeout: scaled(30000) });
      await settle(page);
      const after = await working(gus);
      assert.deepEqual(before.filter((k) => !after.includes(k)), [a], JSON.stringify(landed));
      pageAllowed.delete(page);
    }

    // Space, then Enter, pressed twice 150 ms apart on a focused Revoke: one
    // key each; the dock names the key revoked, the focus stays in Eve's
    // card, and Tab reaches a button of hers at once.
    for (const press of ["Space", "Enter"]) {
      await pace(page);
      const [aimed] = await shownWorking();
      const had = await working();
      const revoked = await revokedNow();
      await card.getByRole("button", { name: `Revoke key ${aimed} of “Eve”`, exact: true }).focus();
      await page.keyboard.press(press);
      pressedAt.set(page, Date.now());
      await page.waitForTimeout(150);
      await page.keyboard.press(press);
      await revokedRows(revoked + 1);
      await settle(page);
      const left = await working();
      assert.deepEqual(had.filter((k) => !left.includes(k)), [aimed], press);
      await page.locator("#dock .status", { hasText: `Revoked key ${aimed} of “Eve”.` }).waitFor();
      const inCard = () => page.evaluate((id) => {
        const el = document.activeElement;
        const c = el.closest(".person");
        return c && c.dataset.card === id ? el.getAttribute("aria-label") || el.tagName : null;
      }, eve.person.id);
      assert.equal(await inCard(), "Eve", press);
      let reached = null;
      for (let i = 0; i < 3 && !reached; i++) {
        await page.keyboard.press("Tab");
        const now = await inCard();
        if (now && now !== "Eve") reached = now;
      }
      assert.equal(reached, "New key for “Eve”", press);
    }

    // On a phone the key's id and its Revoke are in one view, and a new key's
    // notice, in the dock, moves nothing.
    await page.setViewportSize({ width: 390, height: 2400 });
    await steady(page);
    const stood = await top(eve);
    await pace(page);
    await newKey.click();
    await page.locator("#dock .key-note .notice").last().waitFor();
    await settle(page);
    assert.equal(await top(eve), stood);
    const [third, fourth] = await shownWorking();
    for (const id of [third, fourth]) {
      const seen = await card.locator("tr.key", { hasText: id }).evaluate((row) => {
        const inView = (el) => {
          const r = el.getBoundingClientRect();
          return r.width > 0 && r.left >= 0 && r.right <= window.innerWidth;
        };
        return [inView(row.cells[0]), inView(row.querySelector("button"))];
      });
      assert.deepEqual(seen, [true, true], id);
    }
    const had = await working();
    const shownRevoked = await revokedNow();
    const onPhone = await page.evaluate(clickSpots, [[...(await revokeSpot(page, third)), 0], [...(await revokeSpot(page, fourth)), 450]]);
    await revokedRows(shownRevoked + 2);
    await settle(page);
    const left = await working();
    assert.deepEqual(had.filter((k) => !left.includes(k)).sort(), [third, fourth].sort(), JSON.stringify(onPhone));
    await page.screenshot({ path: path.join(artifacts, "people-phone.png"), fullPage: true });

    // A key whose answer comes after the page was left is shown on return;
    // one whose answer comes after the person came back is shown at once.
    for (const back of ["before", "after"]) {
      const before = new Set((await keysOf(eve)).map((k) => k.id));
      let release;
      const held = new Promise((r) => (release = r));
      await page.route(`**/v1/people/${eve.person.id}/keys`, async (route) => (await held, route.continue()));
      const made = page.waitForResponse((r) => r.url().endsWith(`/v1/people/${eve.person.id}/keys`));
      await pace(page);
      await newKey.click();
      await go(page, "#/guide");
      if (back === "after") await go(page, "#/people");
      release();
      const key = (await (await made).json()).key;
      await page.unroute(`**/v1/people/${eve.person.id}/keys`);
      if (back === "before") await go(page, "#/people");
      const shown = page.locator("#dock .key-note", { hasText: key });
      await shown.waitFor();
      assert.deepEqual([await shown.locator(".notice").innerText(), await shown.locator(".mono").innerText()], ["New key for Eve (shown once):", key], back);
      // Its row is listed too, with no reload.
      const id = (await keysOf(eve)).find((k) => !(before.has(k.id)))?.id;
      await card.locator("tr.key", { hasText: id }).waitFor();
    }

    // A person's key pasted into the administrator's People opens the
    // overview as that person: People is not theirs.
    await paste(page, `${team.url}/#key=${ann.key}`);
    await page.locator("header", { hasText: "Ann" }).waitFor();
    await settle(page);
    assert.equal(new URL(page.url()).hash, "");
    assert.ok(!(await text(page)).includes(NOT_FOUND), await text(page));
    await page.context().close();
    for (const who of [eve, gus]) await teamCall(team.adminKey, "DELETE", `/v1/people/${who.person.id}`);
  });
}

// ---- the dock: what comes moves nothing, and a key shown once reaches whom it was made for ----

// On a team server of their own (`group` "pointer": the longest of them,
// beside the others): the people these cases add and the keys they make
// move no card that another case aims at, and no list it counts.
// Where each note of the band stands against its view, for a failure to show.
const bandDump = (page) => page.evaluate(() => { const box = document.querySelector("#dock .notes"); const v = box.getBoundingClientRect(); return JSON.stringify({ st: box.scrollTop, ch: box.clientHeight, sh: box.scrollHeight, pad: box.style.padding, notes: [...box.children].map((n) => { const r = n.getBoundingClientRect(); return `${n.className} ${(r.top - v.top).toFixed(1)}+${r.height.toFixed(1)} ${n.textContent.slice(0, 30)}`; }) }); });
async function dockCases(group) {
  const server = await startInstance(wendro);
  members.origins[server.url] = "team";
  const call = async (method, route, body) => {
    const r = await fetch(server.url + route, {
      method,
      headers: { Authorization: `Bearer ${server.adminKey}`, ...(body ? { "Content-Type": "application/json" } : {}) },
      body: body ? JSON.stringify(body) : undefined,
    });
    if (!r.ok) throw new Error(`${method} ${route}: ${r.status} ${await r.text()}`);
    return r.status === 204 ? null : r.json();
  };
  const addPerson = async (name) => (await call("POST", "/v1/people", { name })).person;
  // The administrator's People in a window of `viewport`.
  const peoplePage = async (label, viewport, options = {}) => {
    const page = await newPage(await newContext({ viewport, ...options }), label);
    await page.context().grantPermissions(["clipboard-read", "clipboard-write"], { origin: server.url });
    await page.goto(server.url + "/");
    await page.locator("#key").fill(server.adminKey);
    await page.getByRole("button", { name: "Sign in", exact: true }).click();
    await page.getByText("Team server").waitFor();
    await go(page, "#/people");
    return page;
  };
  const newKeyButton = (page, person) => page.locator(`.person[data-card="${person.id}"]`).getByRole("button", { name: "New key" });
  // Enter on the person's New key: the key the server made, once its note stands.
  const newKeyByEnter = async (page, person) => {
    await pace(page);
    const made = page.waitForResponse((r) => r.request().method() === "POST" && r.url().endsWith(`/v1/people/${person.id}/keys`));
    await newKeyButton(page, person).focus();
    await page.keyboard.press("Enter");
    pressedAt.set(page, Date.now());
    const key = (await (await made).json()).key;
    await page.locator("#dock .key-note", { hasText: key }).waitFor();
    await settle(page);
    return key;
  };
  // Keys for `people` made in a row, each by Enter on its person's New key
  // once the key before has come: the keys, in order.
  const keysInRow = async (page, people) => {
    const keys = [];
    for (const person of people) {
      const made = page.waitForResponse((r) => r.request().method() === "POST" && r.url().endsWith(`/v1/people/${person.id}/keys`));
      await newKeyButton(page, person).focus();
      await page.keyboard.press("Enter");
      const key = (await (await made).json()).key;
      await page.locator("#dock .key-note", { hasText: key }).waitFor({ state: "attached" });
      keys.push(key);
    }
    pressedAt.set(page, Date.now());
    await bandStill(page);
    return keys;
  };
  // Whether what `selector` finds inside the note of `key` stands wholly in
  // the band's view and in the window, every line of its text inside each
  // box around it that clips (its own too): nothing of it cut or scrolled away.
  const whole = (page, key, selector) =>
    page.evaluate(
      ([key, selector]) => {
        const note = [...document.querySelectorAll("#dock .key-note")].find((n) => n.textContent.includes(key));
        const el = note && note.querySelector(selector);
        if (!el) return false;
        const range = document.createRange();
        range.selectNodeContents(el);
        const boxes = [el.getBoundingClientRect(), ...range.getClientRects()];
        const within = (r, o) => r.top >= o.top - 1 && r.bottom <= o.bottom + 1 && r.left >= o.left - 1 && r.right <= o.right + 1;
        const clips = [{ top: 0, left: 0, bottom: innerHeight, right: innerWidth }];
        for (let box = el; box && box !== document.body; box = box.parentElement)
          if (getComputedStyle(box).overflowX !== "visible" || getComputedStyle(box).overflowY !== "visible") clips.push(box.getBoundingClientRect());
        return boxes.every((r) => r.height > 0 && clips.every((c) => within(r, c)));
      },
      [key, selector],
    );
  const line = (page) => page.locator("#dock button.more");
  const shownNotes = (page) => page.evaluate(() => [...document.querySelectorAll("#dock .note")].filter((n) => n.offsetHeight > 0 && n.firstElementChild.hasChildNodes()).length);
  // What `selector` finds in the note of `key` (null: the note).
  const keyPart = (page, key, selector) => {
    const note = page.locator("#dock .key-note", { hasText: key });
    return selector ? note.locator(selector).first() : note;
  };

  // The line pressed by the pointer (or tapped, `how`), as a person presses
  // it, until the note of `key` stands wholly in the band's view, its Copy
  // and × with it.
  const lineTo = async (page, key, how = "click") => {
    for (let i = 0; i < 3 * (await shownNotes(page)) + 4; i++) {
      if ((await whole(page, key, "button")) && (await whole(page, key, "button.dismiss"))) return;
      await pace(page);
      await line(page)[how]();
      pressedAt.set(page, Date.now());
      await drawn(page);
    }
    assert.fail(`the line did not bring ${key} into view: ${await bandDump(page)}`);
  };

  // The pointer that leaves the band and comes back, and the copies in a
  // row: the longest of the dock's cases, in a line and on a server of their own.
  if (group === "pointer") {
    await test("a key that comes while the pointer rests on the newest key's × or Copy waits below however long the pointer stays away: back after 0.1, 2.5 or 5 s, a click acts on the key it was aimed at, and × asks first, at 390 × 800, 1,280 × 900 and 320 × 640; nothing in the band moves meanwhile, and the line brings the new key", async () => {
      // The window, and the steps on it one after another: the button of the
      // newest key that the pointer rests on while the next key comes, how
      // far up the pointer then goes (0: 8 px over the band's top edge), how
      // long it stays away (at least: on a busy machine it comes back later,
      // and the band keeps still however late), and for × the answer to its
      // question. The first step starts from four keys, the newest brought
      // into view by the line; each next one aims at the key that came.
      const cases = [
        [{ width: 390, height: 800 }, [["Dismiss", 120, 2500, false], ["Copy", 120, 5000], ["Copy", 0, 100]]],
        [{ width: 1280, height: 900 }, [["Copy", 120, 2500], ["Dismiss", 120, 5000, true], ["Dismiss", 0, 100, false]]],
        [{ width: 320, height: 640 }, [["Copy", 0, 2500], ["Dismiss", 120, 5000, false]]],
      ];
      let made = 0;
      for (const [viewport, steps] of cases) {
        const people = [];
        for (let i = 0; i < 4 + steps.length; i++) people.push(await addPerson(`Back ${(made += 1)}`));
        const page = await peoplePage("dock back", viewport);
        const asked = [];
        let yes = false;
        page.on("dialog", (d) => (asked.push(d.message()), yes ? d.accept() : d.dismiss()).catch(() => {}));
        const keys = await keysInRow(page, people.slice(0, 4));
        for (const [i, [aim, up, away, answer]] of steps.entries()) {
          const name = `${viewport.width} × ${viewport.height}, ${aim}, ${up ? `${up} px up` : "over the top edge"}, ${away} ms away`;
          const [d, e] = people.slice(3 + i);
          const key = keys[3 + i];
          await lineTo(page, key);
          const b = await page.getByRole("button", { name: `${aim} the key for ${d.name}`, exact: true }).boundingBox();
          const spot = [b.x + b.width / 2, b.y + b.height / 2];
          await page.mouse.move(...spot);
          await drawn(page);
          await pace(page);
          const madeE = page.waitForResponse((r) => r.request().method() === "POST" && r.url().endsWith(`/v1/people/${e.id}/keys`));
          await newKeyButton(page, e).focus();
          await page.keyboard.press("Enter");
          pressedAt.set(page, Date.now());
          const keyE = (await (await madeE).json()).key;
          keys.push(keyE);
          await page.locator("#dock .key-note", { hasText: keyE }).waitFor({ state: "attached" });
          await drawn(page);
          assert.equal(await line(page).innerText(), "A new key waits below", name);
          // From now on, by the page's clock: where each note of the band
          // stands in each frame, and when the pointer first left the band.
          await page.evaluate(() => {
            const dock = document.getElementById("dock");
            const w = (window.__back = { tops: [], left: null });
            addEventListener("pointermove", (ev) => window.__back === w && w.left === null && !dock.contains(ev.target) && (w.left = ev.timeStamp), true);
            const frame = () => {
              if (window.__back !== w) return;
              w.tops.push([performance.now(), [...dock.querySelectorAll(".notes > *")].map((n) => Math.round(n.getBoundingClientRect().top)).join()]);
              requestAnimationFrame(frame);
            };
            requestAnimationFrame(frame);
          });
          await page.waitForFunction(() => window.__back.tops.length > 1, null, { polling: "raf" });
          const band = await page.locator("#dock").boundingBox();
          const out = [spot[0], up ? spot[1] - up : band.y - 8];
          yes = !!answer;
          const clip = await withClipboard(async () => {
            await page.evaluate(() => navigator.clipboard.writeText("nothing copied"));
            await page.mouse.move(...out, { steps: 2 });
            await page.waitForFunction((ms) => window.__back.left !== null && performance.now() >= window.__back.left + ms - 150, away, { polling: "raf", timeout: away + scaled(10000) });
            await page.mouse.move(...spot, { steps: 2 });
            await page.waitForFunction((ms) => performance.now() >= window.__back.left + ms, away, { polling: "raf" });
            await page.mouse.down();
            await page.mouse.up();
            await drawn(page);
            return page.evaluate(() => navigator.clipboard.readText());
          });
          const [left, clicked, tops] = await page.evaluate(() => [window.__back.left, window.__clicks.at(-1), window.__back.tops, (window.__back = null)]);
          const shown = await page.locator("#dock .key-note").allInnerTexts();
          const has = (text) => shown.some((t) => t.includes(text));
          const still = [...new Set(tops.filter(([t]) => t < clicked).map(([, at]) => at))];
          const said = await saidAt(page, spot);
          const seen = JSON.stringify({ away: Math.round(clicked - left), asked, said: said.text, still });
          assert.ok(clicked - left >= away, `${name}: ${seen}`);
          // Nothing moved while the pointer was away, however long: E's key
          // is never dismissed nor copied, and the click acted on D's.
          assert.equal(still.length, 1, `${name}: the band moved while the pointer was away: ${seen}`);
          assert.ok(has(keyE), `${name}: E's key went: ${seen}`);
          assert.equal(said.text, "", `${name}: ${seen}`);
          if (aim === "Copy") {
            assert.equal(clip, key, `${name}: the clipboard holds ${clip === keyE ? "E's key" : clip}: ${seen}`);
            assert.deepEqual(asked, [], name);
            // D's note says whose key was copied, where the pointer is.
            const copied = await page.evaluate(([x, y]) => document.elementFromPoint(x, y)?.closest(".key-note")?.textContent, spot);
            assert.match(copied || "", new RegExp(`^Copied the new key for ${d.name}\\.`), `${name}: ${seen}`);
          } else {
            assert.equal(clip, "nothing copied", `${name}: ${seen}`);
            assert.deepEqual(asked, [`Dismiss the key for ${d.name} without copying it? It is shown once.`], name);
            assert.equal(has(key), !answer, `${name}: ${seen}`);
          }
          asked.length = 0;
          yes = false;
        }
        // The key that came last, never copied, is brought by the line too.
        await lineTo(page, keys.at(-1));
        await page.context().close();
      }
    });

    await test("at 320 × 640, keys made in a row and copied by pointer oldest first, clicks 300–500 ms apart: each Copy stands still under the resting pointer, beside the notes of the keys copied before, which stay and say whose key was copied, and each click copies its own person's key", async () => {
      // How many keys; how long the pointer rests on each Copy before its click.
      for (const [count, rest] of [[4, 300], [12, 500]]) {
        const people = [];
        for (let i = 1; i <= count; i++) people.push(await addPerson(`Row ${count}-${i}`));
        const page = await peoplePage("dock copies", { width: 320, height: 640 });
        const keys = await keysInRow(page, people);
        for (const [i, key] of keys.entries()) {
          const who = people[i].name;
          const name = `${count} keys, ${who}`;
          if (!(await whole(page, key, "button"))) await wheelBand(page, keyPart(page, key, "button"), "top");
          const label = `Copy the key for ${who}`;
          const b = await page.locator("#dock .key-note", { hasText: key }).getByRole("button", { name: label, exact: true }).boundingBox();
          const spot = [b.x + b.width / 2, b.y + b.height / 2];
          const clip = await withClipboard(async () => {
            await page.evaluate(() => navigator.clipboard.writeText("nothing copied"));
            await page.mouse.move(...spot);
            // From when the page saw the pointer there, by its clock: what
            // stands under it in each frame.
            await page.waitForFunction(([x, y]) => window.__mouseAt && Math.abs(window.__mouseAt[0] - x) < 1 && Math.abs(window.__mouseAt[1] - y) < 1, spot, { polling: "raf" });
            await page.evaluate(([x, y]) => {
              const w = (window.__under = { at: window.__mouseAt[2], seen: [] });
              const frame = () => window.__under === w && (w.seen.push([performance.now(), document.elementFromPoint(x, y)?.getAttribute("aria-label") ?? null]), requestAnimationFrame(frame));
              requestAnimationFrame(frame);
            }, spot);
            await page.waitForFunction((rest) => performance.now() >= window.__under.at + rest, rest, { polling: "raf", timeout: scaled(10000) });
            await page.mouse.down();
            await page.mouse.up();
            await drawn(page);
            return page.evaluate(() => navigator.clipboard.readText());
          });
          const under = await page.evaluate(() => [window.__under.seen.filter(([t]) => t < window.__clicks.at(-1)).map(([, l]) => l), (window.__under = null)][0]);
          const said = await page.evaluate(() => document.getElementById("waiting").textContent);
          const seen = JSON.stringify({ under: [...new Set(under)], said, band: await bandDump(page) });
          assert.ok(under.length && under.every((l) => l === label), `${name}: the Copy moved from under the pointer: ${seen}`);
          // Nothing moved where the pointer rests: the click copies the key
          // it was aimed at, and the note says whose.
          assert.equal(clip, key, `${name}: the clipboard holds ${clip === "nothing copied" ? "what it held" : "another key"}: ${seen}`);
          assert.equal(await page.locator("#dock .key-note", { hasText: `Copied the new key for ${who}.` }).count(), 1, `${name}: ${seen}`);
        }
        const copied = await page.locator("#dock .key-note").allInnerTexts();
        assert.deepEqual(copied.map((t) => t.split("\n")[0]), people.map((p) => `Copied the new key for ${p.name}.`));
        await page.context().close();
      }
    });
    await server.stop();
    assert.doesNotMatch(server.stderr(), SANITIZER_REPORT, server.stderr());
    return;
  }

  await test("a key that comes while the pointer rests on another key's Copy or × moves nothing under it: a click 500 or 800 ms later acts on the key aimed at (× asking first), at 390 × 800 and 1,280 × 900, the key reached by the wheel or by the line; the band says the new key waits below, stays as it stood once the pointer has left, and shows the new key when the line is pressed", async () => {
    const rs = [];
    for (const name of ["RS a", "RS b", "RS c", "RS d", "RS e"]) rs.push(await addPerson(name));
    // The window; how the band came to RS a's key (the person's wheel, or its
    // line); the button the pointer rests on; when the click comes after RS e's key.
    const cases = [
      [{ width: 390, height: 800 }, "wheel", "Copy", 500],
      [{ width: 390, height: 800 }, "line", "Dismiss", 800],
      [{ width: 1280, height: 900 }, "wheel", "Dismiss", 800],
      [{ width: 1280, height: 900 }, "line", "Copy", 500],
    ];
    for (const [viewport, reach, aim, wait] of cases) {
      const name = `${viewport.width} × ${viewport.height}, ${reach}, ${aim}, ${wait} ms`;
      const page = await peoplePage("dock rest", viewport);
      const asked = [];
      page.on("dialog", (d) => (asked.push(d.message()), d.dismiss().catch(() => {})));
      allow(page, 401);
      await paste(page, `${server.url}/#key=wnk_not-this-teams-key`);
      await page.locator("#dock", { hasText: PASTED_REFUSED }).waitFor();
      const keys = [];
      for (const person of rs.slice(0, 4)) keys.push(await newKeyByEnter(page, person));
      // RS e's key is being made: its answer waits until the pointer rests
      // on RS a's key, or, on a machine so slow that the band took long to
      // come there, until well within the page's time for a call. Either way
      // it comes to a band the person has used: the rule is the same.
      let release;
      const held = new Promise((r) => (release = r));
      const keysOfE = `**/v1/people/${rs[4].id}/keys`;
      await page.route(keysOfE, async (route) => {
        let timer;
        await Promise.race([held, new Promise((r) => (timer = setTimeout(r, CALL_MS - 5000)))]);
        clearTimeout(timer);
        await route.continue();
      });
      const madeE = page.waitForResponse((r) => r.request().method() === "POST" && r.url().endsWith(`/v1/people/${rs[4].id}/keys`));
      await pace(page);
      await newKeyButton(page, rs[4]).focus();
      await page.keyboard.press("Enter");
      await page.locator("#dock", { hasText: "Making a key for “RS e”…" }).waitFor();
      // RS a's key brought into view, and the pointer on its button.
      if (reach === "wheel") await wheelBand(page, keyPart(page, keys[0], null));
      else await lineTo(page, keys[0]);
      const label = `${aim === "Copy" ? "Copy" : "Dismiss"} the key for RS a`;
      const target = page.locator("#dock .key-note", { hasText: keys[0] }).getByRole("button", { name: label, exact: true });
      assert.ok(await whole(page, keys[0], aim === "Copy" ? "button" : "button.dismiss"), `${name}: RS a's key is not in view ${await bandDump(page)}`);
      const b = await target.boundingBox();
      const spot = [b.x + b.width / 2, b.y + b.height / 2];
      await page.mouse.move(...spot);
      await drawn(page);
      // Where RS a's note stands in every frame from now on.
      await page.evaluate((key) => {
        const tops = (window.__bandTops = []);
        const note = [...document.querySelectorAll("#dock .key-note")].find((n) => n.textContent.includes(key));
        const frame = () => window.__bandTops === tops && (tops.push(note.isConnected ? Math.round(note.getBoundingClientRect().top) : null), requestAnimationFrame(frame));
        requestAnimationFrame(frame);
      }, keys[0]);
      release();
      const keyE = (await (await madeE).json()).key;
      await page.unroute(keysOfE);
      await page.locator("#dock .key-note", { hasText: keyE }).waitFor({ state: "attached" });
      await page.evaluate(() => (window.__came = performance.now()));
      await drawn(page);
      const waits = await line(page).innerText();
      if (viewport.width === 390 && aim === "Copy") await page.screenshot({ path: path.join(artifacts, "dock-key-waits-390.png") });
      let under, tops;
      const clip = await withClipboard(async () => {
        await page.evaluate(() => navigator.clipboard.writeText("nothing copied"));
        await page.waitForFunction((wait) => performance.now() >= window.__came + wait, wait, { polling: "raf" });
        under = await page.evaluate(([x, y]) => document.elementFromPoint(x, y)?.getAttribute("aria-label"), spot);
        tops = await page.evaluate(() => window.__bandTops.slice());
        await page.mouse.down();
        await page.mouse.up();
        await drawn(page);
        return page.evaluate(() => navigator.clipboard.readText());
      });
      const left = await page.locator("#dock .key-note .mono").allInnerTexts();
      const seen = JSON.stringify({ under, asked, tops: [...new Set(tops)] });
      assert.equal(under, label, `${name}: ${seen}`);
      assert.ok(tops.length && tops.every((t) => t === tops[0]), `${name}: RS a's note moved: ${seen}`);
      // RS e's key waits, and those made before it that have not been in view.
      assert.match(waits, /^(A new key waits|[2-5] new keys wait) below$/, name);
      if (aim === "Copy") assert.equal(clip, keys[0], `${name}: ${seen}`);
      else {
        assert.equal(clip, "nothing copied", name);
        assert.deepEqual(asked, ["Dismiss the key for RS a without copying it? It is shown once."], name);
      }
      for (const k of [...keys.slice(aim === "Copy" ? 1 : 0), keyE]) assert.ok(left.includes(k), `${name}: a key went; ${seen}`);
      // The pointer leaves, and the band stands as it stood while it stays
      // away: RS e's key waits until the line is pressed.
      await page.mouse.move(viewport.width / 2, 20, { steps: 2 });
      await bandStill(page);
      const after = await page.evaluate(() => [window.__bandTops.at(-1), (window.__bandTops = null)][0]);
      assert.equal(after, tops[0], `${name}: RS a's note moved once the pointer left`);
      assert.equal(await line(page).innerText(), waits, name);
      assert.equal(await whole(page, keyE, "button"), false, name);
      await lineTo(page, keyE);
      await page.context().close();
    }
  });

  await test("on a touch screen, keys made from the keyboard, a key that comes waits below: a tap 1.5 or 2.5 s later where the newest key's Copy stood copies that key, whether or not the band was touched before, and the line brings the new one, at 390 × 800", async () => {
    // How many keys come before the fifth, and how long after it the tap comes.
    for (const [count, wait] of [[1, 1500], [4, 2500]]) {
      const viewport = { width: 390, height: 800 };
      const name = `${count} keys, ${wait} ms`;
      const people = [];
      for (let i = 1; i <= count + 1; i++) people.push(await addPerson(`Tap ${count}-${i}`));
      const [d, e] = people.slice(-2);
      const page = await peoplePage("dock tap", viewport, { hasTouch: true });
      const keys = [];
      for (const p of people.slice(0, count)) keys.push(await newKeyByEnter(page, p));
      const key = keys.at(-1);
      // One key stands in a band never touched; of four, the person taps
      // the line until the newest is in view.
      await lineTo(page, key, "tap");
      // The person brings E's New key into view before they press it. A
      // tap of Playwright's own scrolls and taps at once: the page rightly
      // refuses a touch where it has just scrolled another control away.
      await wheelTo(page, newKeyButton(page, e));
      const copyD = `Copy the key for ${d.name}`;
      const b = await page.getByRole("button", { name: copyD, exact: true }).boundingBox();
      const spot = [b.x + b.width / 2, b.y + b.height / 2];
      // From now on, by the page's clock: what stands at the spot in each
      // frame, and when E's key came.
      await page.evaluate(([x, y, n]) => {
        const w = (window.__tap = { under: [], came: null });
        const dock = document.getElementById("dock");
        new MutationObserver(() => w.came === null && dock.querySelectorAll(".key-note").length > n && (w.came = performance.now())).observe(dock, { childList: true, subtree: true });
        const frame = () => window.__tap === w && (w.under.push([performance.now(), document.elementFromPoint(x, y)?.getAttribute("aria-label") ?? null]), requestAnimationFrame(frame));
        requestAnimationFrame(frame);
      }, [...spot, count]);
      await pace(page);
      const made = page.waitForResponse((r) => r.request().method() === "POST" && r.url().endsWith(`/v1/people/${e.id}/keys`));
      await newKeyButton(page, e).focus();
      await page.keyboard.press("Enter");
      pressedAt.set(page, Date.now());
      const keyE = (await (await made).json()).key;
      await page.waitForFunction((wait) => window.__tap.came !== null && performance.now() >= window.__tap.came + wait, wait, { polling: "raf" });
      const waits = await line(page).innerText();
      const clip = await withClipboard(async () => {
        await page.evaluate(() => navigator.clipboard.writeText("nothing copied"));
        await page.touchscreen.tap(...spot);
        await drawn(page);
        return page.evaluate(() => navigator.clipboard.readText());
      });
      const under = await page.evaluate(() => [window.__tap.under.filter(([t]) => t < window.__clicks.at(-1)).map(([, l]) => l), (window.__tap = null)][0]);
      const seen = JSON.stringify({ under: [...new Set(under)], said: await page.evaluate(() => document.getElementById("waiting").textContent) });
      assert.ok(under.length && under.every((l) => l === copyD), `${name}: the band moved under the finger: ${seen}`);
      assert.equal(clip, key, `${name}: the clipboard holds ${clip === keyE ? "E's key" : clip}: ${seen}`);
      await page.getByText(`Copied the new key for ${d.name}.`, { exact: true }).waitFor();
      assert.equal(waits, "A new key waits below", name);
      // E's key, never copied, comes into view when the line is tapped.
      assert.equal(await page.locator("#dock .key-note", { hasText: keyE }).count(), 1, name);
      await line(page).tap();
      await page.waitForFunction((key) => {
        const note = [...document.querySelectorAll("#dock .key-note")].find((n) => n.textContent.includes(key));
        const v = document.querySelector("#dock .notes").getBoundingClientRect();
        const r = note.querySelector("button").getBoundingClientRect();
        return r.top >= v.top - 1 && r.bottom <= v.bottom + 1;
      }, keyE, { timeout: scaled(5000) });
      await page.context().close();
    }
  });

  await test("a key never copied is never lost to one click: its × asks first, naming whose key it is, with the id where two people share the name, and No keeps the key, by pointer and by keyboard; once copied, × asks nothing", async () => {
    const [one, twin, other] = [await addPerson("Di Once"), await addPerson("Di Twin"), await addPerson("Di Twin")];
    const page = await peoplePage("dock ask", { width: 390, height: 800 });
    const asked = [];
    let yes = false;
    page.on("dialog", (d) => (asked.push(d.message()), yes ? d.accept() : d.dismiss()).catch(() => {}));
    const keys = [];
    for (const p of [one, twin, other]) keys.push(await newKeyByEnter(page, p));
    const dismissOf = (i) => keyPart(page, keys[i], "button.dismiss");
    const kept = async (i) => (await page.locator("#dock .key-note", { hasText: keys[i] }).count()) === 1;
    // By pointer, No: the key stays, whole, and nothing else moved.
    await lineTo(page, keys[0]);
    await dismissOf(0).click();
    assert.deepEqual(asked.splice(0), ["Dismiss the key for Di Once without copying it? It is shown once."]);
    assert.ok(await kept(0));
    assert.ok(await whole(page, keys[0], ".mono"));
    // By keyboard, on a key whose person shares a name: named with the id.
    await lineTo(page, keys[1]);
    await dismissOf(1).focus();
    await page.keyboard.press("Enter");
    assert.deepEqual(asked.splice(0), [`Dismiss the key for Di Twin (${twin.id}) without copying it? It is shown once.`]);
    assert.ok(await kept(1));
    // Yes dismisses the key asked about, and no other.
    yes = true;
    await pace(page);
    await lineTo(page, keys[2]);
    await dismissOf(2).click();
    assert.deepEqual(asked.splice(0), [`Dismiss the key for Di Twin (${other.id}) without copying it? It is shown once.`]);
    await page.locator("#dock .key-note", { hasText: keys[2] }).waitFor({ state: "detached" });
    assert.ok((await kept(0)) && (await kept(1)));
    // Copied, the key's × asks nothing.
    await lineTo(page, keys[0]);
    await withClipboard(async () => {
      await keyPart(page, keys[0], "button").click();
      await page.getByText("Copied the new key for Di Once.", { exact: true }).waitFor();
    });
    await pace(page);
    await page.locator("#dock .key-note", { hasText: "Copied the new key for Di Once." }).getByRole("button", { name: "Dismiss the key for Di Once", exact: true }).click();
    await page.getByText("Copied the new key for Di Once.", { exact: true }).waitFor({ state: "detached" });
    assert.deepEqual(asked, []);
    await page.context().close();
  });

  await test("what a click did not do is said next to it, inside the window, and read out: a click where a key's Copy stood just before a resize moved it does nothing and says so beside the pointer, and the next click on that Copy copies its key, at 390 × 800, 1,280 × 900 and 320 × 640", async () => {
    // The window and the width it is resized to, which moves the Copy.
    const cases = [[{ width: 390, height: 800 }, 460], [{ width: 1280, height: 900 }, 560], [{ width: 320, height: 640 }, 380]];
    for (const [viewport, width] of cases) {
      const name = `${viewport.width} × ${viewport.height} to ${width}`;
      const [a, b] = [await addPerson(`Said A${viewport.width}`), await addPerson(`Said B${viewport.width}`)];
      const page = await peoplePage("dock said", viewport);
      await newKeyByEnter(page, a);
      const key = await newKeyByEnter(page, b);
      await lineTo(page, key);
      const copy = keyPart(page, key, "button");
      const box = await copy.boundingBox();
      const spot = [box.x + box.width / 2, box.y + box.height / 2];
      await page.mouse.move(...spot);
      await drawn(page);
      // The click comes as soon as the page has heard of the resize, at the
      // point where the Copy stood: the mouse rested on it.
      await page.evaluate(() => {
        window.__resized = new Promise((done) => addEventListener("resize", () => done(performance.now()), { once: true }));
      });
      const clip = await withClipboard(async () => {
        await page.evaluate(() => navigator.clipboard.writeText("nothing copied"));
        await page.setViewportSize({ width, height: viewport.height });
        const landed = await page.evaluate(async ([x, y]) => {
          const resized = await window.__resized;
          await new Promise((r) => requestAnimationFrame(r));
          const el = document.elementFromPoint(x, y);
          el.dispatchEvent(new MouseEvent("click", { bubbles: true, cancelable: true, clientX: x, clientY: y, detail: 1, view: window }));
          return { since: performance.now() - resized, on: el.getAttribute("aria-label") || el.tagName };
        }, spot);
        await drawn(page);
        return { landed, text: await page.evaluate(() => navigator.clipboard.readText()) };
      });
      const said = await saidAt(page, spot);
      const seen = JSON.stringify({ ...clip.landed, said, moved: await copy.boundingBox() });
      assert.notEqual(clip.landed.on, `Copy the key for ${b.name}`, `${name}: the resize left the Copy under the pointer: ${seen}`);
      assert.equal(clip.text, "nothing copied", `${name}: ${seen}`);
      assert.deepEqual(said, { text: NOTES_MOVED, role: "status", inWindow: true, near: true, onTop: true }, `${name}: ${seen}`);
      // The next click on the aimed key's Copy, where it stands now, copies it.
      await steady(page);
      await withClipboard(async () => {
        await copy.click();
        await page.getByText(`Copied the new key for ${b.name}.`, { exact: true }).waitFor();
        assert.equal(await page.evaluate(() => navigator.clipboard.readText()), key, name);
      });
      assert.equal((await saidAt(page, spot)).text, "", name);
      await page.context().close();
    }
  });

  await test("a status line between two keys that grows while the pointer is away keeps the key the pointer left still: back on the newest key's Copy, the click copies that key, at 500 × 800 and 700 × 900", async () => {
    const reason = "The people store could not be written: the disk is full. Free some room on the server's disk and try again; nobody was removed.";
    for (const viewport of [{ width: 500, height: 800 }, { width: 700, height: 900 }]) {
      const name = `${viewport.width} × ${viewport.height}`;
      const [c, d] = [await addPerson(`Grow C${viewport.width}`), await addPerson(`Grow D${viewport.width}`)];
      const page = await peoplePage("dock grow", viewport);
      allow(page, 500);
      page.on("dialog", (q) => q.accept().catch(() => {}));
      const older = await newKeyByEnter(page, c);
      const key = await newKeyByEnter(page, d);
      await lineTo(page, key);
      // C's key shows in part above D's status line and D's key.
      const shows = await keyPart(page, older, null).evaluate((n) => n.getBoundingClientRect().bottom > n.closest(".notes").getBoundingClientRect().top + 1);
      assert.ok(shows, `${name}: C's key is out of view: ${await bandDump(page)}`);
      const copy = keyPart(page, key, "button");
      const b = await copy.boundingBox();
      const spot = [b.x + b.width / 2, b.y + b.height / 2];
      await page.mouse.move(...spot);
      await drawn(page);
      // The pointer goes up to D's card, and Remove there fails: the reason
      // takes more lines than the sentence it replaces in D's status line.
      await page.route(`**/v1/people/${d.id}`, (route) => route.fulfill({ status: 500, contentType: "application/json", body: JSON.stringify({ error: reason }) }));
      await page.mouse.move(spot[0], viewport.height / 2, { steps: 2 });
      const remove = page.locator(`.person[data-card="${d.id}"]`).getByRole("button", { name: /^Remove/ });
      await wheelTo(page, remove);
      await steady(page);
      const r = await remove.boundingBox();
      await page.mouse.move(r.x + r.width / 2, r.y + r.height / 2, { steps: 2 });
      await page.mouse.down();
      await page.mouse.up();
      await page.locator("#dock .note", { hasText: reason }).waitFor();
      await drawn(page);
      await page.unroute(`**/v1/people/${d.id}`);
      const moved = await copy.boundingBox();
      assert.ok(Math.abs(moved.y - b.y) < 1, `${name}: D's Copy moved from ${Math.round(b.y)} to ${Math.round(moved.y)}: ${await bandDump(page)}`);
      const clip = await withClipboard(async () => {
        await page.evaluate(() => navigator.clipboard.writeText("nothing copied"));
        await page.mouse.move(...spot, { steps: 2 });
        await page.mouse.down();
        await page.mouse.up();
        await drawn(page);
        return page.evaluate(() => navigator.clipboard.readText());
      });
      assert.equal(clip, key, `${name}: the clipboard holds ${clip === older ? "C's key" : clip}`);
      await page.context().close();
    }
  });

  await test("two people of one name: each key's note names its person whole, with their id, in the window and unclipped, at 390 × 800 and 320 × 640, and the key can be brought wholly into view", async () => {
    const kays = [await addPerson("Kay Keyboard"), await addPerson("Kay Keyboard")];
    for (const viewport of [{ width: 390, height: 800 }, { width: 320, height: 640 }]) {
      const page = await peoplePage("dock names", viewport);
      const keys = [];
      for (const kay of kays) keys.push(await newKeyByEnter(page, kay));
      for (const [i, kay] of kays.entries()) {
        const note = page.locator("#dock .key-note", { hasText: keys[i] });
        assert.equal(await note.locator(".who").innerText(), `New key for Kay Keyboard (${kay.id})`);
        await wheelBand(page, keyPart(page, keys[i], ".who"), "top");
        assert.ok(await whole(page, keys[i], ".who"), `${viewport.width} px: ${kay.id}'s name is cut or out of view`);
        await wheelBand(page, keyPart(page, keys[i], ".mono"), "bottom");
        assert.ok(await whole(page, keys[i], ".mono"), `${viewport.width} px: ${kay.id}'s key cannot be brought wholly into view`);
      }
      await page.screenshot({ path: path.join(artifacts, `dock-same-name-${viewport.width}.png`) });
      await page.context().close();
    }
  });

  await test("three keys for one person, made by Enter: Tab from New key goes through them newest first, Copy then ×, then on to Remove, and Shift+Tab back; with a note standing, forward Tab from the page's last control leaves the dock for the header", async () => {
    const tri = await addPerson("Tri Keys");
    const page = await peoplePage("dock keyboard", { width: 1280, height: 900 });
    for (let i = 0; i < 3; i++) await newKeyByEnter(page, tri);
    const notes = await page.locator("#dock .key-note").evaluateAll((ns) => ns.map((n) => n.dataset.note));
    const at = () =>
      page.evaluate(() => {
        const el = document.activeElement;
        const note = el.closest("#dock .key-note");
        return [el.getAttribute("aria-label") || el.textContent.trim(), note ? note.dataset.note : el.closest("header, nav") ? "top" : el.closest("#dock") ? "dock" : "page"];
      });
    const stops = [2, 1, 0].flatMap((i) => [["Copy the key for Tri Keys", notes[i]], ["Dismiss the key for Tri Keys", notes[i]]]);
    await newKeyButton(page, tri).focus();
    const forward = [];
    for (let i = 0; i <= stops.length; i++) (await page.keyboard.press("Tab"), forward.push(await at()));
    assert.deepEqual(forward, [...stops, ["Remove “Tri Keys”", "page"]]);
    const back = [];
    for (let i = 0; i <= stops.length; i++) (await page.keyboard.press("Shift+Tab"), back.push(await at()));
    assert.deepEqual(back, [...stops.slice().reverse(), ["New key for “Tri Keys”", "page"]]);
    // Forward from the page's last control: through the dock and out of it.
    await page.evaluate(() => [...document.querySelectorAll("#app button, #app a[href], #app input, #app select")].filter((el) => el.offsetParent).pop().focus());
    const path = [];
    for (let i = 0; i < 40 && (path.length === 0 || path[path.length - 1][1] !== "top"); i++) (await page.keyboard.press("Tab"), path.push(await at()));
    assert.equal(path[path.length - 1][1], "top", JSON.stringify(path));
    await page.context().close();
  });

  await test("the band's line shows every note it counts in turn, above and below, until each key's Copy has been in view: by pointer, touch and keyboard, at 390 × 800 and 320 × 640", async () => {
    const people = [];
    for (let i = 1; i <= 4; i++) people.push(await addPerson(`Line ${i}`));
    for (const [viewport, how] of [[{ width: 390, height: 800 }, "click"], [{ width: 390, height: 800 }, "tap"], [{ width: 320, height: 640 }, "Enter"]]) {
      const page = await peoplePage("dock line", viewport, how === "tap" ? { hasTouch: true } : {});
      const keys = [];
      for (const p of people) keys.push(await newKeyByEnter(page, p));
      const n = await shownNotes(page);
      const inView = new Set();
      if (how === "Enter") await line(page).focus();
      for (let i = 0; i < 3 * n + 4 && inView.size < keys.length; i++) {
        if (how === "click") await line(page).click();
        else if (how === "tap") await line(page).tap();
        else await page.keyboard.press("Enter");
        await drawn(page);
        for (const k of keys) if (await whole(page, k, "button")) inView.add(k);
      }
      assert.equal(inView.size, keys.length, `${viewport.width} px by ${how}: ${inView.size} of ${keys.length} keys' Copy came into view in ${3 * n + 4} presses`);
      await page.context().close();
    }
  });

  await test("Sign out with a key never copied asks first, naming whose it is, and keeps the key when the answer is No; once it is copied, Sign out asks nothing", async () => {
    const sy = await addPerson("Sy Out");
    const page = await peoplePage("dock sign out", { width: 390, height: 800 });
    const key = await newKeyByEnter(page, sy);
    const asked = [];
    page.on("dialog", (d) => (asked.push(d.message()), d.dismiss().catch(() => {})));
    await page.getByRole("button", { name: "Sign out", exact: true }).click();
    await settle(page);
    assert.deepEqual(asked, [`The new key for Sy Out (${sy.id}) was never copied. Sign out and lose it?`]);
    assert.equal(await page.locator("#dock .key-note .mono").innerText(), key);
    assert.equal(await page.getByText("Team server").count(), 1);
    await withClipboard(async () => {
      await page.getByRole("button", { name: "Copy the key for Sy Out", exact: true }).click();
      await page.getByText("Copied the new key for Sy Out.", { exact: true }).waitFor();
    });
    await page.getByRole("button", { name: "Sign out", exact: true }).click();
    await page.getByRole("button", { name: "Sign in", exact: true }).waitFor();
    assert.equal(asked.length, 1);
    await page.context().close();
  });

  await test("two actions at once on People each say their own result: a removal's is not replaced by a new key's", async () => {
    const [gone, kept] = [await addPerson("Rem Oved"), await addPerson("Kee Pmade")];
    const page = await peoplePage("dock two actions", { width: 1280, height: 900 });
    page.on("dialog", (d) => d.accept().catch(() => {}));
    let release;
    const held = new Promise((r) => (release = r));
    for (const route of [`**/v1/people/${gone.id}`, `**/v1/people/${kept.id}/keys`]) await page.route(route, async (r) => (await held, r.continue()));
    await page.getByRole("button", { name: "Remove “Rem Oved”", exact: true }).click();
    await newKeyButton(page, kept).click();
    await page.waitForFunction(() => document.getElementById("dock").textContent.includes("Making a key"));
    const answered = Promise.all([
      page.waitForResponse((r) => r.request().method() === "DELETE" && r.url().endsWith(`/v1/people/${gone.id}`)),
      page.waitForResponse((r) => r.request().method() === "POST" && r.url().endsWith(`/v1/people/${kept.id}/keys`)),
    ]);
    release();
    await answered;
    await page.locator("#dock .status", { hasText: "Made a new key for “Kee Pmade”." }).waitFor();
    await settle(page);
    const said = await page.locator("#dock .status").allInnerTexts();
    assert.ok(said.includes("Removed “Rem Oved”.") && said.includes("Made a new key for “Kee Pmade”."), JSON.stringify(said));
    await page.context().close();
  });

  await server.stop();
  assert.doesNotMatch(server.stderr(), SANITIZER_REPORT, server.stderr());
}

const SAVABLE_DISPOSITIONS = new Set(["lesson", "searchable note", "replace note"]);

const TEAMS_TOML = (port, key) => `
[[teams]]
name = "acme"
url = "${team.url}"
key = "${key}"
folders = ["${SHOP}"]

[[teams]]
name = "wrong key"
url = "${team.url}"
key = "wnk_not-a-key-of-this-team"
folders = ["${SHOP}"]

[[teams]]
name = "gone"
url = "http://127.0.0.1:${port}"
key = "wnk_unused"
folders = ["${SHOP}"]
`;

const SAVED = "Saved. A server that runs now keeps its settings until it starts again.";

// Saves an edit of the raw text, on the side tab.
async function saveRaw(page, edit) {
  await go(page, "#/config");
  await page.getByRole("button", { name: "Raw text", exact: true }).click();
  const area = page.getByLabel("Configuration text");
  await area.fill(edit(await area.inputValue()));
  await clickTwice(page, "Config: Save (raw text)", page.getByRole("button", { name: "Save", exact: true }), sideRequests, "PUT /v1/config");
  assert.equal(await page.locator("#dock .status").innerText(), SAVED);
}

// The Setup and Import cases, in a second tab of the local server, run beside
// the boards case, which mostly waits. They change the configuration (teams,
// models), so the cases that read it as written at start run before.
let teamsWritten;
const teamsInConfig = new Promise((r) => (teamsWritten = r));
async function sideCases() {
  const side = await newPage(main.context(), "side");
  await side.goto(ui.url);
  await side.getByText("Your sessions").waitFor();
  await test("Setup: team servers accepted, refused and unreachable; a bad address is the page's failure", async () => {
    const gonePort = await closedPort();
    await saveRaw(side, (raw) => raw + TEAMS_TOML(gonePort, ann.key));
    await go(side, "#/setup");
    const listed = await side.locator("ul.team-list li").allInnerTexts();
    assert.deepEqual(listed, ["acme 127.0.0.1", "wrong key 127.0.0.1", "gone 127.0.0.1"]);
    const [answer] = await Promise.all([
      side.waitForResponse((r) => r.url().endsWith("/v1/setup/teams/check")),
      clickTwice(side, "Setup: Check team servers", side.getByRole("button", { name: "Check team servers", exact: true }), sideRequests, "POST /v1/setup/teams/check", 0, 350),
    ]);
    const teams = (await answer.json()).teams;
    await side.locator("table.teams").waitFor();
    // The answer stands under the team list, under its own heading.
    assert.equal(
      await side.evaluate(() => {
        const check = document.querySelector(".team-check");
        return check.previousElementSibling.previousElementSibling === document.querySelector("ul.team-list") && check.querySelector("h3").textContent;
      }),
      "What the team servers said",
    );
    const rows = await side.locator("table.teams tr.team").evaluateAll((trs) => trs.map((tr) => [...tr.cells].map((c) => c.innerText)));
    assert.deepEqual(
      rows,
      teams.map((t) => [t.name, t.host, t.error ? `${t.state}\n${t.error}` : t.state]),
    );
    assert.deepEqual(rows.map((r) => [r[0], r[2].split("\n")[0]]), [["acme", "accepted"], ["wrong key", "refused"], ["gone", "unreachable"]]);
    assert.match(rows[2][2], new RegExp(`127\\.0\\.0\\.1.${gonePort}`));
    await side.screenshot({ path: path.join(artifacts, "setup-teams.png"), fullPage: true });

    // The support file carries each team's reachability.
    const [download] = await Promise.all([
      side.waitForEvent("download"),
      clickTwice(side, "Setup: Save a support file", side.getByRole("button", { name: "Save a support file", exact: true }), sideRequests, "GET /v1/setup/diagnostics"),
    ]);
    const name = download.suggestedFilename();
    assert.match(name, /^wendro-diagnostics-\d{8}-\d{6}\.json$/);
    await side.getByText(`Saved ${name}. Read it before you send it.`).waitFor();

    // An update against a release service that is not there ends failed, with its message.
    const polled = [];
    side.on("response", async (r) => {
      if (r.url().includes("/v1/setup/operations/")) polled.push(await r.json().catch(() => null));
    });
    await clickTwice(side, "Setup: Update", side.getByRole("button", { name: "Update", exact: true }), sideRequests, "POST /v1/setup/update");
    await side.locator("#dock .status .error").waitFor({ timeout: scaled(20000) });
    const last = polled.filter(Boolean).pop();
    assert.equal(last.state, "failed");
    assert.equal(await side.locator("#dock .status .error").innerText(), last.message);
    // The record of the failed check says so, now and after a reload, in
    // place of a time that reads as a check that went well.
    const update = (await localApi("/v1/setup")).update;
    assert.equal(update.last_check_error, last.message);
    assert.ok(update.checked_at, JSON.stringify(update));
    const escaped = last.message.replace(/[.*+?^${}()|[\]\\]/g, "\\$&");
    const recorded = new RegExp("^The last update check, .+, failed: " + escaped + "\\.?$");
    await side.getByText(recorded).waitFor();
    await side.screenshot({ path: path.join(artifacts, "setup-update-failed.png"), fullPage: true });
    await side.reload();
    await side.getByText(recorded).waitFor();
    await settle(side);
    assert.ok(!(await text(side)).includes("Last update check"), await text(side));

    // A team address with a user name fails the whole check, naming the
    // team; the support file refuses it the same way.
    await saveRaw(side, (raw) => raw.replace(`url = "http://127.0.0.1:${gonePort}"`, `url = "http://someone@127.0.0.1:${gonePort}"`));
    await go(side, "#/setup");
    const refusal = "Invalid team URL username: the url of team `gone` holds a user name: take it out";
    pageAllowed.set(side, new Set([500]));
    await side.getByRole("button", { name: "Check team servers", exact: true }).click();
    await side.locator(".team-check .error").waitFor();
    assert.equal(await side.locator(".team-check .error").innerText(), refusal);
    assert.equal(await side.locator("table.teams").count(), 0);
    await side.screenshot({ path: path.join(artifacts, "setup-team-username.png"), fullPage: true });
    // A screenshot of the whole page resizes the window for a moment.
    await steady(side);
    await side.getByRole("button", { name: "Save a support file", exact: true }).click();
    await side.locator("#dock .error", { hasText: refusal }).waitFor();
    pageAllowed.delete(side);
    await saveRaw(side, (raw) => raw.replace("someone@", ""));
  });
  await test("an empty band covers nothing: Check team servers, drawn where the band stands, shows and takes a click at first sight", async () => {
    const size = side.viewportSize();
    await go(side, "#/setup");
    const check = side.getByRole("button", { name: "Check team servers", exact: true });
    // The window ends 40 px below the button: it stands where the band would.
    const bottom = await check.evaluate((el) => el.getBoundingClientRect().bottom + scrollY);
    await side.setViewportSize({ width: size.width, height: Math.ceil(bottom + 40) });
    try {
      await go(side, "#/guide");
      await go(side, "#/setup");
      const [shown, band] = await check.evaluate((el) => {
        const r = el.getBoundingClientRect();
        const dock = document.getElementById("dock").getBoundingClientRect();
        return [document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2) === el, r.bottom > dock.top];
      });
      assert.ok(band, "the button does not stand where the band does");
      assert.ok(shown, "the empty band covers the button");
      const checked = side.waitForResponse((r) => r.url().endsWith("/v1/setup/teams/check"), { timeout: scaled(5000) });
      await side.screenshot({ path: path.join(artifacts, "setup-empty-band.png") });
      const b = await check.boundingBox();
      const spot = [b.x + b.width / 2, b.y + b.height / 2];
      const mark = sideRequests.length;
      const clicks = await side.evaluate(() => window.__clicks.length);
      await side.mouse.click(...spot);
      // A second click is the double click's other half: what says so stands
      // beside the button, not over it, and the band stays empty, so that a
      // third click right after lands on the button again.
      await side.mouse.click(...spot);
      await side.waitForFunction(() => /^(Already done|Still running): Check team servers\./.test(document.getElementById("waiting").textContent));
      const beside = await side.evaluate(([x, y]) => [document.elementFromPoint(x, y)?.textContent, document.getElementById("dock").classList.contains("empty")], spot);
      assert.deepEqual(beside, ["Check team servers", true]);
      await side.mouse.click(...spot);
      const said = await side.evaluate(() => document.getElementById("waiting").textContent);
      const times = await side.evaluate((n) => window.__clicks.slice(n), clicks);
      await checked;
      await settle(side);
      const sent = sideRequests.slice(mark).filter((c) => c === "POST /v1/setup/teams/check");
      const quick = times.length === 3 && times[2] - times[0] < DOUBLE_CLICK_MS;
      assert.equal(sent.length, quick ? 1 : sent.length, `${sent.length} checks for clicks ${times.map((t) => Math.round(t - times[0]))} ms apart`);
      if (quick) assert.match(said, /^(Already done|Still running): Check team servers\./);
      else console.log(`the clicks on Check team servers came ${times.map((t) => Math.round(t - times[0]))} ms apart`);
    } finally {
      await side.setViewportSize(size);
    }
  });
  await test("a note never covers a control: Check team servers at the foot of the window acts 400 ms after Setup opens, nothing covers it meanwhile, and what a click said goes with a click on it, which does nothing else", async () => {
    const size = side.viewportSize();
    await go(side, "#/setup");
    const check = side.getByRole("button", { name: "Check team servers", exact: true });
    // The window ends just below the button, above the dock's band.
    const [bottom, band] = await check.evaluate((el) => [el.getBoundingClientRect().bottom + scrollY, innerHeight - document.getElementById("dock").getBoundingClientRect().top]);
    await side.setViewportSize({ width: size.width, height: Math.ceil(bottom + band + 6) });
    await go(side, "#/guide");
    // From the moment the button is drawn, what stands at its centre.
    await side.evaluate(() => {
      window.__covered = [];
      window.__watching = true;
      const watch = () => {
        const b = [...document.querySelectorAll("button")].find((x) => x.textContent === "Check team servers");
        if (b) {
          const r = b.getBoundingClientRect();
          const el = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
          if (el !== b) window.__covered.push(el ? `${el.tagName} ${el.id} ${el.className}: ${el.textContent.slice(0, 60)}` : "outside the window");
        }
        if (window.__watching) requestAnimationFrame(watch);
      };
      requestAnimationFrame(watch);
    });
    const mark = sideRequests.length;
    const clicks = await side.evaluate(() => window.__clicks.length);
    await side.evaluate(() => (location.hash = "#/setup"));
    await check.waitFor();
    await side.waitForTimeout(400);
    const checked = side.waitForResponse((r) => r.url().endsWith("/v1/setup/teams/check"), { timeout: scaled(5000) });
    await check.click();
    await side.waitForTimeout(400);
    await check.click();
    await checked;
    const apart = await side.evaluate((n) => window.__clicks.slice(n).reduce((a, t, i, all) => (i ? t - all[i - 1] : a), 0), clicks);
    // What the second click said, beside the button, goes with a click on it.
    const note = side.locator("#waiting");
    if (apart < DOUBLE_CLICK_MS) {
      await note.filter({ hasText: "Already done: Check team servers." }).waitFor();
      const calls = sideRequests.length;
      await note.click();
      assert.equal(await note.innerText(), "");
      assert.equal(await note.isVisible(), false);
      assert.equal(sideRequests.length, calls);
    }
    await settle(side);
    await side.evaluate(() => (window.__watching = false));
    const sent = sideRequests.slice(mark).filter((c) => c === "POST /v1/setup/teams/check");
    assert.equal(sent.length, apart < DOUBLE_CLICK_MS ? 1 : sent.length, `${sent.length} checks for clicks ${Math.round(apart)} ms apart`);
    assert.ok(sent.length >= 1);
    assert.deepEqual(await side.evaluate(() => [...new Set(window.__covered)]), []);
    await side.screenshot({ path: path.join(artifacts, "setup-foot.png") });
    await side.setViewportSize(size);
  });
  teamsWritten();

  await test("Import: cards name the file and its agent, notes stay notes, Save shows each receipt", async () => {
    // The writing and decision models of the import, on loopback.
    await go(side, "#/config");
    await side.locator('[name="model.name"]').fill("local:m");
    await side.locator('[name="decision.model"]').fill("ollama:clef");
    await side.getByRole("button", { name: "Save", exact: true }).click();
    await side.getByText(SAVED, { exact: true }).waitFor();

    const listing = await localApi("/v1/import");
    assert.equal(listing.entries.length, 3, JSON.stringify(listing));
    await go(side, "#/setup/import");
    const cards = side.locator("label.import-entry");
    assert.equal(await cards.count(), listing.entries.length);
    for (const [i, e] of listing.entries.entries()) {
      const card = await cards.nth(i).innerText();
      assert.ok(card.startsWith(path.basename(e.source)), card);
      for (const t of [e.source, e.kind, e.clients.join(", "), e.text]) assert.ok(card.includes(t), `${t} in ${card}`);
    }
    const claude = listing.entries.find((e) => e.source === CLAUDE_FILE);
    assert.ok(claude && claude.clients.includes("Claude Code"), JSON.stringify(listing.entries));
    const titles = await cards.locator("strong").allInnerTexts();
    assert.ok(titles.every((t) => !/^[0-9a-f]{64}$/.test(t)), titles.join());
    assert.equal(await side.locator('main input[type="checkbox"]').count(), listing.entries.length);
    assert.ok((await text(side)).includes(`1–3 of 3`));
    // Each agent's notes, as notes.
    const notes = Object.entries(listing.clients).filter(([, n]) => n.length);
    assert.ok(notes.length > 0, JSON.stringify(listing.clients));
    for (const [client, list] of notes) {
      const block = side.locator(".notes", { has: side.locator("h3", { hasText: client }) });
      assert.deepEqual(await block.locator("li").allInnerTexts(), list);
      assert.equal(await block.locator("input").count(), 0);
    }
    // Every card's text lies inside its box, and the boxes do not overlap.
    await assertLayout(side, "import");
    await side.screenshot({ path: path.join(artifacts, "import.png"), fullPage: true });

    // Review all three through the models, then save; the Codex file changes
    // in between, so its receipt says why it was not saved.
    const mark = sideRequests.length;
    for (let i = 0; i < 3; i++) await cards.nth(i).locator("input").check();
    // A review whose model is slow says at once what it does, while its
    // first batch is still out.
    let releaseBatch;
    const batchHeld = new Promise((r) => (releaseBatch = r));
    await side.route("**/v1/import/preview*", async (route) => (await batchHeld, route.continue()));
    await clickTwice(side, "Import: Review the selected", side.getByRole("button", { name: "Review the selected", exact: true }), sideRequests, "POST /v1/import/start");
    assert.equal(await side.locator("#dock .status").innerText(), "Reviewing 1 of 3…");
    assert.equal(await side.getByRole("button", { name: "Review the selected", exact: true }).getAttribute("aria-busy"), "true");
    releaseBatch();
    await side.locator("label.proposal").nth(2).waitFor({ timeout: scaled(30000) });
    await side.unroute("**/v1/import/preview*");
    const calls = sideRequests.slice(mark);
    assert.equal(calls[0], "POST /v1/import/start");
    assert.ok(calls.slice(1).every((c) => c === "POST /v1/import/preview"), calls.join());
    const proposals = await side.locator("label.proposal").allInnerTexts();
    for (const [line, title] of PASSAGES) {
      const card = proposals.find((p) => p.startsWith(title));
      assert.ok(card, `${title} in ${proposals.join("|")}`);
      assert.ok(card.includes(`Remember: ${line}`) && card.includes("searchable note"), card);
    }
    writeFileSync(CODEX_FILE, "Use spaces in the Makefile.\n");
    const [committed] = await Promise.all([
      side.waitForResponse((r) => r.url().includes("/v1/import/commit")),
      clickTwice(side, "Import: Save", side.getByRole("button", { name: "Save", exact: true }), sideRequests, "POST /v1/import/commit"),
    ]);
    const receipts = await committed.json();
    await side.locator(".receipt").nth(2).waitFor();
    assert.equal(receipts.length, 3);
    assert.deepEqual(receipts.map((x) => x.ok).sort(), [false, true, true]);
    for (const x of receipts) {
      const card = side.locator(`label.proposal[data-key="${x.key}"]`);
      assert.equal(await card.locator(".receipt").innerText(), x.ok ? "Saved." : `Not saved: ${x.result}`);
    }
    assert.equal(receipts.find((x) => !x.ok).result, "Source changed; review it again.");
    await side.getByText("Saved 2 of 3; 1 not saved.").waitFor();
    await side.screenshot({ path: path.join(artifacts, "import-saved.png"), fullPage: true });
    // The listing now shows the saved review and its receipts.
    await side.getByRole("button", { name: "Back to the list", exact: true }).click();
    await side.getByText("A saved review: 3 of 3 passages reviewed, 3 saved or tried.").waitFor();
    await side.getByRole("button", { name: "Open the saved review", exact: true }).click();
    assert.equal(await side.locator(".receipt.ok").count(), 2);

    // A second review of the saved file, its first passage edited: that one
    // replaces the earlier import and says what it replaces, until it is
    // saved; the one stored already cannot be saved, so it replaces nothing.
    writeFileSync(CLAUDE_FILE, `${REWORDED[0]}\n\n${PASSAGES[1][0]}\n`);
    await go(side, "#/guide");
    await go(side, "#/setup/import");
    for (const i of [0, 1]) await cards.filter({ hasText: "CLAUDE.md" }).nth(i).locator("input").check();
    const [again] = await Promise.all([
      side.waitForResponse((r) => r.url().includes("/v1/import/preview")),
      side.getByRole("button", { name: "Review the selected", exact: true }).click(),
    ]);
    const second = (await again.json()).proposals;
    await side.locator("label.proposal").nth(1).waitFor();
    const replacing = second.find((d) => SAVABLE_DISPOSITIONS.has(d.disposition) && d.previous);
    const stored = second.find((d) => !SAVABLE_DISPOSITIONS.has(d.disposition) && d.previous);
    assert.ok(replacing && stored, JSON.stringify(second.map((d) => [d.disposition, d.previous])));
    const cardOf = (d) => side.locator(`label.proposal[data-key="${d.key}"]`);
    assert.ok((await cardOf(replacing).innerText()).includes(`Replaces: ${replacing.previous}`));
    assert.ok(!(await cardOf(stored).innerText()).includes("Replaces:"), await cardOf(stored).innerText());
    await side.screenshot({ path: path.join(artifacts, "import-second-review.png"), fullPage: true });
    // The proposals have just come: Save acts once it has stood a moment.
    await steady(side);
    await side.getByRole("button", { name: "Save", exact: true }).click();
    await cardOf(replacing).locator(".receipt").waitFor();
    assert.equal(await cardOf(replacing).locator(".receipt").innerText(), "Saved.");
    assert.ok(!(await cardOf(replacing).innerText()).includes("Replaces:"));

    // A saved review that cannot be read is said so, and can be discarded.
    writeFileSync(path.join(sandbox.data, "import-v1-clients.sqlite"), "not a journal\n".repeat(300));
    await go(side, "#/guide");
    await go(side, "#/setup/import");
    const damaged = await localApi("/v1/import");
    assert.equal(damaged.progress, null);
    await side.getByText(damaged.progress_error).waitFor();
    await clickTwice(side, "Import: Discard the saved review", side.getByRole("button", { name: "Discard the saved review", exact: true }), sideRequests, "POST /v1/import/discard");
    await side.getByText("Discarded").waitFor();
    await settle(side);
    assert.ok(!(await text(side)).includes(damaged.progress_error));
    assert.equal((await localApi("/v1/import")).progress_error, null);

    // This project's memories: the listing names the folder it looked in. Its
    // one passage gets no proposal: the review stops with the fault, and the
    // passage can be left out.
    await side.getByLabel("Source").selectOption("project");
    await settle(side);
    const project = await localApi("/v1/import?scope=project");
    assert.equal(project.workspace, WORK);
    assert.ok((await text(side)).includes(`Folder: ${project.workspace}`), await text(side));
    assert.equal(await cards.count(), project.entries.length);
    await cards.first().locator("input").check();
    const [failed] = await Promise.all([
      side.waitForResponse((r) => r.url().includes("/v1/import/preview?scope=project")),
      side.getByRole("button", { name: "Review the selected", exact: true }).click(),
    ]);
    const batch = await failed.json();
    assert.ok(batch.fault, JSON.stringify(batch));
    await side.locator(".status .error").waitFor();
    assert.ok((await side.locator(".status .error").innerText()).startsWith(batch.fault));
    const [skipped] = await Promise.all([
      side.waitForResponse((r) => r.url().includes("/v1/import/preview?scope=project")),
      clickTwice(side, "Import: Leave it out", side.getByRole("button", { name: "Leave it out", exact: true }), sideRequests, "POST /v1/import/preview?scope=project"),
    ]);
    const draft = (await skipped.json()).proposals[0];
    await side.getByText("1 of 1 passage reviewed.").waitFor();
    const card = await side.locator("label.proposal").innerText();
    assert.ok(card.includes(draft.disposition) && card.includes(draft.reason), card);
    assert.equal(await side.locator("label.proposal input").count(), SAVABLE_DISPOSITIONS.has(draft.disposition) ? 1 : 0);
  });
  await side.close();

  await test("a phone's window, 390 × 800: no local page scrolls sideways, and all it offers is reachable", async () => {
    const signIn = async (page) => {
      await page.goto(ui.url);
      await page.getByText("Your sessions").waitFor();
    };
    // The configuration page holds the team entries the Setup case wrote.
    const teamEntries = async (page) => assert.equal(await page.getByLabel("Team 3 url").count(), 1);
    const board = async (page) => {
      await page.getByRole("link", { name: "plan of shop" }).click();
      await settle(page);
    };
    await phonePages("phone", signIn, [...PAGES.map(([name, hash]) => [name, hash, name === "config" ? teamEntries : null]), ["board", "#/boards", board]]);
  });
}

// Small texts and marks, each on the page that shows it: [what, tab, page,
// window width, what the page must hold (in the page: "" or the fault), and
// an answer to fake ([route, change of its body])].
const DATE_SHOWN = /\d{1,2}\/\d{1,2}\/\d{4}, \d{1,2}:\d{2}:\d{2}\s[AP]M/;
const SMALL_TEXTS = [
  [
    "a count of one is singular",
    "local",
    "#/",
    1280,
    () => {
      const shown = document.querySelector("main").innerText;
      return shown.includes("1 completion check in 1 session.") && /(^|\n)1 call, \$/.test(shown) ? "" : shown.slice(0, 200);
    },
    [
      "**/v1/overview*",
      (body) => {
        Object.assign(body.wins, { sessions: 1, checks: { pass: 1, gaps: 0, unsettled: 0, indeterminate: 0 } });
        body.spend.calls = 1;
      },
    ],
  ],
  [
    "scopes in words, as the filter names them",
    "team",
    "#/lessons",
    1280,
    () => {
      const shown = [...document.querySelectorAll(".lesson .row .muted")].map((e) => e.textContent);
      return shown.some((t) => t.startsWith("team project ·")) && !shown.some((t) => t.includes("_")) ? "" : shown.join(" | ");
    },
  ],
  [
    "a date on a phone breaks only at its spaces",
    "team",
    "#/people",
    390,
    (pattern) => {
      const broken = [];
      const walk = document.createTreeWalker(document.querySelector("main"), NodeFilter.SHOW_TEXT);
      for (let node = walk.nextNode(); node; node = walk.nextNode())
        for (const date of node.data.matchAll(new RegExp(pattern, "g")))
          for (const number of date[0].matchAll(/\d+/g)) {
            const range = document.createRange();
            range.setStart(node, date.index + number.index);
            range.setEnd(node, date.index + number.index + number[0].length);
            if (new Set([...range.getClientRects()].map((r) => Math.round(r.top))).size > 1) broken.push(date[0]);
          }
      return broken.join(" | ");
    },
  ],
  [
    "the team boxes stand under their own heading",
    "local",
    "#/config",
    1280,
    () => {
      const box = document.querySelector('[aria-label="Team 1 url"]');
      const above = [...document.querySelectorAll("main h2")].filter((h) => h.compareDocumentPosition(box) & Node.DOCUMENT_POSITION_FOLLOWING);
      return above.length && above[above.length - 1].textContent === "Team servers" ? "" : `under ${above.length ? above[above.length - 1].textContent : "no heading"}`;
    },
  ],
  [
    "an event's name on a phone breaks only after a dot",
    "local",
    "#/health",
    390,
    () => {
      // Each part of a name between its dots is a text of its own.
      const broken = [];
      for (const cell of document.querySelectorAll("main td.name")) {
        const walk = document.createTreeWalker(cell, NodeFilter.SHOW_TEXT);
        for (let node = walk.nextNode(); node; node = walk.nextNode()) {
          const range = document.createRange();
          range.selectNodeContents(node);
          if (new Set([...range.getClientRects()].map((r) => Math.round(r.top))).size > 1) broken.push(cell.textContent);
        }
      }
      return document.querySelector("main td.name") ? broken.join(" | ") : "no names";
    },
  ],
  [
    "a model's reference on a phone breaks only after its colon",
    "local",
    "#/setup",
    390,
    () => {
      const broken = [];
      for (const cell of document.querySelectorAll("main table.models td.name")) {
        const walk = document.createTreeWalker(cell, NodeFilter.SHOW_TEXT);
        for (let node = walk.nextNode(); node; node = walk.nextNode()) {
          const range = document.createRange();
          range.selectNodeContents(node);
          if (new Set([...range.getClientRects()].map((r) => Math.round(r.top))).size > 1) broken.push(cell.textContent);
        }
      }
      return document.querySelector("main table.models td.name") ? broken.join(" | ") : "no model references";
    },
  ],
  ["a session's page has its heading, also when the session is not there", "local", "#/sessions/no-such-session", 1280, () => (document.querySelector("main h1")?.textContent === "Session no-such-session" ? "" : "no heading")],
  ["every column head has a name", "team", "#/people", 1280, () => [...document.querySelectorAll("main th")].filter((th) => !th.textContent.trim()).length ? "an empty column head" : ""],
  ["the sign-in form is the page's main part", "signin", null, 1280, () => (document.querySelector("main form.signin") ? "" : "no main part around the form")],
];

// The small texts, on a local tab, a team administrator's tab and a signed-out
// tab, each tab's rows in turn and the tabs side by side.
async function smallTexts() {
  await test("small texts: a count of one, scopes in words, whole dates, event names, model references, the team boxes' heading, named column heads, a missing session's heading, the sign-in page's main part", async () => {
    const local = await newPage(main.context(), "other: texts");
    await local.goto(ui.url);
    await local.getByText("Your sessions").waitFor();
    // The session that is not there.
    allow(local, 404);
    const teamTab = await teamPage("team texts", team.adminKey);
    const signin = await newPage(teamTab.context(), "sign-in texts");
    await signin.goto(team.url + "/");
    await signin.locator("#key").waitFor();
    const tabs = { local, team: teamTab, signin };
    const faults = [];
    await Promise.all(
      Object.entries(tabs).map(async ([tab, page]) => {
        for (const [what, on, hash, width, holds, fake] of SMALL_TEXTS) {
          if (on !== tab) continue;
          if (page.viewportSize().width !== width) await page.setViewportSize({ width, height: 800 });
          if (fake)
            await page.route(fake[0], async (route) => {
              const response = await route.fetch();
              const body = await response.json();
              fake[1](body);
              await route.fulfill({ response, json: body, headers: { ...response.headers(), [FAKE_HEADER]: "1" } });
            });
          if (hash && new URL(page.url()).hash === hash) await go(page, "#/guide");
          if (hash) await go(page, hash);
          const fault = await page.evaluate(holds, DATE_SHOWN.source);
          if (fake) await page.unroute(fake[0]);
          if (fault) faults.push(`${what}: ${fault}`);
        }
      }),
    );
    await local.close();
    await teamTab.context().close();
    assert.deepEqual(faults, []);
  });
}

// A server that stops answering (its process stopped, as a hung machine
// would), on a sandbox of its own, beside the other cases: it mostly waits.
async function stoppedCase() {
  const box = await makeSandbox(seedBinary, 2);
  const stopped = await startUi(wendro, box.env, box.root);
  await test("a server that stops answering: an action says so at once and when its time is up, and then ends; another acts meanwhile; a person leaves or signs out during a save and is told how it ended", async () => {
    // Three tabs on the server: rules, a board and the configuration.
    const open = async (label, hash) => {
      const page = await newPage(await newContext(), label);
      pagesLosingCalls.add(page);
      await page.goto(stopped.url);
      await page.getByText("Your sessions").waitFor();
      await go(page, hash);
      return page;
    };
    const [page, boards, config] = await Promise.all([open("stopped server", "#/rules"), open("stopped boards", "#/boards"), open("stopped config", "#/config")]);
    const savedText = "Configuration saved. A server that runs now keeps its settings until it starts again.";
    const asked = [];
    config.on("dialog", (d) => (asked.push(d.message()), d.dismiss().catch(() => {})));
    try {
      await boards.getByRole("link", { name: "release" }).click();
      await settle(boards);
      const level = config.locator('[name="log_level"]');
      const first = await level.inputValue();
      const other = first === "debug" ? "info" : "debug";
      await level.selectOption(other);
      const rule = page.locator(".rule", { hasText: 'No "rm" in Bash' });
      const retire = rule.getByRole("button", { name: "Retire" });
      const scan = page.getByRole("button", { name: "Look for new skills now", exact: true });
      // The board reloads itself every 5 seconds, and a reload that gets no
      // answer shows its failure in place of the entries. Right after one has
      // come back, the server stops and an entry is removed: the board's next
      // reloads wait for the removal, and then run on their own.
      await boards.waitForResponse((r) => /^\/v1\/boards\/[^/]+\/[^/]+$/.test(new URL(r.url()).pathname), { timeout: scaled(15000) });
      // What "at once" means is read on the page's own clock: when the
      // question was answered, a click came, a call went out and a text
      // was shown. A busy machine may make this test slow to look, never
      // the page slow to act.
      for (const tab of [page, config, boards])
        await tab.evaluate(() => {
          const at = (window.__at = {});
          const ask = window.confirm;
          window.confirm = (question) => {
            const answer = ask.call(window, question);
            at.confirmed = performance.now();
            return answer;
          };
          const send = window.fetch;
          window.fetch = (url, init) => {
            if (String(url).endsWith("/v1/rules/distill")) at.distill ??= performance.now();
            if (String(url).endsWith("/restore")) at.restore ??= performance.now();
            return send.call(window, url, init);
          };
          document.addEventListener("click", (ev) => {
            const name = ev.target instanceof Element ? (ev.target.closest("a, button")?.textContent || "").trim() : "";
            at[`click ${name}`] ??= ev.timeStamp;
          }, true);
          const texts = { retiring: (t) => t.includes('Retiring “No "rm" in Bash”…'), gaveUp: (t) => t.includes("No answer came from Wendro within 15 seconds.") };
          window.addEventListener("hashchange", () => (at.opened ??= performance.now()));
          new MutationObserver(() => {
            const shown = `${document.querySelector(".status")?.textContent || ""} ${document.getElementById("dock").textContent}`;
            for (const [what, seen] of Object.entries(texts)) if (at[what] === undefined && seen(shown)) at[what] = performance.now();
          }).observe(document.body, { subtree: true, childList: true, characterData: true });
        });
      const pageAt = (tab) => tab.evaluate(() => window.__at);
      process.kill(stopped.pid, "SIGSTOP");
      await dialogText(boards, () => boards.getByRole("button", { name: "Remove entry #1", exact: true }).click(), true);
      const question = await dialogText(page, () => retire.click(), true);
      assert.equal(question, 'Retire "No "rm" in Bash"? Sessions stop applying it.');
      // At once, where the result will show.
      await page.waitForFunction(() => document.querySelector(".status").textContent === 'Retiring “No "rm" in Bash”…', null, { timeout: scaled(10000) });
      // Another action acts meanwhile: its call goes out at once.
      const scanning = page.waitForRequest((r) => r.url().endsWith("/v1/rules/distill"), { timeout: scaled(10000) });
      await scan.click();
      await scanning;
      {
        const at = await pageAt(page);
        assert.ok(at.retiring - at.confirmed < 1000, `"Retiring…" shown ${at.retiring - at.confirmed} ms after the question was answered`);
        const sent = at.distill - at["click Look for new skills now"];
        assert.ok(sent < 2000, `the scan's call went out ${sent} ms after its click`);
      }
      // A save of the configuration followed by a link: the save is not
      // offered for discarding, the link opens its page at once, with no
      // entry of a refused move in the tab's history, and that page says the
      // save is still running.
      const depth = await config.evaluate(() => history.length);
      await config.getByRole("button", { name: "Save", exact: true }).click();
      await config.getByRole("link", { name: "Overview" }).click();
      await config.locator("#dock", { hasText: SAVE_RUNNING }).waitFor({ timeout: scaled(10000) });
      {
        const at = await pageAt(config);
        const opened = at.opened - at["click Overview"];
        assert.ok(opened < 2000, `the link's page opened ${opened} ms after its click`);
      }
      assert.equal(new URL(config.url()).hash, "#/");
      assert.equal(await config.evaluate(() => history.length), depth + 1);
      await page
        .locator("#dock .status", { hasText: "No answer came from Wendro within 15 seconds. Check that it is still running. Once it answers, reload the page to see what was done." })
        .waitFor({ timeout: 25000 });
      const waited = await pageAt(page).then((at) => at.gaveUp - at.confirmed);
      assert.ok(waited > 14000 && waited < 20000, `gave up after ${waited} ms`);
      assert.equal(await page.locator("#waiting").isVisible(), false);
      assert.equal(await retire.getAttribute("aria-busy"), null);
      // The removal's time-out ends it: the reloads that follow it run on
      // their own (and give up 15 seconds later), and the board's other
      // actions are free at once.
      await boards.locator("#dock .status", { hasText: /^No answer came from Wendro within 15 seconds\./ }).waitFor({ timeout: 10000 });
      const restore = boards.getByRole("button", { name: "Restore entry #4", exact: true });
      await steady(boards);
      const restoring = boards.waitForRequest((r) => r.url().endsWith("/restore"), { timeout: scaled(10000) });
      await restore.click();
      await restoring;
      {
        const at = await pageAt(boards);
        const sent = at.restore - at["click Restore"];
        assert.ok(sent < 2000, `the restore's call went out ${sent} ms after its click`);
      }
      assert.equal(await boards.locator("#dock .status").innerText(), "Restoring entry #4…");
      assert.equal(await boards.locator("#waiting").isVisible(), false);
      // The server answers again: the search it was asked for runs, and the
      // save lands and is said on the page the person went to.
      process.kill(stopped.pid, "SIGCONT");
      await page.screenshot({ path: path.join(artifacts, "stopped-server.png") });
      await config.locator("#dock", { hasText: savedText }).waitFor({ timeout: scaled(10000) });
      assert.equal(new URL(config.url()).hash, "#/");
      assert.match(readFileSync(box.config, "utf8"), new RegExp(`^log_level = "${other}"$`, "m"));
      await boards.getByText('Restored #4 "Old task".', { exact: true }).waitFor({ timeout: scaled(10000) });
      await page.reload();
      await page.waitForFunction(
        () => /Looking for repeated work|The search failed: |No repeated work found|Found \d+ new rules?/.test(document.querySelector(".status").textContent),
      );

      // Signing out during a save: the form shows at once, and says that the
      // save runs and then how it ended.
      await go(config, "#/config");
      await config.locator('[name="log_level"]').selectOption(first);
      process.kill(stopped.pid, "SIGSTOP");
      await config.getByRole("button", { name: "Save", exact: true }).click();
      await config.locator("#dock .status", { hasText: "Saving…" }).waitFor();
      await config.getByRole("button", { name: "Sign out", exact: true }).click();
      await config.locator("#key").waitFor();
      await config.locator("#dock", { hasText: SAVE_RUNNING }).waitFor();
      process.kill(stopped.pid, "SIGCONT");
      await config.locator("#dock", { hasText: savedText }).waitFor({ timeout: scaled(10000) });
      assert.match(readFileSync(box.config, "utf8"), new RegExp(`^log_level = "${first}"$`, "m"));
      assert.deepEqual(asked, []);
    } finally {
      process.kill(stopped.pid, "SIGCONT");
      for (const p of [page, boards, config]) await p.context().close();
    }
  });

  await test("a save left behind keeps the edits: one that fails after the person left shows them on Config with why, until saved; Config opened during a save shows its values and says it runs; closing the tab asks; a save whose answer was lost is said on the next load", async () => {
    const open = async (label) => {
      const page = await newPage(await newContext(), label);
      pagesLosingCalls.add(page);
      pageAllowed.set(page, new Set([409]));
      await page.goto(stopped.url);
      await page.getByText("Your sessions").waitFor();
      await go(page, "#/config");
      return page;
    };
    const [a, b] = await Promise.all([open("save A"), open("save B")]);
    const level = b.locator('[name="log_level"]');
    const saved = (page) => page.locator("#dock .status", { hasText: "Saved" }).waitFor({ timeout: scaled(10000) });
    const fileLevel = () => readFileSync(box.config, "utf8").match(/^log_level = "(\w+)"$/m)[1];
    try {
      // Tab A saves: tab B's form is of the file before.
      await a.locator('[name="sessions.retention_days"]').fill("46");
      await a.getByRole("button", { name: "Save", exact: true }).click();
      await saved(a);
      const first = await level.inputValue();
      const other = first === "debug" ? "info" : "debug";
      // With the server stopped, tab B changes the level, saves and opens
      // Sessions; the server goes on and refuses the save.
      process.kill(stopped.pid, "SIGSTOP");
      await level.selectOption(other);
      await b.getByRole("button", { name: "Save", exact: true }).click();
      await b.locator("#dock .status", { hasText: "Saving…" }).waitFor();
      await b.getByRole("link", { name: "Sessions", exact: true }).click();
      await b.locator("#dock", { hasText: SAVE_RUNNING }).waitFor();
      process.kill(stopped.pid, "SIGCONT");
      await b.locator("#dock", { hasText: "The configuration was not saved: The file changed on disk since it was read." }).waitFor({ timeout: scaled(10000) });
      // Signing out would leave the kept edits behind: it asks first, and No
      // keeps them and the tab signed in.
      const leaving = new Promise((resolve) => b.once("dialog", (d) => (resolve(d.message()), d.dismiss().catch(() => {}))));
      await b.getByRole("button", { name: "Sign out", exact: true }).click();
      assert.equal(await Promise.race([leaving, b.waitForTimeout(3000).then(() => "(no question)")]), DISCARD);
      assert.equal(await b.locator("#key").count(), 0);
      // Config, opened again, shows tab B's edit over the file as it is now,
      // and says it is not saved and why.
      await go(b, "#/config");
      assert.equal(await level.inputValue(), other);
      assert.equal(await b.locator('[name="sessions.retention_days"]').inputValue(), "46");
      assert.match(await b.locator("main .notice.kept").innerText(), /^These edits are not saved: The file changed on disk since it was read\./);
      await b.getByRole("button", { name: "Save", exact: true }).click();
      await saved(b);
      assert.equal(fileLevel(), other);
      assert.equal(await b.locator("main .notice.kept").count(), 0);

      // Config opened while a save runs (its answer held back) shows that
      // save's values and says so; closing the tab meanwhile asks the
      // browser's question.
      let release;
      const held = new Promise((r) => (release = r));
      await b.route("**/v1/config", async (route) => (route.request().method() === "PUT" && (await held), route.continue()));
      await level.selectOption(first);
      await b.getByRole("button", { name: "Save", exact: true }).click();
      await b.getByRole("link", { name: "Sessions", exact: true }).click();
      await b.locator("#dock", { hasText: SAVE_RUNNING }).waitFor();
      await b.getByRole("link", { name: "Config", exact: true }).click();
      await b.locator("#dock .status", { hasText: "Saving… This page says how it ends." }).waitFor();
      assert.equal(await level.inputValue(), first);
      const question = new Promise((resolve) => b.once("dialog", (d) => (resolve(d.type()), d.dismiss().catch(() => {}))));
      await b.close({ runBeforeUnload: true });
      assert.equal(await question, "beforeunload");
      assert.equal(b.isClosed(), false);
      release();
      await saved(b);
      await b.unroute("**/v1/config");
      assert.equal(await level.inputValue(), first);
      assert.equal(fileLevel(), first);

      // A save that went through but whose answer was lost: the next load
      // of the configuration says so.
      await b.route("**/v1/config", async (route) => {
        if (route.request().method() !== "PUT") return route.continue();
        await route.fetch();
        await route.abort("connectionrefused");
      });
      await level.selectOption(other);
      await b.getByRole("button", { name: "Save", exact: true }).click();
      await b.locator("#dock .status .error", { hasText: UNREACHABLE }).waitFor();
      await b.unroute("**/v1/config");
      await dialogText(b, () => b.getByRole("link", { name: "Sessions", exact: true }).click(), true);
      // The tab shows Sessions only once it has taken the link's move: an
      // address set before that overtakes it, and Config, still shown with
      // its edits, asks again about them and stays.
      await b.getByRole("heading", { level: 1, name: "Sessions", exact: true }).waitFor();
      await go(b, "#/config");
      await b.locator("#dock .status", { hasText: "Configuration saved: the save that had no answer in time went through." }).waitFor();
      assert.equal(await level.inputValue(), other);
      assert.equal(fileLevel(), other);
    } finally {
      process.kill(stopped.pid, "SIGCONT");
      for (const p of [a, b]) await p.context().close();
    }
  });

  await test("a pasted key is taken only while the tab shows the page it was pasted on; an empty one leaves one entry of the page", async () => {
    const page = await newPage(await newContext(), "other: pasted");
    await page.goto(stopped.url);
    await page.getByText("Your sessions").waitFor();
    // A key whose trial answers only after the person moved on is not taken,
    // and the tab stays where the person went.
    let release;
    const held = new Promise((r) => (release = r));
    await page.route("**/v1/me", async (route) => (await held, route.continue()));
    await go(page, "#/rules");
    await paste(page, `${stopped.base}#key=${stopped.key}`);
    await go(page, "#/lessons");
    release();
    await page.getByText(PASTED_LATE).waitFor({ timeout: scaled(5000) });
    await page.unroute("**/v1/me");
    assert.equal(page.url(), `${stopped.base}#/lessons`);
    // An empty key leaves the tab where it was, with one entry of its page.
    await go(page, "#/guide");
    await paste(page, `${stopped.base}#key=`);
    await settle(page);
    assert.equal(page.url(), `${stopped.base}#/guide`);
    await page.goBack();
    assert.equal(page.url(), `${stopped.base}#/lessons`);
    await page.context().close();
  });
  await stopped.stop();
  assert.doesNotMatch(stopped.stderr(), SANITIZER_REPORT, stopped.stderr());
  rmSync(box.root, { recursive: true, force: true });
  // The small texts read the team entries that the Setup case writes.
  await teamsInConfig;
  await smallTexts();
}

// The boards page's own reloads, in a tab of its own beside the other cases:
// it mostly waits.
async function boardsReloadCase() {
  const tab = await newPage(main.context(), "boards");
  await tab.goto(ui.url);
  await tab.getByText("Your sessions").waitFor();
  const callsSince = (mark) => boardRequests.slice(mark);
  await test("the boards page reloads every 5 seconds without overlapping its loads", async () => {
    await go(tab, "#/boards");
    await tab.getByRole("link", { name: "release" }).click();
    await settle(tab);
    assert.ok((await text(tab)).includes('Ship "v2"\nthen tag it'));
    // A list load that takes longer than the interval is not started again.
    let running = 0;
    let overlapped = false;
    const starts = [];
    const liftLists = await hold(tab, "**/v1/boards", async (route) => {
      running += 1;
      if (running > 1) overlapped = true;
      starts.push(Date.now());
      await new Promise((r) => setTimeout(r, 6500));
      await route.continue().catch(() => {});
      running -= 1;
    });
    const mark = boardRequests.length;
    await tab.waitForTimeout(13000);
    const calls = callsSince(mark);
    assert.ok(!overlapped, "two list loads ran at once");
    assert.ok(starts.length >= 1 && starts.length <= 2, `list loads started: ${starts.length}`);
    const views = calls.filter((c) => c === "GET /v1/boards/web/release").length;
    assert.ok(views >= 2, `board reloads: ${views}`);
    assert.deepEqual(new Set(calls), new Set(["GET /v1/boards", "GET /v1/boards/web/release"]));
    await liftLists();
    // Leaving the page stops the reloads.
    await go(tab, "#/guide");
    const left = boardRequests.length;
    await tab.waitForTimeout(5600);
    assert.deepEqual(callsSince(left), []);
  });
  await tab.close();
}

// Each page's calls, from the browser's request log, and its screenshot.
// The pages that show the configuration come first: the Setup and Import
// cases change it once they have been seen.
const PAGES = [
  ["config", "#/config", ["GET /v1/config"]],
  ["setup", "#/setup", ["GET /v1/setup"]],
  ["import", "#/setup/import", ["GET /v1/import"]],
  ["overview", "#/", ["GET /v1/overview?days=30", "GET /v1/sessions?days=30"]],
  ["sessions", "#/sessions", ["GET /v1/sessions?days=30"]],
  ["session", "#/sessions/s2", ["GET /v1/sessions/s2"]],
  ["lessons", "#/lessons", ["GET /v1/lessons"]],
  ["missed", "#/lessons/missed", ["GET /v1/missed?days=30"]],
  ["rules", "#/rules", ["GET /v1/rules"]],
  ["boards", "#/boards", ["GET /v1/boards"]],
  ["health", "#/health", ["GET /v1/health?days=30"]],
  ["guide", "#/guide", []],
];

// Each page in a tab of its own, beside the first local cases.
let configSeen;
const configShownAsWritten = new Promise((r) => (configSeen = r));
async function pagesCase() {
  const tab = await newPage(main.context(), "pages");
  await tab.goto(ui.url);
  await tab.getByText("Your sessions").waitFor();
  await test("each page makes its calls and no other, and renders within the window", async () => {
    for (const [name, hash, calls] of PAGES) {
      await go(tab, "#/guide/check");
      const mark = pageRequests.length;
      await go(tab, hash);
      assert.deepEqual(pageRequests.slice(mark).sort(), calls.slice().sort(), name);
      assert.ok(!(await tab.locator("main .error").count()), `${name}: ${await tab.locator("main").innerText()}`);
      const file = path.join(artifacts, `${name}.png`);
      await tab.screenshot({ path: file, fullPage: true });
      assert.ok(statSync(file).size > 8000, `${name}.png looks blank`);
      assert.ok((await tab.locator("main").innerText()).trim().length > 40, `${name} shows almost nothing`);
      await assertLayout(tab, name);
      if (name === "import") configSeen();
    }
    // The board whose entry is an address of 7,992 characters without a space.
    await go(tab, "#/boards");
    await tab.locator("tr", { hasText: "shop" }).getByRole("link", { name: "plan" }).click();
    await settle(tab);
    const entry = tab.locator(".entry", { hasText: LONG_TITLE });
    assert.ok((await entry.innerText()).includes(LONG_ENTRY));
    await assertLayout(tab, "the board with a long entry");
    await tab.screenshot({ path: path.join(artifacts, "board-long-entry.png") });
  });
  configSeen();
  await tab.close();
}

// The team server's cases and the stopped server's run beside the local
// server's from the start; the Setup and Import cases, which change the
// configuration, once the local cases that read it as written have run.
const teamRun = inLine("the team cases", teamCases);
const dockRun = inLine("the dock cases", () => dockCases("others"));
const bandRun = inLine("the band's pointer cases", () => dockCases("pointer"));
const stoppedRun = inLine("the stopped server's cases", stoppedCase);
const pagesRun = inLine("the pages case", pagesCase);
await test("the address's key is stored in session storage only and leaves the address", async () => {
  await main.goto(ui.url);
  await main.getByText("Your sessions").waitFor();
  await settle(main);
  assert.equal(await main.evaluate(() => sessionStorage.getItem("wendro-key")), ui.key);
  assert.equal(main.url(), ui.base);
  assert.equal(await main.evaluate(() => localStorage.length), 0);
  assert.deepEqual(await main.context().cookies(), []);
  // The address with the key was replaced, not kept behind the clean one.
  await main.goBack();
  assert.equal(main.url(), "about:blank");
  await main.goForward();
  assert.equal(main.url(), ui.base);
  await main.getByText("Your sessions").waitFor();
  await settle(main);
  await main.reload();
  await main.getByText("Your sessions").waitFor();
  await settle(main);
  assert.match(await text(main), leadSentence(30));
  const other = await newPage(main.context(), "second tab");
  await other.goto(ui.base);
  await other.getByRole("button", { name: "Sign in", exact: true }).waitFor();
  assert.ok((await text(other)).includes(SIGNIN_TEXT));
  assert.equal(await other.locator('input[type="password"]').count(), 1);
  await other.close();
});



await test("setup attention marks the navigation and shows on the Setup page", async () => {
  await go(main, "#/");
  assert.equal(await main.locator("nav a.attention").innerText(), "Setup");
  await go(main, "#/setup");
  const notices = await main.locator("main .notice").allInnerTexts();
  assert.equal(notices.length, 1);
  assert.match(notices[0], /^STAVRIN_API_KEY is not set: the decision model cannot answer\./);
  // The page offers no action this build refuses, and says so.
  const buttons = await main.locator("main button").allInnerTexts();
  assert.deepEqual(buttons, ["Update", "Save a support file", "Check team servers"]);
  assert.ok((await main.locator("main").innerText()).includes("This build does not install Wendro into agents or restart itself."));
});

await test("an opened lesson lists its sessions for the period; the rule scan reports its outcome", async () => {
  await go(main, "#/lessons");
  let mark = requests.length;
  await main.locator(".lesson", { hasText: "Quote paths" }).getByRole("button", { name: "Sessions it was given to" }).click();
  await settle(main);
  assert.match(new URL(main.url()).hash, /^#\/lessons\?open=web%2Fdev%2F/);
  assert.ok(/^GET \/v1\/lessons\/web%2Fdev%2F[^/]+\/sessions\?days=30$/.test(callsSince(mark).join()), callsSince(mark).join());
  await go(main, "#/rules");
  mark = requests.length;
  const scan = main.getByRole("button", { name: "Look for new skills now", exact: true });
  await clickTwice(main, "Skills & rules: Look for new skills now", scan, requests, "POST /v1/rules/distill");
  await main.waitForFunction(
    () => /The search failed: |No repeated work found in your lessons\.|Found \d+ new rules/.test(document.querySelector(".status").textContent),
    null,
    { timeout: scaled(20000) },
  );
  await main.screenshot({ path: path.join(artifacts, "rules-scan.png") });
  const calls = callsSince(mark);
  assert.equal(calls[0], "POST /v1/rules/distill");
  assert.ok(calls.slice(1).every((c) => c === "GET /v1/rules"), calls.join());
});

await configShownAsWritten;
// The Setup and Import cases change the configuration: they start once the
// cases that read it as written at start have run.
const sideRun = inLine("the side tab's cases", sideCases);
const boardsRun = inLine("the boards reload case", boardsReloadCase);
await test("a wrong key returns to the form, the right one signs in, a later 401 removes the key", async () => {
  const page = await newPage(null, "sign-in");
  await page.goto(ui.base);
  allow(page, 401);
  await page.locator("#key").fill("  not-the-key  ");
  await page.getByRole("button", { name: "Sign in", exact: true }).click();
  await page.getByText(REFUSED).waitFor();
  assert.equal(await page.evaluate(() => sessionStorage.getItem("wendro-key")), null);
  await page.locator("#key").fill(`  ${ui.key}\n`);
  await page.getByRole("button", { name: "Sign in", exact: true }).click();
  await page.getByText("Your sessions").waitFor();
  assert.equal(await page.evaluate(() => sessionStorage.getItem("wendro-key")), ui.key);
  // The key stops being accepted: the next call of any page signs out.
  await page.evaluate(() => sessionStorage.setItem("wendro-key", "revoked"));
  await page.evaluate(() => (location.hash = "#/health"));
  await page.getByText(REFUSED).waitFor();
  assert.equal(await page.evaluate(() => sessionStorage.getItem("wendro-key")), null);
  await page.close();
});

await test("sign out empties the form; a failing /v1/me other than 401 shows its text on the form", async () => {
  const page = await newPage(null, "sign-out");
  await page.goto(ui.url);
  await page.getByRole("button", { name: "Sign out", exact: true }).click();
  await page.getByRole("button", { name: "Sign in", exact: true }).waitFor();
  assert.equal(await page.evaluate(() => sessionStorage.getItem("wendro-key")), null);
  assert.ok(!(await text(page)).includes(REFUSED));
  allow(page, 503);
  await page.route("**/v1/me", (r) => r.fulfill({ status: 503, body: "", headers: { [FAKE_HEADER]: "1" } }));
  await page.locator("#key").fill(ui.key);
  await page.getByRole("button", { name: "Sign in", exact: true }).click();
  await page.getByText("Something went wrong (503).").waitFor();
  await page.getByRole("button", { name: "Sign in", exact: true }).waitFor();
  await page.close();
});

await test("header and navigation of the local server", async () => {
  await go(main, "#/");
  const header = await main.locator("header").innerText();
  for (const t of ["Wendro", "Your sessions", "Version 0.11.0", "Sign out"]) assert.ok(header.includes(t), t);
  assert.equal(await main.title(), "Wendro");
  const nav = await main.locator("nav a").allInnerTexts();
  assert.deepEqual(
    nav.map((n) => n.trim()),
    ["Overview", "Sessions", "Lessons", "Skills & rules", "Boards", "Health", "Config", "Setup", "How it works"],
  );
  const periods = await main.locator("#period option").allInnerTexts();
  assert.deepEqual(periods, ["7 days", "30 days", "90 days", "All"]);
  for (const hash of ["#/nowhere", "#/sessions/a/b", "#/lessons/x", "#/people"]) {
    await go(main, hash);
    assert.ok((await main.locator("main").innerText()).includes(NOT_FOUND), hash);
  }
  await main.getByRole("link", { name: "Go to the overview." }).click();
  await settle(main);
  assert.match(await text(main), /completion checks in/);
});

await test("text from the server is shown as text", async () => {
  await go(main, "#/lessons");
  assert.ok((await text(main)).includes('Quote paths <img src=x onerror="window.__injected=1">'));
  await go(main, "#/rules");
  assert.ok((await text(main)).includes("Release steps <img"));
  assert.ok((await text(main)).includes('No "rm" in Bash'));
  assert.equal(await main.locator("main img").count(), 0);
  assert.equal(await main.evaluate(() => window.__injected), undefined);
  await go(main, "#/sessions/s2");
  assert.ok((await text(main)).includes("Session s2"));
});

await test("the timeline's results in words, a rule's text, each day's checks, an empty filter", async () => {
  // The session's counted results: what counted them and what, in words.
  const s2 = await localApi("/v1/sessions/s2");
  const results = s2.timeline.filter((e) => e.kind === "result");
  assert.deepEqual(results.map((e) => `${e.mechanic} ${e.outcome}`).sort(), [
    "authorize skipped_judge", "distill not_verbatim", "gate sent_back", "gate stall",
  ]);
  await go(main, "#/sessions/s2");
  const rows = await main.locator("table.timeline tr").evaluateAll((trs) => trs.map((tr) => [...tr.cells].slice(1).map((c) => c.innerText)));
  for (const [what, detail] of [
    ["Completion check", "the work was sent back"],
    ["Completion check", "nothing changed after the work was sent back"],
    ["Tool call review", "calls let through without a review, as none looked risky: 3"],
    ["Lesson writing", "a proposed lesson was dropped: its quote is not in the person's words"],
  ])
    assert.ok(rows.some(([w, d]) => w === what && d === detail), `${what}: ${detail} in ${JSON.stringify(rows)}`);
  const shown = await main.locator("table.timeline").innerText();
  for (const code of ["sent_back", "skipped_judge", "not_verbatim", "stall"])
    assert.ok(!new RegExp(`\\b${code}\\b`).test(shown), `${code} shown as a code`);
  await main.screenshot({ path: path.join(artifacts, "session-results.png"), fullPage: true });

  // A generated guard shows what it matches, not only its name.
  await go(main, "#/rules");
  const guard = main.locator(".rule", { hasText: 'No "rm" in Bash' });
  assert.equal(await guard.locator(".rule-text").innerText(), '[[guard]]\nmatch = "Bash(rm -rf)"\nmessage = "Do not delete folders."');
  // A kind filter that leaves nothing says so, and is not taken for no rules at all.
  await main.route("**/v1/rules", async (route) => {
    const response = await route.fetch();
    const body = await response.json();
    body.rules = body.rules.filter((x) => x.kind === "guard");
    await route.fulfill({ response, json: body, headers: { ...response.headers(), [FAKE_HEADER]: "1" } });
  });
  await go(main, "#/rules?kind=skills");
  await main.unroute("**/v1/rules");
  const empty = await main.locator("main").innerText();
  assert.ok(empty.includes("No skills here: the one rule is of another kind. Show all rules."), empty);
  assert.ok(!empty.includes("No rules yet."), empty);

  // Each day of the chart gives its number of checks beside its bar.
  await go(main, "#/");
  const days = overviews[30].days.slice(-400).reverse();
  const counts = await main.locator("table.chart tr td:nth-child(2)").allInnerTexts();
  const sum = (c) => c.pass + c.gaps + c.unsettled + c.indeterminate;
  assert.deepEqual(counts.map((t) => t.trim()), days.map((d) => (sum(d.checks) ? String(sum(d.checks)) : "")));
  assert.ok(days.some((d) => sum(d.checks) > 0));
  await main.screenshot({ path: path.join(artifacts, "overview-checks.png"), fullPage: true });
});

await test("a failed load shows the server's text or the status in place of the data", async () => {
  allow(main, 500, 503);
  await main.route("**/v1/health*", (r) =>
    r.fulfill({ status: 500, contentType: "application/json", headers: { [FAKE_HEADER]: "1" }, body: JSON.stringify({ error: "The store is <b>busy</b>." }) }),
  );
  await go(main, "#/health");
  await main.unroute("**/v1/health*");
  assert.equal(await main.locator("main .error").innerText(), "The store is <b>busy</b>.");
  await main.route("**/v1/health*", (r) => r.fulfill({ status: 503, body: "down", headers: { [FAKE_HEADER]: "1" } }));
  await go(main, "#/guide");
  await go(main, "#/health");
  await main.unroute("**/v1/health*");
  assert.equal(await main.locator("main .error").innerText(), "Something went wrong (503).");
  // The rest of the page still works.
  await main.getByRole("link", { name: "Lessons", exact: true }).click();
  await settle(main);
  assert.ok((await text(main)).includes("Retry the flaky upload"));
});

await test("the period reloads the pages that use it and keeps only the newest answer", async () => {
  await go(main, "#/guide");
  // The 30-day answer is held back and arrives after the 7-day one.
  let release;
  const held = new Promise((r) => (release = r));
  await main.route("**/v1/overview?days=30*", async (route) => {
    const response = await route.fetch();
    const body = await response.json();
    body.wins.sessions = 4242;
    await held;
    await route.fulfill({ response, json: body, headers: { ...response.headers(), [FAKE_HEADER]: "1" } });
  });
  const mark = requests.length;
  await main.evaluate(() => (location.hash = "#/"));
  await main.waitForTimeout(200);
  await main.selectOption("#period", "7");
  const seven = leadSentence(7);
  await main.waitForFunction((t) => document.body.innerText.includes(t), seven.source);
  const stale = main.waitForResponse((r) => r.url().includes("/v1/overview?days=30"));
  release();
  await stale;
  await main.evaluate(() => new Promise((done) => requestAnimationFrame(() => setTimeout(done, 0))));
  assert.ok(!(await text(main)).includes("4.2k"));
  assert.match(await text(main), seven);
  assert.deepEqual(callsSince(mark).sort(), [
    "GET /v1/overview?days=30",
    "GET /v1/overview?days=7",
    "GET /v1/sessions?days=30",
    "GET /v1/sessions?days=7",
  ]);
  await main.unroute("**/v1/overview?days=30*");
  for (const [hash, call] of [
    ["#/sessions", "GET /v1/sessions?days=all"],
    ["#/lessons/missed", "GET /v1/missed?days=all"],
    ["#/health", "GET /v1/health?days=all"],
  ]) {
    await go(main, hash);
    const m = requests.length;
    await main.selectOption("#period", "all");
    await settle(main);
    assert.deepEqual(callsSince(m), [call]);
    await main.selectOption("#period", "30");
    await settle(main);
  }
  const m = requests.length;
  await go(main, "#/rules");
  await main.selectOption("#period", "7");
  await settle(main);
  assert.deepEqual(callsSince(m), ["GET /v1/rules"]);
  await main.selectOption("#period", "30");
});

await test("the sessions filters live in the address and apply in the browser", async () => {
  await go(main, "#/guide");
  await go(main, "#/sessions?project=web&stopped=1");
  const rows = await main.locator("table.sessions tr").count();
  const all = await main.evaluate(async (key) => {
    const r = await fetch("/v1/sessions", { headers: { Authorization: `Bearer ${key}` } });
    return (await r.json()).sessions;
  }, ui.key);
  const expected = all.filter((s) => s.project === "web" && s.calls_stopped > 0).length;
  assert.ok(expected > 0);
  assert.equal(rows - 1, expected);
  await main.getByLabel("Calls stopped").uncheck();
  assert.equal(new URL(main.url()).hash, "#/sessions?project=web");
  assert.equal(
    (await main.locator("table.sessions tr").count()) - 1,
    all.filter((s) => s.project === "web").length,
  );
});

// The browser scrolls for a wheel before the page hears of the wheel, and
// the scroll may be told to the page first: the page's own listeners then
// see a scroll that no input of the person's explains yet. Both orders, made
// by hand so that each happens every time: the wheel, made before the
// scroll, reaches the page after the page has counted the scroll, or before
// it has. Either way the scroll was the person's, and a click 300 ms later
// where the mouse rests follows the link the scroll brought under it.
await test("a wheel the browser scrolled before the page heard of it moves nothing: the link it brought under the mouse is followed 300 ms later", async () => {
  const context = await newContext({ viewport: { width: 1280, height: 420 } });
  const outcomes = [];
  for (const counted of [true, false]) {
    // A tab of its own for each: nothing one click left (a refused click's
    // spared control) carries over.
    const page = await newPage(context, `wheel first ${counted}`);
    await page.goto(ui.url);
    await page.getByText("Your sessions").waitFor();
    await go(page, "#/sessions");
    // Two session links one above the other, the first in view above the dock.
    const spot = await page.evaluate(() => {
      const links = [...document.querySelectorAll('table.sessions a[href^="#/sessions/"]')];
      const foot = document.getElementById("dock").getBoundingClientRect().top;
      const [a, b] = links.map((l) => [l, l.getBoundingClientRect()]).filter(([, r]) => r.top >= 0 && r.bottom <= foot);
      if (!a || !b) return null;
      const room = document.documentElement.scrollHeight - innerHeight;
      return { x: a[1].left + 4, y: a[1].top + a[1].height / 2, dy: b[1].top - a[1].top, room, to: b[0].getAttribute("href") };
    });
    assert.ok(spot && spot.dy > 0 && spot.room >= spot.dy, JSON.stringify(spot));
    await page.mouse.move(spot.x, spot.y);
    await steady(page);
    await page.evaluate(
      async ({ x, y, dy, counted }) => {
        const wheel = new WheelEvent("wheel", { deltaY: dy, clientX: x, clientY: y, bubbles: true, view: window });
        window.scrollBy(0, dy);
        if (counted) await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
        document.elementFromPoint(x, y).dispatchEvent(wheel);
      },
      { ...spot, counted },
    );
    await drawn(page);
    assert.equal(await page.evaluate(([x, y]) => document.elementFromPoint(x, y).closest("a").getAttribute("href"), [spot.x, spot.y]), spot.to);
    await page.waitForTimeout(300);
    await page.mouse.click(spot.x, spot.y);
    const said = await page.waitForFunction((to) => (location.hash === to ? "" : document.getElementById("waiting").textContent), spot.to, { timeout: scaled(5000) }).then(
      (h) => h.jsonValue(),
      () => "(nothing)",
    );
    outcomes.push(`scroll counted before the wheel came: ${counted}; ${new URL(page.url()).hash === spot.to ? "followed" : `not followed, the page said: ${said}`}`);
    await page.close();
  }
  assert.deepEqual(outcomes, [true, false].map((c) => `scroll counted before the wheel came: ${c}; followed`));
  await context.close();
});

await test("after the person's own wheel, a click where a note's button stood on the page before it is not taken for a click on that button: the notes stand in the window", async () => {
  const page = await newPage(await newContext({ viewport: { width: 1280, height: 420 } }), "wheel under a note");
  allow(page, 401);
  await page.goto(ui.url);
  await page.getByText("Your sessions").waitFor();
  await go(page, "#/sessions");
  // A note with a button in the band: a wrong key pasted.
  await paste(page, `${ui.base}#key=wnk_not-this-servers-key`);
  await page.locator("#dock", { hasText: PASTED_REFUSED }).waitFor();
  await settle(page);
  // The note's × in the window, what of the page lies behind it, and how far
  // the wheel must scroll to bring that above the band.
  const spot = await page.evaluate(() => {
    const dock = document.getElementById("dock");
    const r = dock.querySelector('button[aria-label="Dismiss the notice"]').getBoundingClientRect();
    const at = [Math.round(r.left + r.width / 2), Math.round(r.top + r.height / 2)];
    const behind = document.elementsFromPoint(...at).find((el) => !dock.contains(el));
    const dy = Math.round(at[1] - dock.getBoundingClientRect().top + 80);
    return { at, behind: behind && !behind.closest("button, a[href], input, select") ? behind.tagName : null, dy, room: document.documentElement.scrollHeight - innerHeight - scrollY };
  });
  assert.ok(spot.behind && spot.room >= spot.dy, JSON.stringify(spot));
  // The mouse rests where that part of the page comes once the wheel has
  // scrolled, and clicks there 300 ms after the scroll has ended.
  const [x, y] = [spot.at[0], spot.at[1] - spot.dy];
  await page.mouse.move(x, y);
  await steady(page);
  const from = await page.evaluate(() => scrollY);
  await page.mouse.wheel(0, spot.dy);
  await page.waitForFunction((from) => scrollY !== from, from, { polling: "raf", timeout: scaled(5000) });
  let last = null;
  while (last !== (last = await page.evaluate(() => scrollY))) await drawn(page);
  assert.equal(last - from, spot.dy);
  await page.waitForTimeout(300);
  await page.mouse.click(x, y);
  await drawn(page);
  assert.equal(await page.evaluate(() => document.getElementById("waiting").textContent), "");
  await page.context().close();
});

await test("figures: durations, money and counts; why a rule search failed", async () => {
  const got = await main.evaluate(async () => {
    const src = document.querySelector('script[type="module"]').src;
    const m = await import(src);
    const d = [0, 1, 999.4, 1000, 1540, 9999, 10000, 59999, 60000, 61500, 3725000].map(m.formatDuration);
    const money = [0, 0.00012, 0.0099, 0.01, 0.1234, 0.999, 1, 12.345, 1234.5].map(m.formatMoney);
    const counts = [0, 999, 1000, 1234, 12345, 999999, 1000000, 2500000, 1e9, 3.2e10].map(m.formatCount);
    // A rule search that failed on a tool no recorded session reported says why.
    const failed = (error) => ({ running: false, finished: { at: "", outcome: { kind: "failed", error } } });
    const hints = [
      failed("generated artifact references unavailable capability 'Bash'"),
      failed("the model gave no answer"),
      { running: true, finished: null },
    ].map(m.scanHint);
    return { d, money, counts, hints };
  });
  assert.match(got.hints[0], /^A generated rule may only name tools and servers that the recorded agent sessions reported/);
  assert.deepEqual(got.hints.slice(1), ["", ""]);
  assert.deepEqual(got.d, ["0 ms", "1 ms", "999 ms", "1.0 s", "1.5 s", "9.9 s", "10 s", "59 s", "1 min 0 s", "1 min 1 s", "62 min 5 s"]);
  assert.deepEqual(got.money, ["$0", "$0.0001", "$0.0099", "$0.010", "$0.123", "$0.999", "$1.00", "$12.35", "$1234.50"]);
  assert.deepEqual(got.counts, ["0", "999", "1k", "1.2k", "12k", "999k", "1M", "2.5M", "1B", "32B"]);
});

// Answers the requests of `page` that `pattern` matches with `handler` until
// the returned lift. A request the page makes on its own meanwhile (a board's
// reload every 5 s) is never cut off by the lift: once lifted, a request goes
// on to the real server, and the route goes only once each answer it began
// has been given.
async function hold(page, pattern, handler) {
  let lifted = false;
  let inFlight = 0;
  let idle = null;
  const route = async (r) => {
    if (lifted) return r.fallback();
    inFlight += 1;
    try {
      await handler(r);
    } finally {
      inFlight -= 1;
      if (!inFlight && idle) idle();
    }
  };
  await page.route(pattern, route);
  return async () => {
    lifted = true;
    if (inFlight) await new Promise((done) => (idle = done));
    await page.unroute(pattern, route);
  };
}

// An answer of `pattern` on `page` as `change` makes it of the real one, until the returned lift.
function changedAnswer(page, pattern, change) {
  return hold(page, pattern, async (r) => {
    const response = await r.fetch();
    const body = await response.json();
    change(body);
    await r.fulfill({ response, json: body, headers: { ...response.headers(), [FAKE_HEADER]: "1" } });
  });
}

await test("deleting, retiring, removing and erasing ask first, quoting names as they are; of two targets of one name, each question names its own", async () => {
  await go(main, "#/lessons");
  let mark = requests.length;
  const card = main.locator(".lesson", { hasText: "Quote paths" });
  const asked = await dialogText(main, () => card.getByRole("button", { name: "Delete" }).click(), false);
  assert.equal(asked, 'Delete "Quote paths <img src=x onerror="window.__injected=1">"? This cannot be undone.');
  await main.waitForTimeout(200);
  assert.deepEqual(callsSince(mark), []);
  // Deleted once, and the page says nothing of a lesson that is gone.
  const retry = main.locator(".lesson", { hasText: "Retry the flaky upload" }).getByRole("button", { name: "Delete" });
  await clickTwice(main, "Lessons: Delete", retry, requests, /^DELETE \/v1\/lessons\/web%2Fdev%2F/, 1);
  await main.waitForFunction(() => !document.querySelector("main").innerText.includes("Retry the flaky upload"));
  assert.equal(await main.locator("main .error, #dock .error").count(), 0);

  await go(main, "#/rules");
  mark = requests.length;
  const rule = main.locator(".rule", { hasText: "No \"rm\" in Bash" });
  assert.equal(
    await dialogText(main, () => rule.getByRole("button", { name: "Retire" }).click(), false),
    'Retire "No "rm" in Bash"? Sessions stop applying it.',
  );
  await main.waitForTimeout(200);
  assert.deepEqual(callsSince(mark), []);
  // A second rule of the same name: each Retire asks of its own, by id.
  const liftRules = await changedAnswer(main, "**/v1/rules", (body) => body.rules.push({ ...body.rules.find((x) => x.id === "r-guard"), id: "r-guard-twin" }));
  await go(main, "#/guide");
  await go(main, "#/rules");
  const twins = [];
  for (const id of ["r-guard", "r-guard-twin"]) {
    await pace(main);
    twins.push(await dialogText(main, () => main.locator(`.rule[data-card="${id}"]`).getByRole("button", { name: "Retire" }).click(), false));
  }
  assert.deepEqual(twins, ["r-guard", "r-guard-twin"].map((id) => `Retire "No "rm" in Bash" (${id})? Sessions stop applying it.`));
  await liftRules();
  await go(main, "#/guide");
  await go(main, "#/rules");
  await clickTwice(main, "Skills & rules: Retire", rule.getByRole("button", { name: "Retire" }), requests, "POST /v1/rules/r-guard/retire", 1);
  await main.waitForFunction(() => document.body.innerText.includes("Retired"));
  assert.equal(await main.locator("main .error, #dock .error").count(), 0);

  await go(main, "#/boards");
  await main.getByRole("link", { name: "release" }).click();
  await settle(main);
  mark = requests.length;
  const entry = main.locator(".entry", { hasText: "#1" });
  assert.equal(
    await dialogText(main, () => entry.getByRole("button", { name: "Remove" }).click(), false),
    'Remove entry #1 "Ship "v2"\nthen tag it"?',
  );
  assert.equal(
    await dialogText(main, () => main.getByRole("button", { name: "Remove every entry", exact: true }).click(), false),
    'Remove every entry of the board "release"?',
  );
  const removed = main.locator(".entry.removed", { hasText: "Old task" });
  assert.equal(
    await dialogText(main, () => removed.getByRole("button", { name: "Erase" }).click(), false),
    'Erase entry #4 "Old task" for good? This cannot be undone.',
  );
  assert.equal(
    await dialogText(main, () => main.getByRole("button", { name: "Erase all removed", exact: true }).click(), false),
    'Erase the removed entries of "release" for good? This cannot be undone.',
  );
  await main.waitForTimeout(200);
  assert.ok(callsSince(mark).every((c) => c.startsWith("GET ")), callsSince(mark).join());
  // A board of the same name in another project: the questions name the project.
  const liftBoards = await changedAnswer(main, "**/v1/boards", (body) => body.projects.push({ boards: [body.projects.find((p) => p.project === "web").boards.find((b) => b.name === "release")], project: "zz-other" }));
  await go(main, "#/guide");
  await go(main, "#/boards");
  await main.getByRole("link", { name: "release of web", exact: true }).click();
  await settle(main);
  assert.deepEqual(
    [
      await dialogText(main, () => main.getByRole("button", { name: "Remove every entry", exact: true }).click(), false),
      await dialogText(main, () => main.getByRole("button", { name: "Erase all removed", exact: true }).click(), false),
    ],
    ['Remove every entry of the board "release" (web)?', 'Erase the removed entries of "release" (web) for good? This cannot be undone.'],
  );
  await liftBoards();
  await go(main, "#/guide");
  await go(main, "#/boards");
  await main.getByRole("link", { name: "release" }).click();
  await settle(main);
  await clickTwice(main, "Boards: Restore", removed.getByRole("button", { name: "Restore" }), requests, "POST /v1/boards/web/release/restore");
  await main.waitForFunction(() => !document.querySelector(".entry.removed"));
  await main.getByText('Restored #4 "Old task".', { exact: true }).waitFor();
});

await boardsRun;
await test("board actions carried out: remove an entry, erase it, remove every entry, erase all", async () => {
  const base = "/v1/boards/web/release";
  const shownIds = async (selector) =>
    (await main.locator(selector).locator("strong").allInnerTexts()).map((t) => Number(t.trim().slice(1)));
  async function expectBoard() {
    await settle(main);
    const view = await localApi(base);
    assert.deepEqual(await shownIds(".entry:not(.removed)"), view.entries.map((e) => e.id));
    assert.deepEqual(await shownIds(".entry.removed"), view.removed.map((r) => r.entry.id));
    return view;
  }
  const said = async (line) => {
    await main.getByText(line, { exact: true }).waitFor();
    return true;
  };
  await go(main, "#/boards");
  await main.getByRole("link", { name: "release" }).click();
  let view = await expectBoard();
  await test("a control just drawn acts: Restore, 350 ms after the Remove that drew it", async () => {
    const entry = view.entries[view.entries.length - 1];
    await pace(main);
    main.once("dialog", (d) => d.accept().catch(() => {}));
    await main.locator(".entry:not(.removed)", { hasText: `#${entry.id}` }).getByRole("button", { name: "Remove" }).click();
    const restore = main.getByRole("button", { name: `Restore entry #${entry.id}`, exact: true });
    await restore.waitFor();
    await main.waitForTimeout(350);
    const restored = main.waitForResponse((r) => r.url().endsWith(`${base}/restore`), { timeout: scaled(5000) });
    await restore.click();
    await restored;
    await said(`Restored #${entry.id} "${entry.title}".`);
    view = await expectBoard();
    assert.ok(view.entries.some((e) => e.id === entry.id), JSON.stringify(view.entries));
  });
  const first = view.entries[0];
  // Each a double click: one call, one question, and the page ends on the first answer.
  const removeButton = main.locator(".entry:not(.removed)", { hasText: `#${first.id}` }).getByRole("button", { name: "Remove" });
  await clickTwice(main, "Boards: Remove", removeButton, requests, `DELETE ${base}/entries/${first.id}`, 1);
  await said(`Removed #${first.id}.`);
  view = await expectBoard();
  assert.ok(view.removed.some((r) => r.entry.id === first.id));
  const eraseButton = main.locator(".entry.removed", { hasText: `#${first.id}` }).getByRole("button", { name: "Erase" });
  await clickTwice(main, "Boards: Erase", eraseButton, requests, `POST ${base}/erase`, 1);
  await said(`Erased #${first.id} for good.`);
  view = await expectBoard();
  const [gone, next] = view.entries;
  const focused = () => main.evaluate(() => document.activeElement.getAttribute("aria-label") || `${document.activeElement.tagName} ${document.activeElement.textContent}`);
  await test("focus after Remove by keyboard: on the next open entry, one Tab from its Remove, never on Remove every entry", async () => {
    // Enter on an entry's Remove: the focus goes to the next open entry, not
    // after the removed one to the foot of the page, nor onto the next entry's
    // Remove itself, nor onto Remove every entry.
    assert.ok(next, JSON.stringify(view.entries));
    await pace(main);
    await main.getByRole("button", { name: `Remove entry #${gone.id}`, exact: true }).focus();
    const removedByKey = main.waitForResponse((r) => r.url().endsWith(`${base}/entries/${gone.id}`));
    main.once("dialog", (d) => d.accept().catch(() => {}));
    await main.keyboard.press("Enter");
    pressedAt.set(main, Date.now());
    await removedByKey;
    await said(`Removed #${gone.id}.`);
    view = await expectBoard();
    assert.equal(await focused(), `Entry #${next.id}`);
    await main.keyboard.press("Tab");
    assert.equal(await focused(), `Remove entry #${next.id}`);
    await main.keyboard.press("Shift+Tab");
  });
  // Enter twice on Restore restores the entry once and asks nothing: the
  // focus does not go on to a button the redraw put in its place.
  await pace(main);
  const mark = requests.length;
  let asked = 0;
  const refuse = (d) => ((asked += 1), d.dismiss().catch(() => {}));
  main.on("dialog", refuse);
  await main.getByRole("button", { name: `Restore entry #${gone.id}`, exact: true }).focus();
  const restored = main.waitForResponse((r) => r.url().endsWith(`${base}/restore`));
  await main.keyboard.press("Enter");
  pressedAt.set(main, Date.now());
  await main.waitForTimeout(150);
  await main.keyboard.press("Enter");
  await restored;
  view = await expectBoard();
  main.off("dialog", refuse);
  assert.equal(asked, 0);
  assert.deepEqual(callsSince(mark).filter((c) => !c.startsWith("GET ")), [`POST ${base}/restore`]);
  assert.ok(view.entries.some((e) => e.id === gone.id));
  await said(`Restored #${gone.id} "${gone.title}".`);
  assert.equal(await focused(), `Entry #${gone.id}`);
  // The last removed entry erased by keyboard: the focus goes to the heading
  // of the removed entries, which stays, and Tab from it does not come to
  // Remove every entry.
  await pace(main);
  main.once("dialog", (d) => d.accept().catch(() => {}));
  await main.getByRole("button", { name: `Remove entry #${gone.id}`, exact: true }).click();
  await said(`Removed #${gone.id}.`);
  view = await expectBoard();
  assert.deepEqual(view.removed.map((r) => r.entry.id), [gone.id]);
  await pace(main);
  await main.getByRole("button", { name: `Erase entry #${gone.id}`, exact: true }).focus();
  const erasedByKey = main.waitForResponse((r) => r.url().endsWith(`${base}/erase`));
  main.once("dialog", (d) => d.accept().catch(() => {}));
  await main.keyboard.press("Enter");
  pressedAt.set(main, Date.now());
  await erasedByKey;
  await said(`Erased #${gone.id} for good.`);
  view = await expectBoard();
  assert.equal(view.removed.length, 0);
  assert.equal(await focused(), "H2 Removed entries");
  // The board's next reload draws the heading anew: the focus stays on it.
  await main.evaluate(() => (window.__heading = document.activeElement));
  await main.waitForFunction(() => !window.__heading.isConnected, null, { timeout: scaled(15000) });
  assert.equal(await focused(), "H2 Removed entries");
  await main.keyboard.press("Tab");
  assert.notEqual(await focused(), "BUTTON Remove every entry");
  const current = view.entries.length;
  await clickTwice(main, "Boards: Remove every entry", main.getByRole("button", { name: "Remove every entry", exact: true }), requests, `DELETE ${base}`, 1);
  await said(`Removed ${current} entries of "release".`);
  view = await expectBoard();
  assert.deepEqual([view.entries.length, view.removed.length > 0], [0, true]);
  await clickTwice(main, "Boards: Erase all removed", main.getByRole("button", { name: "Erase all removed", exact: true }), requests, `POST ${base}/erase-all`, 1);
  await said('Erased the board "release" for good.');
  assert.equal(await main.locator(".entry").count(), 0);
  // The board that is gone is no longer shown (nor asked for: that would be a 404).
});

await teamRun;
await dockRun;
await bandRun;
await sideRun;
await stoppedRun;
await pagesRun;

await test("configuration: Saved, the discard question and the raw-text refusal", async () => {
  await go(main, "#/config");
  const field = main.locator('[name="sessions.retention_days"]');
  await field.fill("45");
  let mark = requests.length;
  const presses = await clickTwice(main, "Config: Save", main.getByRole("button", { name: "Save", exact: true }), requests, "PUT /v1/config", 0, 350);
  assert.equal(await main.locator("#dock .status").innerText(), SAVED);
  assert.deepEqual(callsSince(mark), Array(presses).fill("PUT /v1/config"));
  await main.screenshot({ path: path.join(artifacts, "config-saved.png") });
  assert.equal(await main.locator('[name="sessions.retention_days"]').inputValue(), "45");

  // Unsaved edits: leaving asks, and a refusal keeps the page and the address.
  await main.locator('[name="sessions.retention_days"]').fill("50");
  const asked = await dialogText(main, () => main.evaluate(() => (location.hash = "#/")), false);
  assert.equal(asked, DISCARD);
  await main.waitForTimeout(200);
  assert.equal(new URL(main.url()).hash, "#/config");
  assert.equal(await main.locator('[name="sessions.retention_days"]').inputValue(), "50");
  // And so does Sign out.
  assert.equal(await Promise.race([dialogText(main, () => main.getByRole("button", { name: "Sign out", exact: true }).click(), false), main.waitForTimeout(3000).then(() => "(no question)")]), DISCARD);
  assert.equal(await main.locator('[name="sessions.retention_days"]').inputValue(), "50");

  // Form edits go to the raw text through the server's validation.
  mark = requests.length;
  await clickTwice(main, "Config: Raw text", main.getByRole("button", { name: "Raw text", exact: true }), requests, "POST /v1/config/validate");
  const area = main.getByLabel("Configuration text");
  await area.waitFor();
  assert.deepEqual(callsSince(mark), ["POST /v1/config/validate"]);
  assert.match(await area.inputValue(), /retention_days = 50/);
  await area.fill((await area.inputValue()) + "\n# a note\n");
  await main.getByRole("button", { name: "Form", exact: true }).click();
  await main.getByText(RAW_BACK).waitFor();
  assert.equal(await area.count(), 1);
  await dialogText(main, () => main.evaluate(() => (location.hash = "#/guide")), true);
  await settle(main);
  assert.equal(new URL(main.url()).hash, "#/guide");
});

await test("the model chooser asks for providers, then models, then checks the pair", async () => {
  await go(main, "#/config");
  const mark = requests.length;
  await main.getByRole("button", { name: "Choose the decision model…", exact: true }).click();
  await main.getByLabel("Provider", { exact: true }).selectOption("ollama");
  await main.getByLabel("Model", { exact: true }).fill("llama3");
  const use = main.getByRole("button", { name: "Use this model", exact: true });
  await clickTwice(main, "Config: Use this model", use, requests, "GET /v1/config/models?kind=decision&provider=ollama&id=llama3");
  await main.waitForFunction(() => document.querySelector('[name="decision.model"]').value === "ollama:llama3");
  assert.deepEqual(callsSince(mark), [
    "GET /v1/config/models?kind=decision",
    "GET /v1/config/models?kind=decision&provider=ollama",
    "GET /v1/config/models?kind=decision&provider=ollama&id=llama3",
  ]);
  await dialogText(main, () => main.evaluate(() => (location.hash = "#/guide")), true);
  await settle(main);
});


await test("a wrong key pasted into the address keeps the working key, the page and its edits; a key with spaces signs in", async () => {
  await go(main, "#/config");
  const level = main.locator('[name="log_level"]');
  const before = await level.inputValue();
  const other = before === "debug" ? "info" : "debug";
  await level.selectOption(other);
  // The address of another server's tab, pasted: the key is tried first and
  // refused, so nothing asks about the edits.
  allow(main, 401);
  const asked = [];
  const keep = (d) => (asked.push(d.message()), d.dismiss().catch(() => {}));
  main.on("dialog", keep);
  await paste(main, `${ui.base}#key=wnk_not-this-servers-key`);
  await main.getByText(PASTED_REFUSED).waitFor();
  await settle(main);
  main.off("dialog", keep);
  assert.deepEqual(asked, []);
  assert.equal(await main.evaluate(() => sessionStorage.getItem("wendro-key")), ui.key);
  assert.equal(new URL(main.url()).hash, "#/config");
  assert.equal(await level.inputValue(), other);
  // Save works with the working key and writes the edit.
  await main.getByRole("button", { name: "Save", exact: true }).click();
  await main.getByText(SAVED, { exact: true }).waitFor();
  assert.match(readFileSync(sandbox.config, "utf8"), new RegExp(`^log_level = "${other}"$`, "m"));
  await level.selectOption(before);
  await main.getByRole("button", { name: "Save", exact: true }).click();
  await main.getByText(SAVED, { exact: true }).waitFor();
  assert.match(readFileSync(sandbox.config, "utf8"), new RegExp(`^log_level = "${before}"$`, "m"));
  // Spaces around a pasted key are trimmed, as the sign-in form trims them;
  // the tab stays on its page.
  await paste(main, `${ui.base}#key=%20${ui.key}%20`);
  await main.getByText("Your sessions").waitFor();
  await settle(main);
  assert.equal(await main.evaluate(() => sessionStorage.getItem("wendro-key")), ui.key);
  assert.equal(main.url(), `${ui.base}#/config`);
  assert.ok(!(await text(main)).includes(PASTED_REFUSED));
});



await test("real sessions, boards, lessons and health show their answers' values", async () => {
  // A session made by hook events: its row and its page.
  const detail = await localApi("/v1/sessions/hook-1");
  await go(main, "#/sessions");
  const row = main.locator("table.sessions tr", { hasText: "hook-1" });
  assert.equal(await row.count(), 1);
  assert.ok((await row.innerText()).includes(detail.summary.project));
  await row.getByRole("link", { name: "hook-1" }).click();
  await settle(main);
  const shown = await text(main);
  const s = detail.summary;
  assert.ok(shown.includes(`Session ${s.session}`), shown);
  assert.ok(shown.includes([s.project, s.client, s.model].join(" · ")), shown);
  const events = detail.timeline.filter((e) => e.kind === "event").map((e) => e.event);
  assert.ok(events.length > 0, JSON.stringify(detail.timeline));
  for (const e of events) assert.ok(shown.includes(e), e);

  // The overview's tiles and the per-day chart's link to the day's sessions.
  await go(main, "#/");
  const wins = overviews[30].wins;
  const tiles = await main.locator(".tile").allInnerTexts();
  assert.ok(tiles.some((t) => t.startsWith("Tool calls stopped") && t.includes(String(wins.calls_stopped))), tiles.join("|"));
  assert.ok(tiles.some((t) => t.includes(`${wins.checks.pass} of`)), tiles.join("|"));
  const dayLink = main.locator("table.chart a").first();
  await dayLink.click();
  await settle(main);
  const day = new URLSearchParams(new URL(main.url()).hash.split("?")[1]).get("day");
  assert.match(day, /^\d{4}-\d{2}-\d{2}$/);
  const list = (await localApi("/v1/sessions?days=30")).sessions.filter((x) => x.first.slice(0, 10) <= day && day <= x.last.slice(0, 10));
  assert.equal((await main.locator("table.sessions tr").count()) - 1, list.length);

  // The board an agent posted to through the MCP server.
  await go(main, "#/boards");
  const boardRow = main.locator("tr", { hasText: "shop" });
  assert.ok((await boardRow.innerText()).includes("plan"));
  await boardRow.getByRole("link", { name: "plan" }).click();
  await settle(main);
  const entry = main.locator(".entry", { hasText: "Write the cart page" });
  assert.ok((await entry.innerText()).includes("task · open"), await entry.innerText());

  // The lesson search asks the server after a pause in typing.
  await go(main, "#/lessons");
  const all = (await localApi("/v1/lessons")).lessons;
  assert.ok(all.length >= 1);
  let mark = requests.length;
  await main.getByLabel("Search lessons").fill("no such words");
  // A search that leaves nothing says so, as the other lists do, and is not taken for no lessons at all.
  await main.getByText("No lessons match “no such words”. Show all lessons.").waitFor();
  assert.deepEqual(callsSince(mark), ["GET /v1/lessons?q=no%20such%20words"]);
  mark = requests.length;
  await main.getByLabel("Search lessons").fill("QUOTE");
  await main.locator(".lesson").first().waitFor();
  assert.deepEqual(callsSince(mark), ["GET /v1/lessons?q=QUOTE"]);
  const found = (await localApi("/v1/lessons?q=QUOTE")).lessons;
  assert.deepEqual(await main.locator(".lesson strong").allInnerTexts(), found.map((l) => l.title));
  await main.getByLabel("Search lessons").fill("");
  await main.waitForFunction((n) => document.querySelectorAll(".lesson").length === n, all.length);

  // Health: every event name of the answer, the table sorted on a click.
  const health = await localApi("/v1/health?days=30");
  await go(main, "#/health");
  const page = await text(main);
  for (const e of health.events) assert.ok(page.includes(e.event), e.event);
  // By keyboard: the heads are buttons that Tab reaches, Enter sorts, and
  // the focus stays on the head through the redraw.
  await main.getByRole("link", { name: "Events", exact: true }).focus();
  await main.keyboard.press("Tab");
  // A head's button is named as its column (a cell is read out under
  // "Errors", not "Sort by Errors"); what it does is its title.
  const head = () => main.evaluate(() => [document.activeElement.textContent, document.activeElement.title]);
  assert.deepEqual(await head(), ["Event", "Sort by Event"]);
  for (let i = 0; i < 4; i++) await main.keyboard.press("Tab");
  await main.keyboard.press("Enter");
  const most = Math.max(...health.events.map((e) => e.errors));
  assert.equal(await main.locator("table").first().locator("tr").nth(1).locator("td").nth(4).innerText(), String(most));
  assert.deepEqual(await head(), ["Errors ↓", "Sort by Errors"]);
  assert.equal(await main.locator("table").first().getByRole("columnheader", { name: "Errors", exact: true }).count(), 1);
  assert.equal(await main.locator("table").first().locator("th[aria-sort=descending]").innerText(), "Errors ↓");

  // Missed lessons sorted by lesson in the browser.
  await go(main, "#/lessons/missed");
  const missed = (await localApi("/v1/missed?days=30")).missed;
  await main.getByLabel("Order").selectOption("lesson");
  assert.equal((await main.locator("table tr").count()) - 1, missed.length);
  // A missed lesson no longer stored is named as such.
  assert.ok(missed.some((m) => m.lesson.title === null));
  assert.ok((await text(main)).includes("A lesson that is no longer stored"));

  // A figure tile opens the sessions it counts.
  await go(main, "#/");
  await main.locator(".tile", { hasText: "Tool calls stopped" }).click();
  await settle(main);
  assert.equal(new URL(main.url()).hash, "#/sessions?stopped=1");
  const stopped = (await localApi("/v1/sessions?days=30")).sessions.filter((x) => x.calls_stopped > 0);
  assert.equal((await main.locator("table.sessions tr").count()) - 1, stopped.length);

  // The lessons' scope, kind and order choices apply in the browser.
  const lessons = (await localApi("/v1/lessons")).lessons;
  await go(main, "#/lessons");
  await main.getByLabel("Scope").selectOption("global");
  assert.equal(await main.locator(".lesson").count(), lessons.filter((l) => l.scope === "global").length);
  await main.getByLabel("Scope").selectOption("local");
  assert.equal(await main.locator(".lesson").count(), lessons.filter((l) => l.scope === "local").length);
  const kinds = await main.getByLabel("Kind").locator("option").allInnerTexts();
  assert.deepEqual(kinds, ["Any kind", ...[...new Set(lessons.map((l) => l.kind))].sort()], JSON.stringify(lessons.map((l) => [l.title, l.kind])));
  await main.getByLabel("Order").selectOption("used");
  const byUse = lessons.filter((l) => l.scope === "local").sort((x, y) => y.use_count - x.use_count);
  assert.deepEqual(await main.locator(".lesson strong").allInnerTexts(), byUse.map((l) => l.title));
  // A scope that leaves nothing says why, and the way back shows them all.
  assert.ok(!lessons.some((l) => l.scope === "team"));
  await main.getByLabel("Scope").selectOption("team");
  const others = lessons.length === 1 ? "the one lesson is of another scope" : `the ${lessons.length} lessons are of other scopes`;
  await main.getByText(`No lessons here: ${others}. Show all lessons.`).waitFor();
  await main.getByRole("link", { name: "Show all lessons." }).click();
  assert.equal(await main.locator(".lesson").count(), lessons.length);
  assert.equal(await main.getByLabel("Scope").inputValue(), "");
});

await test("a stopped server shows that it cannot be reached", async () => {
  await go(main, "#/");
  await ui.stop();
  assert.doesNotMatch(ui.stderr(), SANITIZER_REPORT, ui.stderr());
  // Until the next case has started the server again, this tab's calls (and
  // its icon) find the port closed.
  pagesLosingCalls.add(main);
  await main.evaluate(() => (location.hash = "#/health"));
  await main.getByText(UNREACHABLE).waitFor();
  // The page stays usable: the navigation still works.
  await main.getByRole("link", { name: "How it works" }).click();
  await main.getByText("Completion check").first().waitFor();
});

await test("a new start on the same port: the old tab's key is refused, a pasted address signs in", async () => {
  // The browser's connections to the stopped server hold its port in
  // TIME-WAIT; the new start takes it at once.
  const port = new URL(ui.base).port;
  const oldKey = ui.key;
  ui = await startUi(wendro, sandbox.env, WORK, Number(port));
  pagesLosingCalls.delete(main);
  assert.equal(new URL(ui.base).port, port);
  assert.notEqual(ui.key, oldKey);
  allow(main, 401);
  await main.evaluate(() => (location.hash = "#/health"));
  await main.getByText(REFUSED).waitFor();
  assert.equal(await main.evaluate(() => sessionStorage.getItem("wendro-key")), null);
  await main.screenshot({ path: path.join(artifacts, "signin-refused.png") });

  // The new address pasted into the signed-out tab signs in; the key leaves
  // the address and no entry of the tab's history holds it.
  const pasted = async (page) => {
    const before = page.url();
    await page.goto(ui.url);
    await page.getByText("Your sessions").waitFor();
    await settle(page);
    assert.equal(await page.evaluate(() => sessionStorage.getItem("wendro-key")), ui.key);
    assert.equal(page.url(), ui.base);
    assert.ok(!(await page.locator("main").innerText()).includes(NOT_FOUND));
    await page.goBack();
    assert.equal(page.url(), before);
    await page.goForward();
    assert.equal(page.url(), ui.base);
    await settle(page);
  };
  await pasted(main);
  assert.match(await text(main), /completion checks in/);
  // And into a tab that is signed in, on another page: it stays there, and
  // the tab's history holds that page once.
  await go(main, "#/lessons");
  await paste(main, ui.url);
  await main.getByText("Your sessions").waitFor();
  await settle(main);
  assert.equal(main.url(), `${ui.base}#/lessons`);
  assert.ok((await text(main)).includes("Lessons missed"), await text(main));
  await main.goBack();
  assert.equal(main.url(), ui.base);
  await main.goForward();
  assert.equal(main.url(), `${ui.base}#/lessons`);
  await settle(main);
  await main.screenshot({ path: path.join(artifacts, "signed-in-again.png") });
});

// Every action of the pages, each double-clicked by the case that carries it out.
const ACTIONS = [
  "Lessons: Delete", "Lessons: Delete (team server)", "Lessons: Flag",
  "Skills & rules: Look for new skills now", "Skills & rules: Retire",
  "Boards: Remove", "Boards: Erase", "Boards: Remove every entry", "Boards: Erase all removed", "Boards: Restore",
  "Config: Save", "Config: Save (raw text)", "Config: Raw text", "Config: Use this model",
  "Setup: Update", "Setup: Save a support file", "Setup: Check team servers",
  "Import: Review the selected", "Import: Save", "Import: Discard the saved review", "Import: Leave it out",
  "People: Add", "People: New key", "People: Revoke", "People: Remove",
];

await test("every action was double-clicked and sent once", async () => {
  assert.deepEqual([...doubleClicked].sort(), ACTIONS.slice().sort());
});

await test("every member the pages read is one their route's real answers held", async () => {
  const strays = members.strays();
  assert.deepEqual(strays, [], strays.join("\n"));
  // The check covered the calls of every page, on both servers.
  const read = members.routes();
  for (const route of [
    "local GET /v1/me", "local GET /v1/overview", "local GET /v1/sessions", "local GET /v1/sessions/{id}",
    "local GET /v1/lessons", "local GET /v1/lessons/{id}/sessions", "local GET /v1/missed", "local GET /v1/rules",
    "local GET /v1/boards", "local GET /v1/boards/{project}/{board}", "local GET /v1/health", "local GET /v1/config",
    "local GET /v1/config/models", "local POST /v1/config/validate", "local PUT /v1/config", "local GET /v1/setup",
    "local POST /v1/setup/teams/check", "local POST /v1/setup/update", "local GET /v1/setup/operations/{id}",
    "local GET /v1/import", "local POST /v1/import/preview", "local POST /v1/import/commit",
    "team GET /v1/me", "team GET /v1/overview", "team GET /v1/sessions", "team GET /v1/sessions/{id}",
    "team GET /v1/lessons", "team GET /v1/lessons/{id}/sessions", "team GET /v1/missed", "team GET /v1/rules",
    "team GET /v1/people", "team POST /v1/people", "team POST /v1/people/{id}/keys", "failure",
  ])
    assert.ok(read.includes(route), `no answer of ${route} was read; read: ${read.join(", ")}`);
});

// What a page did wrong after the last case of its line.
for (const line of lines)
  if (line.waiting.length) {
    const e = new Error(line.waiting.join("\n"));
    results.push([`after the last case of ${line.name}`, e]);
    console.log(`FAIL after the last case of ${line.name}\n${e.message}`);
  }
await browser.close();
await ui.stop();
assert.doesNotMatch(ui.stderr(), SANITIZER_REPORT, ui.stderr());
const failed = results.filter(([, e]) => e);
// The failed cases are named again at the end, where a log cut short still shows them.
for (const [name, e] of failed) console.log(`failed: ${name}: ${String((e && e.message) || e).split("\n")[0].slice(0, 300)}`);
console.log(`${results.length - failed.length} of ${results.length} cases passed; screenshots in ${artifacts}`);
await team.stop();
assert.doesNotMatch(team.stderr(), SANITIZER_REPORT, team.stderr());
await models.stop();
rmSync(sandbox.root, { recursive: true, force: true });
rmSync(team.root, { recursive: true, force: true });
process.exit(failed.length ? 1 : 0);
