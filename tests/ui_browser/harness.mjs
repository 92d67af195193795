// What the browser test and the benchmark share: a seeded data folder, a
// running `wendro ui --no-open --port 0` and one headless Chromium.
import { AsyncLocalStorage } from "node:async_hooks";
import { spawn } from "node:child_process";
import { existsSync, mkdtempSync, mkdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import http from "node:http";
import net from "node:net";
import { constants, tmpdir } from "node:os";
import path from "node:path";
import { pathToFileURL } from "node:url";

// ---- what the harness starts ends with the run, however the run ends ----
//
// Every program the harness starts leads a process group of its own and gets
// the kernel's parent-death signal (util-linux's setpriv sets it before the
// program runs), so it dies with this process even when this one is killed
// outright. An exit of any kind (the end, a failed assertion, an error no one
// caught, process.exit) kills the groups still running and removes the
// sandboxes. SIGTERM, SIGINT and SIGHUP end the run at once, with 128 + the
// signal's number: the cases left would only fail against servers that are
// gone.
const SETPRIV = "/usr/bin/setpriv";
const running = new Set(); // child processes not yet ended
const folders = new Set(); // sandboxes to remove
let watching = false;

function signalGroup(child, signal) {
  try {
    process.kill(-child.pid, signal);
  } catch {
    // the group has gone
  }
}

function watchRun() {
  if (watching) return;
  watching = true;
  process.on("exit", () => {
    for (const child of running) signalGroup(child, "SIGKILL");
    for (const folder of folders) rmSync(folder, { recursive: true, force: true });
  });
  for (const signal of ["SIGTERM", "SIGINT", "SIGHUP"])
    process.on(signal, () => {
      console.log(`${signal}: the run ends, and ${running.size} programs with it`);
      process.exit(128 + constants.signals[signal]);
    });
}

// `spawn` for every program of the harness; once the child has ended, what
// is left of its group is killed.
function start(command, args, options) {
  watchRun();
  const [file, argv] = existsSync(SETPRIV) ? [SETPRIV, ["--pdeathsig", "KILL", "--", command, ...args]] : [command, args];
  const child = spawn(file, argv, { ...options, detached: true });
  if (child.pid === undefined) return child;
  running.add(child);
  child.once("exit", () => {
    running.delete(child);
    signalGroup(child, "SIGKILL");
  });
  return child;
}

// A temporary folder that the run removes at its exit.
function sandboxFolder(prefix) {
  watchRun();
  const folder = mkdtempSync(path.join(tmpdir(), prefix));
  folders.add(folder);
  return folder;
}

// Runs a program (the real binary, the seed tool) to its end and gives
// { status, signal, out, err }. Past `timeout` ms its group is killed.
export function runWendro(command, args, { env, cwd, input, timeout = 60000 } = {}) {
  return new Promise((resolve) => {
    const child = start(command, args, { env, cwd, stdio: ["pipe", "pipe", "pipe"] });
    let out = "";
    let err = "";
    child.stdout.setEncoding("utf8").on("data", (d) => (out += d));
    child.stderr.setEncoding("utf8").on("data", (d) => (err += d));
    const timer = setTimeout(() => signalGroup(child, "SIGKILL"), timeout);
    child.once("error", (e) => (err += String(e)));
    child.once("close", (status, signal) => (clearTimeout(timer), resolve({ status, signal, out, err })));
    child.stdin.on("error", () => {});
    child.stdin.end(input ?? "");
  });
}

// ---- a case's waits end with the case ----
//
// A wait that a case started and left behind (a response it no longer waits
// for once it failed) gives up when the case ends, and its own failure later
// is nobody's: one failed case fails alone, and the run goes on to its end
// and its clean-up.
const currentCase = new AsyncLocalStorage();

// Runs one case, `fn`, and gives what it gives.
export async function inCase(fn) {
  let end;
  const ended = new Promise((_, reject) => (end = reject));
  ended.catch(() => {});
  try {
    return await currentCase.run({ ended }, fn);
  } finally {
    end(new Error("the case ended before this wait"));
  }
}

// Ties the waits of every page and locator (they share their classes with
// `page`'s) to the case that starts them.
let waitsBound = false;
export function bindWaits(page) {
  if (waitsBound) return;
  waitsBound = true;
  const pageWaits = ["waitForEvent", "waitForFunction", "waitForRequest", "waitForResponse", "waitForURL"];
  for (const [proto, names] of [
    [Object.getPrototypeOf(page), pageWaits],
    [Object.getPrototypeOf(page.locator("body")), ["waitFor"]],
  ])
    for (const name of names) {
      const wait = proto[name];
      proto[name] = function (...args) {
        const waiting = wait.apply(this, args);
        const scope = currentCase.getStore();
        if (!scope) return waiting;
        waiting.catch(() => {});
        const bound = Promise.race([waiting, scope.ended]);
        bound.catch(() => {});
        return bound;
      };
    }
}

export const CHROMIUM_PATHS = ["/usr/bin/chromium", "/usr/lib/chromium/chromium"];

export function findChromium() {
  return CHROMIUM_PATHS.find((p) => existsSync(p)) || null;
}

// The sanitizer settings of this run (a sanitized build's test preset sets
// them), handed on to every child so it suppresses and reports as the suite does.
export function sanitizerEnv() {
  const names = ["ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"];
  return Object.fromEntries(names.filter((n) => process.env[n] !== undefined).map((n) => [n, process.env[n]]));
}
// What a sanitizer writes when it finds a fault.
export const SANITIZER_REPORT = /ERROR: (Address|Leak)Sanitizer|WARNING: ThreadSanitizer|runtime error:/;

// A fresh sandbox: data folder seeded with `sessions` sessions and a home;
// `extraEnv` is added to the environment its programs run with.
export async function makeSandbox(seedBinary, sessions, extraEnv = {}) {
  const root = sandboxFolder("wendro-ui-browser-");
  const data = path.join(root, "data");
  const home = path.join(root, "home");
  mkdirSync(path.join(home, "run"), { recursive: true });
  const seeded = await runWendro(seedBinary, [data, String(sessions)], { env: process.env });
  if (seeded.status !== 0) throw new Error(`seeding failed: ${seeded.err}`);
  // No configuration file yet: the server writes the default one.
  const config = path.join(root, "config.toml");
  const env = {
    PATH: process.env.PATH || "/usr/bin:/bin",
    HOME: home,
    WENDRO_DATA_DIR: data,
    WENDRO_CONFIG_PATH: config,
    XDG_RUNTIME_DIR: path.join(home, "run"),
    ...extraEnv,
    ...sanitizerEnv(),
  };
  return { root, data, home, config, env };
}

// SIGINT first; a server still waiting on open connections is killed.
function stopServer(child) {
  return new Promise((done) => {
    if (child.exitCode !== null) return done();
    const hard = setTimeout(() => child.kill("SIGKILL"), 3000);
    child.once("exit", () => (clearTimeout(hard), done()));
    child.kill("SIGINT");
  });
}

// Starts the server (on `port`, or one the system picks) and resolves with
// { url, key, base, stop() } once it has printed its address line.
export function startUi(wendro, env, cwd, port = 0) {
  return new Promise((resolve, reject) => {
    const child = start(wendro, ["ui", "--no-open", "--port", String(port)], { env, cwd, stdio: ["ignore", "pipe", "pipe"] });
    let out = "";
    let err = "";
    const timer = setTimeout(() => reject(new Error(`no address line from wendro ui: ${err}`)), 20000);
    child.stderr.on("data", (d) => (err += d));
    child.stdout.on("data", (d) => {
      out += d;
      const nl = out.indexOf("\n");
      if (nl < 0) return;
      clearTimeout(timer);
      const url = out.slice(0, nl).trim();
      const m = url.match(/^(http:\/\/127\.0\.0\.1:\d+)\/#key=(.+)$/);
      if (!m) return reject(new Error(`unexpected address line: ${url}`));
      resolve({
        url,
        base: m[1] + "/",
        key: m[2],
        pid: child.pid,
        stderr: () => err,
        stop: () => stopServer(child),
      });
    });
    child.once("exit", (code) => {
      clearTimeout(timer);
      reject(new Error(`wendro ui ended with ${code}: ${err}`));
    });
  });
}

export async function launchChromium(playwrightDir, executablePath) {
  const entry = path.join(playwrightDir, "node_modules", "playwright-core", "index.mjs");
  const { chromium } = await import(pathToFileURL(entry).href);
  const args = [];
  if (process.getuid && process.getuid() === 0) args.push("--no-sandbox");
  // Chromium and its helpers keep to a home of their own, removed with the
  // run: their crash reports, the desktop settings' cache, whatever else.
  const home = sandboxFolder("wendro-chromium-home-");
  const env = { ...process.env, HOME: home };
  for (const [name, folder] of [["XDG_CONFIG_HOME", ".config"], ["XDG_CACHE_HOME", ".cache"],
                                ["XDG_DATA_HOME", ".local/share"], ["XDG_STATE_HOME", ".local/state"],
                                ["XDG_RUNTIME_DIR", "run"]]) {
    env[name] = path.join(home, folder);
    mkdirSync(env[name], { recursive: true, mode: 0o700 });
  }
  return chromium.launch({ executablePath, headless: true, args, env });
}

// JSON-RPC requests, one a line, to a stdio server (`serve --stdio`,
// `mcp`); gives the answers by request id.
export async function stdioExchange(wendro, args, requests, options) {
  const input = requests.map((r) => JSON.stringify(r) + "\n").join("");
  const done = await runWendro(wendro, args, { ...options, input });
  if (done.status !== 0 || SANITIZER_REPORT.test(done.err))
    throw new Error(`wendro ${args.join(" ")} ended with ${done.status ?? done.signal}: ${done.err}`);
  const answers = new Map();
  for (const line of done.out.split("\n")) {
    if (!line.trim()) continue;
    const message = JSON.parse(line);
    if (message.id !== undefined) answers.set(message.id, message);
  }
  return answers;
}

// Replaces one text of a configuration file, failing when it is not there.
export function editConfig(file, from, to) {
  const text = readFileSync(file, "utf8");
  if (!text.includes(from)) throw new Error(`${file} does not hold ${JSON.stringify(from)}`);
  writeFileSync(file, text.replace(from, to));
}

// A port nothing listens on: bound once, then closed.
export function closedPort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.once("error", reject);
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

// A running `wendro instance` (a team server) in its own sandbox on a free
// loopback port: { url, adminKey, stop() }.
export async function startInstance(wendro) {
  const root = sandboxFolder("wendro-ui-team-");
  const home = path.join(root, "home");
  mkdirSync(path.join(home, "run"), { recursive: true });
  const config = path.join(root, "config.toml");
  const env = {
    PATH: process.env.PATH || "/usr/bin:/bin",
    HOME: home,
    WENDRO_DATA_DIR: path.join(root, "data"),
    WENDRO_CONFIG_PATH: config,
    XDG_RUNTIME_DIR: path.join(home, "run"),
    ...sanitizerEnv(),
  };
  const written = await runWendro(wendro, ["config"], { env });
  if (written.status !== 0) throw new Error(`wendro config: ${written.err}`);
  const port = await closedPort();
  editConfig(config, 'listen = "127.0.0.1:7870"', `listen = "127.0.0.1:${port}"`);
  const child = start(wendro, ["instance"], { env, stdio: ["ignore", "pipe", "pipe"] });
  let out = "";
  let err = "";
  child.stderr.on("data", (d) => (err += d));
  const adminKey = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`no admin key from wendro instance: ${err}`)), 20000);
    child.stdout.on("data", (d) => {
      out += d;
      const m = out.match(/wna_[A-Za-z0-9_-]{43}/);
      if (m) (clearTimeout(timer), resolve(m[0]));
    });
    child.once("exit", (code) => (clearTimeout(timer), reject(new Error(`wendro instance ended with ${code}: ${err}`))));
  });
  const url = `http://127.0.0.1:${port}`;
  // Serving once it answers.
  for (let i = 0; ; i++) {
    try {
      await fetch(`${url}/v1/me`, { headers: { Authorization: `Bearer ${adminKey}` } });
      break;
    } catch (e) {
      if (i > 200) throw e;
      await new Promise((r) => setTimeout(r, 50));
    }
  }
  return {
    url,
    adminKey,
    root,
    stderr: () => err,
    stop: () => stopServer(child),
  };
}

