// The npm reference encoder's count throughput on a corpus file, for
// bench/tokens.sh. Prints one JSON object: tokens, bytes, seconds, mb_per_s.
// Usage: node bench/tokens_reference.cjs <unpacked gpt-tokenizer folder> <corpus> [min seconds]
const { readFileSync } = require('node:fs');
const path = require('node:path');

const [dir, corpusPath, minSeconds = '2'] = process.argv.slice(2);
const encoder = require(path.join(dir, 'cjs/encoding/cl100k_base.js'));
const ordinary = { disallowedSpecial: new Set() };
const text = readFileSync(corpusPath, 'utf8');
const bytes = Buffer.byteLength(text);

let tokens = encoder.countTokens(text, ordinary);  // warm-up: JIT and merge cache
let runs = 0;
const start = process.hrtime.bigint();
let elapsed = 0;
do {
  tokens = encoder.countTokens(text, ordinary);
  runs++;
  elapsed = Number(process.hrtime.bigint() - start) / 1e9;
} while (elapsed < Number(minSeconds));
const seconds = elapsed / runs;
console.log(JSON.stringify({ tokens, bytes, seconds, mb_per_s: bytes / seconds / 1e6 }));
