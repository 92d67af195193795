// The record web application in headless Chromium against the real
// `wendro ui` over a seeded data folder. One browser for the whole run; each
// case is a function, every case runs, and the run fails on any failed case,
// console error or failed request that the case did not expect.
//
//   node browser_test.mjs <wendro> <ui_browser_seed> <playwright folder> <artifact folder>
//
// Exit status 77 when there is no Chromium on the machine.
import assert from "node:assert/strict";
import { mkdirSync, rmSync, statSync } from "node:fs";
import path from "node:path";
import { SANITIZER_REPORT, findChromium, launchChromium, makeSandbox, startUi } from "./harness.mjs";

const [wendro, seedBinary, playwrightDir, artifacts] = process.argv.slice(2);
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

const sandbox = makeSandbox(seedBinary, 12);
let ui = await startUi(wendro, sandbox.env);
const browser = await launchChromium(playwrightDir, chromiumPath);

// ---- what every page does, watched ----

const problems = [];
let allowedStatuses = new Set(); // statuses a case expects to see
let allowNetworkErrors = false;
const requests = []; // "<METHOD> <path and query>" of every /v1 call

function watch(page, label) {
  page.on("console", (msg) => {
    if (msg.type() !== "error") return;
    const text = msg.text();
    const m = text.match(/status of (\d+)/);
    if (m && allowedStatuses.has(Number(m[1]))) return;
    if (allowNetworkErrors && /ERR_CONNECTION_REFUSED|Failed to fetch/.test(text)) return;
    problems.push(`${label}: console error: ${text}`);
  });
  page.on("pageerror", (e) => problems.push(`${label}: page error: ${e.message}`));
  page.on("request", (req) => {
    const u = new URL(req.url());
    if (u.pathname.startsWith("/v1/")) requests.push(`${req.method()} ${u.pathname}${u.search}`);
  });
  page.on("requestfailed", (req) => {
    if (allowNetworkErrors) return;
    const failure = req.failure();
    if (failure && /ERR_ABORTED/.test(failure.errorText) && /\.woff2$/.test(req.url())) return;
    problems.push(`${label}: request failed: ${req.method()} ${req.url()} ${failure && failure.errorText}`);
  });
  page.on("response", (res) => {
    if (res.status() >= 400 && !allowedStatuses.has(res.status()))
      problems.push(`${label}: ${res.status()} for ${res.request().method()} ${res.url()}`);
  });
}

async function newPage(context, label) {
  const page = await (context || browser).newPage();
  watch(page, label);
  return page;
}

const results = [];
async function test(name, fn) {
  const before = problems.length;
  try {
    await fn();
    if (problems.length > before) throw new Error(problems.slice(before).join("\n"));
    results.push([name, null]);
    console.log(`ok   ${name}`);
  } catch (e) {
    results.push([name, e]);
    console.log(`FAIL ${name}\n${e.stack || e}`);
  } finally {
    allowedStatuses = new Set();
    allowNetworkErrors = false;
  }
}

const text = (page) => page.locator("#app").innerText();
async function go(page, hash) {
  await page.evaluate((h) => (location.hash = h), hash);
  await settle(page);
}
// Until no /v1 call has been running for a moment. A settled page never
// shows the words null or undefined: they are a value that was meant to be
// left out, written as text.
async function settle(page) {
  await page.waitForTimeout(150);
  await page.waitForFunction(() => !document.body.innerText.includes("Loading…"), null, { timeout: 10000 });
  await page.waitForTimeout(250);
  const shown = await page.locator("body").innerText();
  const stray = shown.match(/\b(null|undefined)\b/);
  if (stray) {
    const around = shown.slice(Math.max(0, stray.index - 60), stray.index + 60).replace(/\s+/g, " ");
    problems.push(`${page.url()}: the page shows "${stray[1]}": …${around}…`);
  }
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

// ---- cases ----

const main = await newPage(await browser.newContext(), "main");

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
  assert.match(await text(main), /completion checks in 12 sessions/);
  const other = await newPage(main.context(), "second tab");
  await other.goto(ui.base);
  await other.getByRole("button", { name: "Sign in" }).waitFor();
  assert.ok((await text(other)).includes(SIGNIN_TEXT));
  assert.equal(await other.locator('input[type="password"]').count(), 1);
  await other.close();
});

