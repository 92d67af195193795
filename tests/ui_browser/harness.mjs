// What the browser test and the benchmark share: a seeded data folder, a
// running `wendro ui --no-open --port 0` and one headless Chromium.
import { spawn, spawnSync } from "node:child_process";
import { existsSync, mkdtempSync, mkdirSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { pathToFileURL } from "node:url";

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

// A fresh sandbox: data folder seeded with `sessions` sessions and a home.
export function makeSandbox(seedBinary, sessions) {
  const root = mkdtempSync(path.join(tmpdir(), "wendro-ui-browser-"));
  const data = path.join(root, "data");
  const home = path.join(root, "home");
  mkdirSync(path.join(home, "run"), { recursive: true });
  const seeded = spawnSync(seedBinary, [data, String(sessions)], { encoding: "utf8" });
  if (seeded.status !== 0) throw new Error(`seeding failed: ${seeded.stderr}`);
  // No configuration file yet: the server writes the default one.
  const config = path.join(root, "config.toml");
  const env = {
    PATH: process.env.PATH || "/usr/bin:/bin",
    HOME: home,
    WENDRO_DATA_DIR: data,
    WENDRO_CONFIG_PATH: config,
    XDG_RUNTIME_DIR: path.join(home, "run"),
    ...sanitizerEnv(),
  };
  return { root, data, home, config, env };
}

// Starts the server and resolves with { url, key, base, stop() } once it has
// printed its address line.
export function startUi(wendro, env) {
  return new Promise((resolve, reject) => {
    const child = spawn(wendro, ["ui", "--no-open", "--port", "0"], { env, stdio: ["ignore", "pipe", "pipe"] });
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
        stderr: () => err,
        stop: () =>
          new Promise((done) => {
            if (child.exitCode !== null) return done();
            // SIGINT first; a server still waiting on open connections is killed.
            const hard = setTimeout(() => child.kill("SIGKILL"), 3000);
            child.once("exit", () => (clearTimeout(hard), done()));
            child.kill("SIGINT");
          }),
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
  return chromium.launch({ executablePath, headless: true, args });
}
