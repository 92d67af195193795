// The browser harness itself. However a run of it ends, nothing it started is
// running 5 s later, and the sandboxes it made are gone (when it could remove
// them); a case's waits end with the case.
//
//   node harness_test.mjs endings <wendro> <ui_browser_seed>
//     every way the harness's own fixture can end: an error, a rejected
//     promise, process.exit, SIGTERM, SIGINT, SIGHUP and SIGKILL, and SIGTERM
//     while it waits on a program it runs
//   node harness_test.mjs stopped <wendro> <ui_browser_seed> <playwright folder>
//     the browser test itself, sent SIGTERM 25 s into its run
//   node harness_test.mjs waits <wendro> <ui_browser_seed> <playwright folder>
//     a case that fails and leaves waits behind fails alone
//   node harness_test.mjs npm <scripts/fetch-npm-data.sh>
//     the step that installs a run's node packages, sent SIGTERM while npm
//     waits on a registry that takes its connections and never answers,
//     with nothing cached yet
//
// What a run started is found by its temporary folder: every program it
// starts has that folder's path in its environment.
//
// Exit status 77 for "stopped" and "waits" when there is no Chromium on the
// machine, and for "npm" when there is no npm.
import { spawn, spawnSync } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync } from "node:fs";
import { createServer } from "node:net";
import { constants, tmpdir } from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { bindWaits, findChromium, inCase, launchChromium, makeSandbox, startUi } from "./harness.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const [what, ...paths] = process.argv.slice(2);
const [wendro, seed, playwrightDir] = paths.map((p) => path.resolve(p));
const GRACE = 5000;
const SETPRIV = "/usr/bin/setpriv";