await test("a wrong key returns to the form, the right one signs in, a later 401 removes the key", async () => {
  const page = await newPage(null, "sign-in");
  await page.goto(ui.base);
  allowedStatuses = new Set([401]);
  await page.locator("#key").fill("  not-the-key  ");
  await page.getByRole("button", { name: "Sign in" }).click();
  await page.getByText(REFUSED).waitFor();
  assert.equal(await page.evaluate(() => sessionStorage.getItem("wendro-key")), null);
  await page.locator("#key").fill(`  ${ui.key}\n`);
  await page.getByRole("button", { name: "Sign in" }).click();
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
  await page.getByRole("button", { name: "Sign out" }).click();
  await page.getByRole("button", { name: "Sign in" }).waitFor();
  assert.equal(await page.evaluate(() => sessionStorage.getItem("wendro-key")), null);
  assert.ok(!(await text(page)).includes(REFUSED));
  allowedStatuses = new Set([503]);
  await page.route("**/v1/me", (r) => r.fulfill({ status: 503, body: "" }));
  await page.locator("#key").fill(ui.key);
  await page.getByRole("button", { name: "Sign in" }).click();
  await page.getByText("Something went wrong (503).").waitFor();
  await page.getByRole("button", { name: "Sign in" }).waitFor();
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

// Each page's calls, from the browser's request log, and its screenshot.
const PAGES = [
  ["overview", "#/", ["GET /v1/overview?days=30", "GET /v1/sessions?days=30"]],
  ["sessions", "#/sessions", ["GET /v1/sessions?days=30"]],
  ["session", "#/sessions/s2", ["GET /v1/sessions/s2"]],
  ["lessons", "#/lessons", ["GET /v1/lessons"]],
  ["missed", "#/lessons/missed", ["GET /v1/missed?days=30"]],
  ["rules", "#/rules", ["GET /v1/rules"]],
  ["boards", "#/boards", ["GET /v1/boards"]],
  ["health", "#/health", ["GET /v1/health?days=30"]],
  ["config", "#/config", ["GET /v1/config"]],
  ["setup", "#/setup", ["GET /v1/setup"]],
  ["import", "#/setup/import", ["GET /v1/import"]],
  ["guide", "#/guide", []],
];

await test("each page makes its calls and no other, and renders", async () => {
  for (const [name, hash, calls] of PAGES) {
    await go(main, "#/guide/check");
    const mark = requests.length;
    await go(main, hash);
    assert.deepEqual(callsSince(mark).sort(), calls.slice().sort(), name);
    assert.ok(!(await main.locator("main .error").count()), `${name}: ${await main.locator("main").innerText()}`);
    const file = path.join(artifacts, `${name}.png`);
    await main.screenshot({ path: file, fullPage: true });
    assert.ok(statSync(file).size > 8000, `${name}.png looks blank`);
    assert.ok((await main.locator("main").innerText()).trim().length > 40, `${name} shows almost nothing`);
  }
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

await test("a failed load shows the server's text or the status in place of the data", async () => {
  allowedStatuses = new Set([500, 503]);
  await main.route("**/v1/health*", (r) =>
    r.fulfill({ status: 500, contentType: "application/json", body: JSON.stringify({ error: "The store is <b>busy</b>." }) }),
  );
  await go(main, "#/health");
  await main.unroute("**/v1/health*");
  assert.equal(await main.locator("main .error").innerText(), "The store is <b>busy</b>.");
  await main.route("**/v1/health*", (r) => r.fulfill({ status: 503, body: "down" }));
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
    await route.fulfill({ response, json: body });
  });
  const mark = requests.length;
  await main.evaluate(() => (location.hash = "#/"));
  await main.waitForTimeout(200);
  await main.selectOption("#period", "7");
  await main.waitForFunction(() => document.body.innerText.includes("completion checks in 12 sessions"));
  release();
  await main.waitForTimeout(500);
  assert.ok(!(await text(main)).includes("4.2k"));
  assert.match(await text(main), /completion checks in 12 sessions/);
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

await test("the boards page reloads every 5 seconds without overlapping its loads", async () => {
  await go(main, "#/boards");
  await main.getByRole("link", { name: "release" }).click();
  await settle(main);
  assert.ok((await text(main)).includes('Ship "v2"\nthen tag it'));
  // A list load that takes longer than the interval is not started again.
  let running = 0;
  let overlapped = false;
  const starts = [];
  await main.route("**/v1/boards", async (route) => {
    running += 1;
    if (running > 1) overlapped = true;
    starts.push(Date.now());
    await new Promise((r) => setTimeout(r, 6500));
    await route.continue().catch(() => {});
    running -= 1;
  });
  const mark = requests.length;
  await main.waitForTimeout(13000);
  const calls = callsSince(mark);
  assert.ok(!overlapped, "two list loads ran at once");
  assert.ok(starts.length >= 1 && starts.length <= 2, `list loads started: ${starts.length}`);
  const views = calls.filter((c) => c === "GET /v1/boards/web/release").length;
  assert.ok(views >= 2, `board reloads: ${views}`);
  assert.deepEqual(new Set(calls), new Set(["GET /v1/boards", "GET /v1/boards/web/release"]));
  await main.unroute("**/v1/boards");
  // Leaving the page stops the reloads.
  await go(main, "#/guide");
  const left = requests.length;
  await main.waitForTimeout(5600);
  assert.deepEqual(callsSince(left), []);
});

await test("deleting, retiring, removing and erasing ask first, quoting names as they are", async () => {
  await go(main, "#/lessons");
  let mark = requests.length;
  const card = main.locator(".lesson", { hasText: "Quote paths" });
  const asked = await dialogText(main, () => card.getByRole("button", { name: "Delete" }).click(), false);
  assert.equal(asked, 'Delete "Quote paths <img src=x onerror="window.__injected=1">"? This cannot be undone.');
  await main.waitForTimeout(200);
  assert.deepEqual(callsSince(mark), []);
  const retry = main.locator(".lesson", { hasText: "Retry the flaky upload" });
  await dialogText(main, () => retry.getByRole("button", { name: "Delete" }).click(), true);
  await main.waitForFunction(() => !document.body.innerText.includes("Retry the flaky upload"));
  assert.ok(callsSince(mark).some((c) => /^DELETE \/v1\/lessons\/web%2Fdev%2F/.test(c)), callsSince(mark).join());

  await go(main, "#/rules");
  mark = requests.length;
  const rule = main.locator(".rule", { hasText: "No \"rm\" in Bash" });
  assert.equal(
    await dialogText(main, () => rule.getByRole("button", { name: "Retire" }).click(), false),
    'Retire "No "rm" in Bash"? Sessions stop applying it.',
  );
  await main.waitForTimeout(200);
  assert.deepEqual(callsSince(mark), []);
  await dialogText(main, () => rule.getByRole("button", { name: "Retire" }).click(), true);
  await main.waitForFunction(() => document.body.innerText.includes("Retired"));
  assert.ok(callsSince(mark).includes("POST /v1/rules/r-guard/retire"));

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
    await dialogText(main, () => main.getByRole("button", { name: "Remove every entry" }).click(), false),
    'Remove every entry of the board "release"?',
  );
  const removed = main.locator(".entry.removed", { hasText: "Old task" });
  assert.equal(
    await dialogText(main, () => removed.getByRole("button", { name: "Erase" }).click(), false),
    'Erase entry #4 "Old task" for good? This cannot be undone.',
  );
  assert.equal(
    await dialogText(main, () => main.getByRole("button", { name: "Erase all removed" }).click(), false),
    'Erase the removed entries of "release" for good? This cannot be undone.',
  );
  await main.waitForTimeout(200);
  assert.ok(callsSince(mark).every((c) => c.startsWith("GET ")), callsSince(mark).join());
  await removed.getByRole("button", { name: "Restore" }).click();
  await main.waitForFunction(() => !document.querySelector(".entry.removed"));
  assert.ok(callsSince(mark).includes("POST /v1/boards/web/release/restore"));
});

await test("configuration: Saved, the discard question and the raw-text refusal", async () => {
  await go(main, "#/config");
  const field = main.locator('[name="sessions.retention_days"]');
  await field.fill("45");
  let mark = requests.length;
  await main.getByRole("button", { name: "Save" }).click();
  await main.getByText("Saved", { exact: true }).waitFor();
  assert.deepEqual(callsSince(mark), ["PUT /v1/config"]);
  assert.equal(await main.locator('[name="sessions.retention_days"]').inputValue(), "45");

  // Unsaved edits: leaving asks, and a refusal keeps the page and the address.
  await main.locator('[name="sessions.retention_days"]').fill("50");
  const asked = await dialogText(main, () => main.evaluate(() => (location.hash = "#/")), false);
  assert.equal(asked, DISCARD);
  await main.waitForTimeout(200);
  assert.equal(new URL(main.url()).hash, "#/config");
  assert.equal(await main.locator('[name="sessions.retention_days"]').inputValue(), "50");

  // Form edits go to the raw text through the server's validation.
  mark = requests.length;
  await main.getByRole("button", { name: "Raw text" }).click();
  const area = main.getByLabel("Configuration text");
  await area.waitFor();
  assert.deepEqual(callsSince(mark), ["POST /v1/config/validate"]);
  assert.match(await area.inputValue(), /retention_days = 50/);
  await area.fill((await area.inputValue()) + "\n# a note\n");
  await main.getByRole("button", { name: "Form" }).click();
  await main.getByText(RAW_BACK).waitFor();
  assert.equal(await area.count(), 1);
  await dialogText(main, () => main.evaluate(() => (location.hash = "#/guide")), true);
  await settle(main);
  assert.equal(new URL(main.url()).hash, "#/guide");
});

await test("the model chooser asks for providers, then models, then checks the pair", async () => {
  await go(main, "#/config");
  const mark = requests.length;
  await main.getByRole("button", { name: "Choose…" }).nth(1).click();
  await main.getByLabel("Provider", { exact: true }).selectOption("ollama");
  await main.getByLabel("Model", { exact: true }).fill("llama3");
  await main.getByRole("button", { name: "Use this model" }).click();
  await main.waitForFunction(() => document.querySelector('[name="decision.model"]').value === "ollama:llama3");
  assert.deepEqual(callsSince(mark), [
    "GET /v1/config/models?kind=decision",
    "GET /v1/config/models?kind=decision&provider=ollama",
    "GET /v1/config/models?kind=decision&provider=ollama&id=llama3",
  ]);
  await dialogText(main, () => main.evaluate(() => (location.hash = "#/guide")), true);
  await settle(main);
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
  await main.getByRole("button", { name: "Look for new skills now" }).click();
  await main.waitForFunction(
    () => /The search failed: |No repeated work found in your lessons\.|Found \d+ new rules/.test(document.querySelector(".status").textContent),
    null,
    { timeout: 20000 },
  );
  const calls = callsSince(mark);
  assert.equal(calls[0], "POST /v1/rules/distill");
  assert.ok(calls.slice(1).every((c) => c === "GET /v1/rules"), calls.join());
});

await test("figures: durations, money and counts", async () => {
  const got = await main.evaluate(async () => {
    const src = document.querySelector('script[type="module"]').src;
    const m = await import(src);
    const d = [0, 1, 999.4, 1000, 1540, 9999, 10000, 59999, 60000, 61500, 3725000].map(m.formatDuration);
    const money = [0, 0.00012, 0.0099, 0.01, 0.1234, 0.999, 1, 12.345, 1234.5].map(m.formatMoney);
    const counts = [0, 999, 1000, 1234, 12345, 999999, 1000000, 2500000, 1e9, 3.2e10].map(m.formatCount);
    return { d, money, counts };
  });
  assert.deepEqual(got.d, ["0 ms", "1 ms", "999 ms", "1.0 s", "1.5 s", "9.9 s", "10 s", "59 s", "1 min 0 s", "1 min 1 s", "62 min 5 s"]);
  assert.deepEqual(got.money, ["$0", "$0.0001", "$0.0099", "$0.010", "$0.123", "$0.999", "$1.00", "$12.35", "$1234.50"]);
  assert.deepEqual(got.counts, ["0", "999", "1k", "1.2k", "12k", "999k", "1M", "2.5M", "1B", "32B"]);
});

await test("team mode: the team header, navigation and period, and the People page", async () => {
  const context = await browser.newContext();
  const page = await newPage(context, "team");
  await page.route("**/v1/me", (r) =>
    r.fulfill({ json: { mode: "team", person: { id: "p0", name: "Admin" }, admin: true, version: "0.11.0" } }),
  );
  await page.route("**/v1/people", (r) =>
    r.request().method() === "GET"
      ? r.fulfill({ json: { people: [{ id: "p1", name: "Ann \"A\"", keys: [{ id: "k1", label: "laptop" }] }] } })
      : r.fulfill({ status: 201, json: { id: "p2", name: "Bo" } }),
  );
  const mark = requests.length;
  await page.goto(ui.url);
  await page.getByText("Team server").waitFor();
  const nav = (await page.locator("nav a").allInnerTexts()).map((n) => n.trim());
  assert.deepEqual(nav, ["Overview", "Sessions", "Lessons", "Skills & rules", "People", "How it works"]);
  assert.deepEqual(await page.locator("#period option").allInnerTexts(), ["7 days", "30 days", "90 days"]);
  await page.waitForFunction(() => document.querySelectorAll("#person option").length === 2);
  assert.ok(!callsSince(mark).includes("GET /v1/setup"));
  await page.selectOption("#person", "p1");
  await settle(page);
  assert.ok(callsSince(mark).includes("GET /v1/overview?days=30&person=p1"), callsSince(mark).join());
  for (const hash of ["#/boards", "#/health", "#/config", "#/setup"]) {
    await go(page, hash);
    assert.ok((await page.locator("main").innerText()).includes(NOT_FOUND), hash);
  }
  await go(page, "#/people");
  assert.ok((await page.locator("main").innerText()).includes('Ann "A"'));
  await page.screenshot({ path: path.join(artifacts, "people.png"), fullPage: true });
  await context.close();
});

await test("a stopped server shows that it cannot be reached", async () => {
  await go(main, "#/");
  await ui.stop();
  assert.doesNotMatch(ui.stderr(), SANITIZER_REPORT, ui.stderr());
  allowNetworkErrors = true;
  await main.evaluate(() => (location.hash = "#/health"));
  await main.getByText(UNREACHABLE).waitFor();
  // The page stays usable: the navigation still works.
  await main.getByRole("link", { name: "How it works" }).click();
  await main.getByText("Completion check").first().waitFor();
});

await browser.close();
const failed = results.filter(([, e]) => e);
console.log(`${results.length - failed.length} of ${results.length} cases passed; screenshots in ${artifacts}`);
rmSync(sandbox.root, { recursive: true, force: true });
process.exit(failed.length ? 1 : 0);