// The two language models of the memory import on loopback, in their real
// wire formats: the writing model speaks the Messages API (one JSON message
// whose text is the proposal) and the decision model the decisions format
// (one typed answer per question). `propose(requestText)` gives the proposal
// object for a writing request, or null for an answer without one.
export function startModelFake(propose) {
  const seen = [];
  const server = http.createServer((req, res) => {
    let body = "";
    req.on("data", (d) => (body += d));
    req.on("end", () => {
      seen.push({ path: req.url, body });
      let request = {};
      try {
        request = JSON.parse(body);
      } catch {
        // answered as an empty request
      }
      res.setHeader("Content-Type", "application/json");
      res.setHeader("Connection", "close");
      if (req.url.startsWith("/v1/messages")) {
        const proposal = propose(body);
        const text = proposal ? JSON.stringify(proposal) : "I have nothing to propose.";
        res.end(
          JSON.stringify({
            id: `msg_${seen.length}`,
            type: "message",
            role: "assistant",
            model: "fake-model",
            content: [{ type: "text", text }],
            stop_reason: "end_turn",
            stop_sequence: null,
            usage: { input_tokens: 100, output_tokens: 20 },
          }),
        );
        return;
      }
      const questions = (request && (request.questions || (request.input && request.input.questions))) || {};
      const answers = {};
      for (const [id, q] of Object.entries(questions)) {
        const confidence = id === "duplicate" || id === "conflict" ? 0.1 : 0.9;
        if (q.type === "choice") {
          const options = Object.keys(q.criteria || {});
          answers[id] = { type: "choice", choice: options[0], probabilities: Object.fromEntries(options.map((o, i) => [o, i ? 0.1 : 0.9])), confidence: 0.9 };
        } else if (q.type === "score") {
          const levels = q.criteria || [];
          const n = levels.length;
          answers[id] = {
            type: "score",
            score: Math.max(0, n - 1),
            legend: Object.fromEntries(levels.map((l, i) => [String(i), l])),
            probabilities: Object.fromEntries(levels.map((l, i) => [String(i), i + 1 === n ? 0.9 : 0.1 / (n - 1)])),
            confidence: 0.9,
          };
        } else {
          answers[id] = { type: "noul", noul: confidence };
        }
      }
      res.end(JSON.stringify({ model: request.model || "fake", answers, usage: { input_tokens: 1000, output_tokens: 20 } }));
    });
  });
  return new Promise((resolve) =>
    server.listen(0, "127.0.0.1", () =>
      resolve({ url: `http://127.0.0.1:${server.address().port}`, seen, stop: () => new Promise((r) => server.close(r)) }),
    ),
  );
}
