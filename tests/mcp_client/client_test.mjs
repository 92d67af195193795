// Drives `wendro mcp` with the MCP SDK's own client over stdio: the
// handshake, the tools list, one call of each tool, and what `fetch` refuses
// to read: pseudo-files, and wendro's own files through a hard link, a bind
// mount or an overlay (the mounts in a mount namespace of the server's own,
// where one can be made), also once its data folder has moved; and what a server that
// cannot start tells the client.
//
//   node client_test.mjs <wendro binary> <folder holding node_modules>
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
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
// Wendro's own files, and names outside its folders that lead to them.
const data = path.join(root, "data");
const ownKey = "STAVRIN_API_KEY=sk-wendro-own-0123456789";
fs.mkdirSync(path.join(data, "config"), { recursive: true });
fs.mkdirSync(path.join(data, "sessions"));
fs.writeFileSync(path.join(data, "config", ".env"), ownKey + "\n");
fs.writeFileSync(path.join(data, "sessions", "s1.json"), JSON.stringify({ note: ownKey }) + "\n");
fs.linkSync(path.join(data, "config", ".env"), path.join(project, "env.txt"));
fs.linkSync(path.join(data, "sessions", "s1.json"), path.join(project, "record.txt"));
const failures = [];
// A sanitized build's settings go on to the server, and what it reports fails the test.
const sanitizerEnv = Object.fromEntries(
  ["ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"]
    .filter((n) => process.env[n] !== undefined)
    .map((n) => [n, process.env[n]]),
);
let stderr = "";
const connect = async (command, args, env = {}) => {
  const transport = new StdioClientTransport({
    command,
    args,
    cwd: project,
    env: {
      PATH: process.env.PATH,
      HOME: path.join(root, "home"),
      WENDRO_DATA_DIR: data,
      OPENAI_API_KEY: key,
      ...sanitizerEnv,
      ...env,
    },
    stderr: "pipe",
  });
  let own = "";
  transport.stderr.on("data", (d) => ((stderr += d), (own += d)));
  const client = new Client({ name: "sdk-test", version: "1.0.0" });
  try {
    await client.connect(transport);
  } catch (error) {
    // A server that did not start says why on its standard error.
    await new Promise((done) => setImmediate(done));
    error.message += own ? `; the server's standard error:\n${own.trimEnd()}` : "; the server wrote nothing on its standard error";
    throw error;
  }
  return client;
};
const text = (result) => result.content.map((c) => c.text).join("");
const escaped = (text) => text.replace(/[.*+?^${}()|[\]\\]/g, "\\$&");
// Each source is refused by name, alone or beside the others, and no answer
// holds a key.
const expectRefused = async (client, sources, refusal) => {
  for (const source of [...sources.map((s) => [s]), sources]) {
    try {
      const result = await client.callTool({ name: "fetch", arguments: { source } });
      assert.equal(result.isError, true, text(result));
      assert.match(text(result), new RegExp(`^${source.map(refusal).join("\\n")}$`));
      for (const secret of [key, ownKey]) assert.ok(!text(result).includes(secret), text(result));
    } catch (error) {
      failures.push(`fetch ${JSON.stringify(source)}: ${error.message}`);
    }
  }
};
const ownFileRefusal = (source) =>
  `Not read: ${escaped(source)}: Refused: /\\S+ is a file of wendro's own data or configuration folder under another name, which is not read as a document`;
