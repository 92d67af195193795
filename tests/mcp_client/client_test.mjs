// Drives `wendro mcp` with the MCP SDK's own client over stdio: the
// handshake, the tools list, one call of each tool, and the pseudo-files
// that `fetch` refuses to read.
//
//   node client_test.mjs <wendro binary> <folder holding node_modules>
import assert from "node:assert/strict";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";

const [binaryArg, modules] = process.argv.slice(2);
const binary = path.resolve(binaryArg);
const sdk = (p) => import(path.join(modules, "node_modules/@modelcontextprotocol/sdk/dist/esm", p));
const { Client } = await sdk("client/index.js");
const { StdioClientTransport } = await sdk("client/stdio.js");

const root = fs.mkdtempSync(path.join(os.tmpdir(), "wendro-mcp-client-"));
const project = path.join(root, "proj");
fs.mkdirSync(project);
// A key in the server's environment, which no answer may show.
const key = "sk-wendro-client-test-0123456789";
fs.symlinkSync("/proc/self/environ", path.join(project, "env.md"));
const failures = [];
// A sanitized build's settings go on to the server, and what it reports fails the test.
const sanitizerEnv = Object.fromEntries(
  ["ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"]
    .filter((n) => process.env[n] !== undefined)
    .map((n) => [n, process.env[n]]),
);
let stderr = "";
try {
  const transport = new StdioClientTransport({
    command: binary,
    args: ["mcp"],
    cwd: project,
    env: {
      PATH: process.env.PATH,
      HOME: path.join(root, "home"),
      WENDRO_DATA_DIR: path.join(root, "data"),
      OPENAI_API_KEY: key,
      ...sanitizerEnv,
    },
    stderr: "pipe",
  });
  transport.stderr.on("data", (d) => (stderr += d));
  const client = new Client({ name: "sdk-test", version: "1.0.0" });
  await client.connect(transport);

  const server = client.getServerVersion();
  assert.equal(server.name, "wendro");
  assert.equal(server.version, "0.11.0");
  assert.deepEqual(client.getServerCapabilities(), { tools: {} });

  const { tools, nextCursor } = await client.listTools();
  assert.deepEqual(tools.map((t) => t.name), ["board", "fetch", "memory"]);
  assert.equal(nextCursor, undefined);

  const text = (result) => result.content.map((c) => c.text).join("");
  const check = async (name, args, expectError, pattern) => {
    try {
      const result = await client.callTool({ name, arguments: args });
      assert.equal(result.isError, expectError, `${name}: ${text(result)}`);
      assert.match(text(result), pattern);
    } catch (error) {
      failures.push(`${name} ${JSON.stringify(args)}: ${error.message}`);
    }
  };
  await check("board", { action: "post", board: "b1", kind: "task", title: "T" }, false,
              /^Posted on `b1`: #1 task "T" \(revision 1\)\.$/);
  await check("board", { action: "list", board: "b1" }, false, /^Board `b1`: 1 entry \(1 open, 0 taken, 0 done\)\./);
  const stored = await client.callTool({
    name: "memory",
    arguments: { action: "store", content: "The release branch is cut on Fridays.", scope: "project" },
  });
  assert.equal(stored.isError, false, text(stored));
  const id = /`([^`]+)`/.exec(text(stored))[1];
  await check("memory", { action: "show", id }, false, /The release branch is cut on Fridays\./);
  await check("fetch", { source: ["http://127.0.0.1:1/guide"] }, true, /^Not read: http:\/\/127.0.0.1:1\/guide: Failed to fetch URL: /);

  // Each pseudo-file is refused by name, alone or beside the others, and
  // no answer holds the key.
  const pseudo = [
    "/proc/self/environ",
    "file:///proc/self/environ",
    "/proc/self/cmdline",
    "/proc/1/environ",
    "env.md",
    "/sys/kernel/uevent_seqnum",
  ];
  const escaped = (text) => text.replace(/[.*+?^${}()|[\]\\]/g, "\\$&");
  const refusal = (source) =>
    `Not read: ${escaped(source)}: Refused: /\\S+ lies on (proc|sysfs), a pseudo-file system that shows the system's own state as files; only documents on a real file system are read`;
  for (const source of [...pseudo.map((s) => [s]), pseudo]) {
    try {
      const result = await client.callTool({ name: "fetch", arguments: { source } });
      assert.equal(result.isError, true, text(result));
      assert.match(text(result), new RegExp(`^${source.map(refusal).join("\\n")}$`));
      assert.ok(!text(result).includes(key), text(result));
    } catch (error) {
      failures.push(`fetch ${JSON.stringify(source)}: ${error.message}`);
    }
  }

  await client.close();
  if (/ERROR: (Address|Leak)Sanitizer|WARNING: ThreadSanitizer|runtime error:/.test(stderr))
    failures.push(`the server reported:\n${stderr}`);
} finally {
  fs.rmSync(root, { recursive: true, force: true });
}
if (failures.length) {
  console.error(failures.join("\n"));
  process.exit(1);
}
console.log("the MCP client listed and called every tool");
