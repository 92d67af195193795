// Starts an MCP server from its entry as an agent's settings hold it
// (`{"command": …, "args": […], "env": {…}}`, `env` optional) with the MCP
// SDK's own client over stdio, in the current folder and with the client's
// default environment, as an agent would; prints the server's name, the
// names of the tools it lists, whether a task posted on the board `readme`
// was taken, and the variables the client passes on of its own, as one JSON
// line.
//
//   node entry_test.mjs '<entry as JSON>' <folder holding node_modules>
import path from "node:path";

const [entryText, modules] = process.argv.slice(2);
const entry = JSON.parse(entryText);
const sdk = (p) => import(path.join(modules, "node_modules/@modelcontextprotocol/sdk/dist/esm", p));
const { Client } = await sdk("client/index.js");
const { StdioClientTransport, getDefaultEnvironment, DEFAULT_INHERITED_ENV_VARS } = await sdk("client/stdio.js");

// A sanitized build's settings go on to the server beside what the entry sets.
const sanitizerEnv = Object.fromEntries(
  ["ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"]
    .filter((n) => process.env[n] !== undefined)
    .map((n) => [n, process.env[n]]),
);
const transport = new StdioClientTransport({
  command: entry.command,
  args: entry.args ?? [],
  env: { ...getDefaultEnvironment(), ...sanitizerEnv, ...(entry.env ?? {}) },
  stderr: "inherit",
});
const client = new Client({ name: "entry-test", version: "1.0.0" });
await client.connect(transport);
const { tools } = await client.listTools();
const post = await client.callTool({
  name: "board",
  arguments: { action: "post", board: "readme", kind: "task", title: "Posted through the README's entry" },
});
console.log(
  JSON.stringify({
    server: client.getServerVersion().name,
    tools: tools.map((t) => t.name),
    posted: !post.isError,
    inherited: DEFAULT_INHERITED_ENV_VARS,
  }),
);
await client.close();
