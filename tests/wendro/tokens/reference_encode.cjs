// The reference encoder for the tests: reads a JSON array of texts on standard
// input and writes the JSON array of their cl100k_base token ids, encoded as
// ordinary text (special-token markers are plain characters).
// Usage: node reference_encode.cjs <unpacked gpt-tokenizer folder>
const { readFileSync } = require('node:fs');
const path = require('node:path');

const encoder = require(path.join(process.argv[2], 'cjs/encoding/cl100k_base.js'));
const ordinary = { disallowedSpecial: new Set() };
const texts = JSON.parse(readFileSync(0, 'utf8'));
process.stdout.write(JSON.stringify(texts.map((t) => encoder.encode(t, ordinary))));
