// A run of the browser harness that starts what the browser test starts (a
// seeded sandbox, a team server, `wendro ui`), prints "started" and then ends
// the way its third argument names (the first three once a line comes on its
// standard input, so that the test sees what it started first):
//   throw    an error nothing catches
//   reject   a promise rejected that nothing awaits
//   exit     process.exit(3)
//   wait     nothing: it waits for a signal
//   running  waits on a program it runs to its end (as the seeding does)
//
//   node harness_fixture.mjs <wendro> <ui_browser_seed> <ending>
import path from "node:path";
import { makeSandbox, runWendro, startInstance, startUi } from "./harness.mjs";

const [wendro, seed] = process.argv.slice(2, 4).map((p) => path.resolve(p));
const ending = process.argv[4];
const sandbox = await makeSandbox(seed, 1);
await startInstance(wendro);
await startUi(wendro, sandbox.env, sandbox.root);
console.log("started");
if (["throw", "reject", "exit"].includes(ending)) await new Promise((go) => process.stdin.once("data", go));

if (ending === "throw") throw new Error("a failed check");
if (ending === "reject") Promise.reject(new Error("a wait that nothing awaits"));
if (ending === "exit") process.exit(3);
if (ending === "wait") setInterval(() => {}, 1000);
if (ending === "running") await runWendro("/bin/sh", ["-c", "sleep 600"], { env: process.env, timeout: 600000 });