// The live processes whose environment holds `marker`: [{ pid, command }].
function startedUnder(marker) {
  const found = [];
  for (const name of readdirSync("/proc")) {
    if (!/^\d+$/.test(name) || Number(name) === process.pid) continue;
    try {
      if (!readFileSync(`/proc/${name}/environ`, "latin1").includes(marker)) continue;
      const stat = readFileSync(`/proc/${name}/stat`, "latin1");
      if (stat.slice(stat.lastIndexOf(")") + 2)[0] === "Z") continue;
      found.push({ pid: Number(name), command: readFileSync(`/proc/${name}/cmdline`, "latin1").replaceAll("\0", " ").trim() });
    } catch {
      // gone meanwhile, or not ours to read
    }
  }
  return found;
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Runs `script` under node with a temporary folder of its own, calls `end`
// once `ready` holds (given the run's output so far), and then looks at how
// the run ended and at what it left: `expected` is its exit, `filesRemoved`
// whether its sandboxes must be gone.
async function check(label, script, args, { ready, end, expected, filesRemoved }) {
  const root = mkdtempSync(path.join(tmpdir(), "wendro-stop-test-"));
  const tmp = path.join(root, "tmp");
  mkdirSync(tmp);
  const problems = [];
  // The run ends with this test however this test ends (its runner stopped
  // with it): the kernel's parent-death signal, TERM, which the run takes as
  // any of its endings, ending what it started in turn.
  const argv = [script, ...args(root)];
  const [file, fileArgs] = existsSync(SETPRIV)
    ? [SETPRIV, ["--pdeathsig", "TERM", "--", process.execPath, ...argv]]
    : [process.execPath, argv];
  const child = spawn(file, fileArgs, {
    env: { ...process.env, TMPDIR: tmp },
    stdio: ["pipe", "pipe", "pipe"],
  });
  let output = "";
  child.stdout.on("data", (d) => (output += d));
  child.stderr.on("data", (d) => (output += d));
  const exited = new Promise((done) => child.once("exit", (code, signal) => done({ code, signal })));
  try {
    const gone = await Promise.race([
      (async () => {
        while (!ready(output)) await sleep(50);
      })().then(() => null),
      exited,
      sleep(180000).then(() => ({ late: true })),
    ]);
    if (gone) throw new Error(gone.late ? "not ready after 180 s" : `ended before it was ready (${JSON.stringify(gone)})`);
    const before = startedUnder(tmp).length;
    await end(child);
    const endedAt = Date.now();
    const status = await Promise.race([exited, sleep(GRACE).then(() => null)]);
    if (!status) problems.push(`the run was still going ${GRACE / 1000} s after it was ended`);
    else if (status.code !== expected.code || status.signal !== expected.signal)
      problems.push(`the run ended with ${JSON.stringify(status)}, not ${JSON.stringify(expected)}`);
    let left = startedUnder(tmp);
    while (left.length && Date.now() - endedAt < GRACE) (await sleep(100), (left = startedUnder(tmp)));
    if (before === 0) problems.push("no program of the run was seen running");
    for (const p of left) problems.push(`still running ${((Date.now() - endedAt) / 1000).toFixed(1)} s after the end: ${p.pid} ${p.command}`);
    if (filesRemoved) {
      const files = readdirSync(tmp).filter((f) => f.startsWith("wendro-"));
      if (files.length) problems.push(`left in the temporary folder: ${files.join(", ")}`);
    }
  } catch (e) {
    problems.push(String(e.stack || e));
  } finally {
    child.kill("SIGKILL");
    for (const p of startedUnder(tmp)) {
      try {
        process.kill(p.pid, "SIGKILL");
      } catch {
        // gone
      }
    }
    rmSync(root, { recursive: true, force: true });
  }
  console.log(`${problems.length ? "FAIL" : "ok  "} ${label}${problems.map((p) => `\n     ${p}`).join("")}`);
  if (problems.length) console.log(`     its output:\n${output.replace(/^/gm, "     | ")}`);
  return problems.length === 0;
}

const signalled = (signal) => ({ code: 128 + constants.signals[signal], signal: null });
const send = (signal) => async (child) => child.kill(signal);
const started = (output) => output.includes("started\n");
const tell = async (child) => child.stdin.write("end\n");

let passed;
if (what === "endings") {
  const fixture = path.join(here, "harness_fixture.mjs");
  const endings = [
    // label, fixture ending, how it is ended, how the run ends, sandboxes removed
    ["an error nothing catches", "throw", tell, { code: 1, signal: null }, true],
    ["a rejected promise nothing awaits", "reject", tell, { code: 1, signal: null }, true],
    ["process.exit", "exit", tell, { code: 3, signal: null }, true],
    ["SIGTERM", "wait", send("SIGTERM"), signalled("SIGTERM"), true],
    ["SIGINT", "wait", send("SIGINT"), signalled("SIGINT"), true],
    ["SIGHUP", "wait", send("SIGHUP"), signalled("SIGHUP"), true],
    ["SIGTERM while a program it runs is running", "running", send("SIGTERM"), signalled("SIGTERM"), true],
    // Nothing of node runs: the parent-death signal ends its children.
    ["SIGKILL", "wait", send("SIGKILL"), { code: null, signal: "SIGKILL" }, false],
  ];
  const results = await Promise.all(
    endings.map(([label, ending, end, expected, filesRemoved]) =>
      check(label, fixture, () => [wendro, seed, ending], { ready: started, end, expected, filesRemoved }),
    ),
  );
  passed = results.every(Boolean);
} else if (what === "stopped" || what === "waits") {
  if (!findChromium()) {
    console.log("SKIP: no Chromium (scripts/install-deps.sh installs the chromium package)");
    process.exit(77);
  }
  passed = what === "stopped" ? await stoppedRun() : await caseWaits();
} else if (what === "npm") {
  if (spawnSync("npm", ["--version"]).status !== 0) {
    console.log("SKIP: no npm (scripts/install-deps.sh installs it)");
    process.exit(77);
  }
  passed = await npmStopped(paths[0]);
} else {
  console.error("usage: node harness_test.mjs endings|stopped|waits <wendro> <ui_browser_seed> [<playwright folder>]");
  console.error("       node harness_test.mjs npm <scripts/fetch-npm-data.sh>");
  process.exit(2);
}
process.exit(passed ? 0 : 1);

// npm takes a TERM and goes on waiting on a registry that does not answer:
// the step ends its process group, and kills it after a short grace. So
// within the grace the step has ended with 143, nothing it started runs, and
// the folder it was filling is gone.
async function npmStopped(script) {
  let asked = 0;
  const held = [];
  const registry = createServer((socket) => (asked++, held.push(socket))); // takes connections, answers none
  await new Promise((ready) => registry.listen(0, "127.0.0.1", ready));
  const root = mkdtempSync(path.join(tmpdir(), "wendro-npm-test-"));
  const tmp = path.join(root, "tmp");
  mkdirSync(tmp);
  const problems = [];
  const step = spawn("bash", [script, "--print-dir", "mcp-client"], {
    env: {
      ...process.env,
      TMPDIR: tmp,
      XDG_CACHE_HOME: path.join(root, "cache"),
      npm_config_registry: `http://127.0.0.1:${registry.address().port}/`,
    },
    stdio: ["ignore", "pipe", "pipe"],
  });
  let output = "";
  step.stdout.on("data", (d) => (output += d));
  step.stderr.on("data", (d) => (output += d));
  const exited = new Promise((done) => step.once("exit", (code, signal) => done({ code, signal })));
  try {
    // npm waits on the registry once it has connected to it.
    const began = Date.now();
    while (asked === 0 && Date.now() - began < 60000) await sleep(50);
    if (asked === 0) throw new Error("npm did not ask the registry");
    step.kill("SIGTERM");
    const endedAt = Date.now();
    const status = await Promise.race([exited, sleep(GRACE).then(() => null)]);
    if (!status) problems.push(`the step was still going ${GRACE / 1000} s after its TERM`);
    else if (status.code !== 143) problems.push(`the step ended with ${JSON.stringify(status)}, not 143`);
    let left = startedUnder(tmp);
    while (left.length && Date.now() - endedAt < GRACE) (await sleep(100), (left = startedUnder(tmp)));
    for (const p of left) problems.push(`still running ${((Date.now() - endedAt) / 1000).toFixed(1)} s after the TERM: ${p.pid} ${p.command}`);
    const cache = path.join(root, "cache", "wendro-build", "npm");
    const partial = existsSync(cache) ? readdirSync(cache).filter((f) => f.startsWith(".install.")) : [];
    if (partial.length) problems.push(`left in the npm folder: ${partial.join(", ")}`);
  } catch (e) {
    problems.push(String(e.stack || e));
  } finally {
    step.kill("SIGKILL");
    for (const p of startedUnder(tmp)) {
      try {
        process.kill(p.pid, "SIGKILL");
      } catch {
        // gone
      }
    }
    for (const socket of held) socket.destroy();
    registry.close();
    rmSync(root, { recursive: true, force: true });
  }
  console.log(`${problems.length ? "FAIL" : "ok  "} the npm step, sent SIGTERM while npm waits on a registry that does not answer${problems.map((p) => `\n     ${p}`).join("")}`);
  if (problems.length) console.log(`     its output:\n${output.replace(/^/gm, "     | ")}`);
  return problems.length === 0;
}

async function stoppedRun() {
  const began = Date.now();
  return check(
    "the browser test, sent SIGTERM 25 s into its run",
    path.join(here, "browser_test.mjs"),
    (root) => [wendro, seed, playwrightDir, path.join(root, "artifacts")],
    {
      ready: () => Date.now() - began >= 25000,
      end: send("SIGTERM"),
      expected: signalled("SIGTERM"),
      filesRemoved: true,
    },
  );
}

// Cases in a row on one page, as the browser test runs them: the first leaves
// waits behind that time out while the second runs.
async function caseWaits() {
  const sandbox = await makeSandbox(seed, 1);
  const ui = await startUi(wendro, sandbox.env, sandbox.root);
  const browser = await launchChromium(playwrightDir, findChromium());
  const outcomes = [];
  try {
    const page = await browser.newPage();
    bindWaits(page);
    await page.goto(ui.url);
    const cases = [
      ["fails, leaving a response, an event and a locator wait behind", async () => {
        page.waitForResponse(() => false, { timeout: 500 });
        page.waitForEvent("download", { timeout: 500 });
        page.locator("#nowhere").waitFor({ timeout: 500 });
        throw new Error("its own failure");
      }],
      ["runs on past their time-outs", () => page.waitForTimeout(1500)],
      ["fails on a wait it awaits", () => page.waitForResponse(() => false, { timeout: 300 })],
      ["gets the response it waits for", async () => {
        const answered = page.waitForResponse((r) => new URL(r.url()).pathname === "/v1/me");
        await page.reload();
        if ((await answered).status() !== 200) throw new Error("not the answer");
      }],
    ];
    for (const [label, fn] of cases) {
      try {
        await inCase(fn);
        outcomes.push(`${label}: passed`);
      } catch (e) {
        outcomes.push(`${label}: ${e.message.split("\n")[0]}`);
      }
    }
  } finally {
    await browser.close();
    await ui.stop();
  }
  const expected = [
    /: its own failure$/,
    /: passed$/,
    /: page.waitForResponse: Timeout 300ms exceeded/,
    /: passed$/,
  ];
  const ok = outcomes.length === expected.length && outcomes.every((o, i) => expected[i].test(o));
  console.log(`${ok ? "ok  " : "FAIL"} a failed case's waits end with it\n${outcomes.map((o) => `     ${o}`).join("\n")}`);
  return ok;
}