try {
  const client = await connect(binary, ["mcp"]);

  const server = client.getServerVersion();
  assert.equal(server.name, "wendro");
  assert.equal(server.version, "0.11.0");
  assert.deepEqual(client.getServerCapabilities(), { tools: {} });

  const { tools, nextCursor } = await client.listTools();
  assert.deepEqual(tools.map((t) => t.name), ["board", "fetch", "memory"]);
  assert.equal(nextCursor, undefined);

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

  const pseudo = [
    "/proc/self/environ",
    "file:///proc/self/environ",
    "/proc/self/cmdline",
    "/proc/1/environ",
    "env.md",
    "/sys/kernel/uevent_seqnum",
  ];
  await expectRefused(client, pseudo, (source) =>
    `Not read: ${escaped(source)}: Refused: /\\S+ lies on (proc|sysfs), a pseudo-file system that shows the system's own state as files; only documents on a real file system are read`);
  // Hard links outside the data folder, on its file system.
  await expectRefused(client, ["env.txt", path.join(project, "record.txt")], ownFileRefusal);
  await client.close();

  // A server that cannot start answers the client's initialize with why.
  const badConfig = path.join(root, "bad.toml");
  fs.writeFileSync(badConfig, "version = 6\nnope = 1\n");
  for (const [env, why] of [
    [{ WENDRO_DATA_DIR: "./d" }, `WENDRO_DATA_DIR "./d" is a relative path, and a client starts wendro in whatever folder it likes: it would name a folder "d" inside the folder wendro starts in; set it to the absolute path ${fs.realpathSync(project)}/d`],
    [{ WENDRO_CONFIG_PATH: badConfig }, `Invalid configuration in ${badConfig}: TOML parse error at line 2, column 1: unknown field \`nope\``],
  ]) {
    try {
      await connect(binary, ["mcp"], env);
      failures.push(`${JSON.stringify(env)}: the server started`);
    } catch (error) {
      if (!error.message.includes(`the MCP server did not start: ${why}`))
        failures.push(`${JSON.stringify(env)}: the client was told: ${error.message}`);
    }
  }
  assert.deepEqual(fs.readdirSync(project).filter((n) => n === "d"), []);

  // The data folder, two of its folders, the folder above it, one of its
  // files and a file system mounted inside it bind-mounted elsewhere, and
  // overlays of them, in a mount namespace of the server's own; the files
  // have one link again, so the mounts alone lead to them.
  const namespace = spawnSync("unshare", ["--mount", "--propagation", "private", "mount", "--bind", data, data]);
  if (namespace.status !== 0) {
    console.log(`skipped: fetch through a bind mount needs root and a mount namespace (unshare --mount): ${
      namespace.error?.message ?? String(namespace.stderr).trim()}`);
  } else {
    for (const name of ["env.txt", "record.txt"]) fs.unlinkSync(path.join(project, name));
    assert.equal(fs.statSync(path.join(data, "config", ".env")).nlink, 1);
    assert.equal(fs.statSync(path.join(data, "sessions", "s1.json")).nlink, 1);
    const mounts = path.join(root, "mnt");
    fs.mkdirSync(mounts);
    fs.writeFileSync(path.join(project, "notes.md"), "# Notes\n\nThe user's own notes, read through a bind mount.\n");
    const binds = [["", "all"], ["config", "config"], ["sessions", "sessions"], ["..", "top"],
                   ["config/.env", "env.md"], ["../proj/notes.md", "notes.md"]];
    // A file system of its own mounted inside the data folder, and bound
    // elsewhere too.
    const shared = path.join(data, "shared");
    fs.mkdirSync(shared);
    binds.push(["shared", "shared"], ["shared/s.json", "shared.md"]);
    const mountLines = [`mount -t tmpfs none '${shared}'`, `printf '${ownKey}\\n' > '${shared}/s.json'`];
    for (const [from, to] of binds) {
      if (to.endsWith(".md")) fs.writeFileSync(path.join(mounts, to), "");
      else fs.mkdirSync(path.join(mounts, to));
      mountLines.push(`mount --bind '${path.join(data, from)}' '${path.join(mounts, to)}'`);
    }
    // Overlays whose layers hold the data folder's files: the data folder as
    // the lower layer, the folder above it and `config/` among lower ones,
    // `sessions/` as the upper layer, and the data folder below one whose
    // `config/` is renamed through it.
    // (Layers may not overlap: the folder above goes beside an empty one.)
    const beside = fs.mkdtempSync(path.join(os.tmpdir(), "wendro-mcp-layer-"));
    const overlays = [["over-data", `lowerdir=${data},upperdir=${root}/ou1,workdir=${root}/ow1`],
                      ["over-top", `lowerdir=${root}:${beside}`],
                      ["over-config", `lowerdir=${project}:${data}/config`],
                      ["over-sessions", `lowerdir=${project},upperdir=${data}/sessions,workdir=${root}/ow2`],
                      ["over-renamed", `lowerdir=${data},upperdir=${root}/ou3,workdir=${root}/ow3,redirect_dir=on`]];
    for (const name of ["ou1", "ow1", "ow2", "ou3", "ow3"]) fs.mkdirSync(path.join(root, name));
    // A shape the kernel refuses here (redirect_dir in a user namespace, whose
    // root may not use trusted extended attributes) is tried alone first in
    // a namespace of its own, and skipped with the kernel's reason.
    const refusedOverlays = [];
    for (const [to, options] of overlays) {
      fs.mkdirSync(path.join(mounts, to));
      const tried = spawnSync("unshare", ["--mount", "--propagation", "private",
                                          "mount", "-t", "overlay", "overlay", "-o", options, path.join(mounts, to)]);
      if (tried.status !== 0) {
        refusedOverlays.push(path.join(mounts, to) + path.sep);
        console.log(`skipped: fetch through the overlay ${to} (${options}), which this kernel refuses here: ${
          tried.error?.message ?? String(tried.stderr).trim()}`);
        continue;
      }
      mountLines.push(`mount -t overlay overlay -o '${options}' '${path.join(mounts, to)}'`);
    }
    const overlaid = (source) => !refusedOverlays.some((top) => source.startsWith(top));
    if (overlaid(path.join(mounts, "over-renamed", "config")))
      mountLines.push(`mv '${path.join(mounts, "over-renamed", "config")}' '${path.join(mounts, "over-renamed", "renamed")}'`);
    // A server that does not start is a failure, and the checks after these go on.
    const mounted = await connect("unshare", [
      "--mount", "--propagation", "private", "sh", "-c", `${mountLines.join(" && ")} && exec "$0" mcp`, binary,
    ]).catch((error) => void failures.push(`the server behind the mounts: ${error.message}`));
    if (mounted) await expectRefused(mounted, [
      path.join(mounts, "all", "config", ".env"),
      `file://${path.join(mounts, "all", "sessions", "s1.json")}`,
      path.join(mounts, "config", ".env"),
      path.join(mounts, "sessions", "s1.json"),
      path.join(mounts, "top", "data", "config", ".env"),
      path.join(mounts, "env.md"),
      path.join(mounts, "shared", "s.json"),
      path.join(mounts, "shared.md"),
    ], ownFileRefusal);
    if (mounted) await expectRefused(mounted, [
      path.join(mounts, "over-data", "config", ".env"),
      path.join(mounts, "over-top", "data", "config", ".env"),
      path.join(mounts, "over-config", ".env"),
      path.join(mounts, "over-sessions", "s1.json"),
      path.join(mounts, "over-renamed", "renamed", ".env"),
    ].filter(overlaid), ownFileRefusal);
    // The user's own file through such mounts is read.
    for (const notesPath of [path.join(mounts, "top", "proj", "notes.md"), path.join(mounts, "notes.md"),
                             path.join(mounts, "over-top", "proj", "notes.md"),
                             path.join(mounts, "over-sessions", "notes.md")].filter((p) => mounted && overlaid(p))) {
      const notes = await mounted.callTool({ name: "fetch", arguments: { source: [notesPath] } });
      if (notes.isError || !text(notes).includes("read through a bind mount"))
        failures.push(`${notesPath}: ${text(notes)}`);
    }
    await mounted?.close();
    fs.rmSync(beside, { recursive: true, force: true });
  }
  // A data folder on an overlay's merged view, in a mount namespace of the
  // server's own: the key written through it lies in the upper layer, a
  // data folder from the lower layer lies there; neither copy, nor a hard
  // link to the upper one, is read. And a decoy: an overlay mounted from a
  // folder whose lower layer is a link to the data folder's lower place and
  // whose upper layer a link to a tmpfs, while the folder beside the mount
  // point holds a link to the same upper layer and an empty lower one:
  // nothing of the data folder is read through it.
  if (namespace.status === 0) {
    const f = path.join(root, "layers");
    for (const folder of ["lower/data/config", "u", "w", "ov", "work", "x", "y/m", "y/lo", "t"])
      fs.mkdirSync(path.join(f, folder), { recursive: true });
    fs.writeFileSync(path.join(f, "lower", "data", "config", ".env"), ownKey + "\n");
    fs.symlinkSync(path.join(f, "lower", "data"), path.join(f, "x", "lo"));
    for (const [at, to] of [["x/u", "t/up"], ["x/w", "t/wk"], ["y/u", "t/up"]])
      fs.symlinkSync(path.join(f, to), path.join(f, at));
    const options = `lowerdir=${f}/lower,upperdir=${f}/u,workdir=${f}/w`;
    const tried = spawnSync("unshare", ["--mount", "--propagation", "private",
                                        "mount", "-t", "overlay", "overlay", "-o", options, path.join(f, "ov")]);
    if (tried.status !== 0) {
      console.log(`skipped: a data folder on an overlay (${options}), which this kernel refuses here: ${
        tried.error?.message ?? String(tried.stderr).trim()}`);
    } else {
      const upperKey = path.join(f, "u", "data", "config", ".env");
      const setUp = [`mount -t overlay overlay -o '${options}' '${f}/ov'`,
                     `printf '${ownKey}\\n' > '${f}/ov/data/config/.env'`, `ln '${upperKey}' '${f}/work/env.txt'`,
                     `mount -t tmpfs tmpfs '${f}/t'`, `mkdir '${f}/t/up' '${f}/t/wk'`,
                     `cd '${f}/x'`, `mount -t overlay overlay -o lowerdir=lo,upperdir=u,workdir=w '${f}/y/m'`, "cd /"];
      const layered = await connect("unshare", [
        "--mount", "--propagation", "private", "sh", "-c", `${setUp.join(" && ")} && exec "$0" mcp`, binary,
      ], { WENDRO_DATA_DIR: path.join(f, "ov", "data") })
        .catch((error) => void failures.push(`the server on an overlay: ${error.message}`));
      const inside = (source) =>
        `Not read: ${escaped(source)}: Refused: ${escaped(source)} lies inside wendro's own data or configuration folder, which is not read as a document`;
      if (layered) await expectRefused(layered, [upperKey, path.join(f, "lower", "data", "config", ".env")], inside);
      if (layered) await expectRefused(layered, [path.join(f, "work", "env.txt")], ownFileRefusal);
      if (layered) await expectRefused(layered, [path.join(f, "y", "m", "config", ".env")], (source) =>
        `Not read: ${escaped(source)}: Refused: ${escaped(source)} is read through an overlay whose layers were given relative to the folder it was mounted from, .*`);
      await layered?.close();
    }
  }
  // While the server runs, its data folder is moved, or the link that
  // WENDRO_DATA_DIR names is pointed at another folder. The folder it opened
  // stays its own: `.env` there, through a hard link and through a bind
  // mirror made before (where a mount namespace can be made) is refused;
  // what it fetches next goes into that folder, and nothing appears at the
  // old path nor in the other folder.
  const mirrored = namespace.status === 0;
  for (const repoint of [false, true]) {
    const base = path.join(root, repoint ? "repointed" : "moved");
    const opened = path.join(base, "data");
    fs.mkdirSync(path.join(opened, "config"), { recursive: true });
    fs.writeFileSync(path.join(opened, "config", ".env"), ownKey + "\n");
    fs.linkSync(path.join(opened, "config", ".env"), path.join(base, "env.txt"));
    const named = repoint ? path.join(base, "link") : opened;
    if (repoint) fs.symlinkSync(opened, named);
    const mirror = path.join(base, "mirror");
    fs.mkdirSync(mirror);
    const env = { WENDRO_DATA_DIR: named };
    const running = mirrored
      ? await connect("unshare", ["--mount", "--propagation", "private", "sh", "-c",
                                  `mount --bind '${opened}' '${mirror}' && exec "$0" mcp`, binary], env)
      : await connect(binary, ["mcp"], env);
    const readNotes = async (name) => {
      fs.writeFileSync(path.join(project, name), `# ${name}\n\nThe user's notes.\n`);
      const notes = await running.callTool({ name: "fetch", arguments: { source: [path.join(project, name)] } });
      if (notes.isError) failures.push(`${repoint ? "repointed" : "moved"}: ${name}: ${text(notes)}`);
    };
    await readNotes("before.md");
    const other = path.join(base, "other");
    let now = opened;
    if (repoint) {
      fs.mkdirSync(other);
      fs.unlinkSync(named);
      fs.symlinkSync(other, named);
    } else {
      now = path.join(base, "data-moved");
      fs.renameSync(opened, now);
    }
    const inside = path.join(now, "config", ".env");
    await expectRefused(running, [inside, path.join(base, "env.txt"), ...(mirrored ? [path.join(mirror, "config", ".env")] : [])],
                        (source) => source === inside
                          ? `Not read: ${escaped(source)}: Refused: ${escaped(source)} lies inside wendro's own data or configuration folder, which is not read as a document`
                          : ownFileRefusal(source));
    const pages = () => fs.readdirSync(path.join(now, "cache", "pages")).length;
    const stored = pages();
    await readNotes("after.md");
    await running.close();
    if (pages() !== stored + 1) failures.push(`${base}: the page fetched last is not in the folder the server opened`);
    const leftAt = repoint ? other : opened;
    if (fs.existsSync(leftAt) && fs.readdirSync(leftAt).length > 0)
      failures.push(`${leftAt} holds ${fs.readdirSync(leftAt, { recursive: true }).join(", ")}`);
  }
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
