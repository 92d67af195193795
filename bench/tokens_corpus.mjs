// Writes a deterministic mixed text corpus for the token-count benchmark:
// source code, English prose, CJK text, emoji and long white-space runs.
// Usage: node bench/tokens_corpus.mjs <out-file> [megabytes]
import { writeFileSync } from 'node:fs';

const [out, mbArg] = process.argv.slice(2);
if (!out) {
  console.error('usage: tokens_corpus.mjs <out-file> [megabytes]');
  process.exit(2);
}
const target = Math.round(Number(mbArg ?? 10) * 1024 * 1024);

let seed = 0x2545f491;
const rnd = (n) => {
  // xorshift32: the same corpus on every machine.
  seed ^= seed << 13; seed >>>= 0;
  seed ^= seed >>> 17;
  seed ^= seed << 5; seed >>>= 0;
  return seed % n;
};
const pick = (xs) => xs[rnd(xs.length)];

const words = `the of and to in is that for it as was with be by on not he this are or his from at which
but have an they you were her she there been one all we their has would when if so what out up more about
into them can only other time new some could these two may first then do any like my now over such our man
me even most made after also did many before must through back years where much your way well down should
because each just those people how too little state good very make world still own see men work long get
here between both life being under never day same another know while last might us great old year off come
since against go came right used take three supervisor session record token budget lesson document prompt
model answer request tool event hook memory agent completion steering condense verify authorize`.split(/\s+/);
const names = ['count', 'value', 'buffer', 'session_id', 'tokens', 'result', 'index', 'offset', 'handler',
  'config', 'request', 'response', 'parse_json', 'write_file', 'std::string', 'HashMap', 'ErrorKind'];
const kw = ['if', 'else', 'for', 'while', 'return', 'const', 'auto', 'fn', 'let', 'def', 'class', 'struct',
  'impl', 'match', 'switch', 'case', 'break', 'continue', 'import', 'from'];
const ops = ['=', '==', '!=', '+=', '->', '=>', '::', '&&', '||', '<', '>', '<=', '+', '-', '*', '/', '%'];
const cjk = '的一是不了人我在有他这为之大来以个中上们到说时国和地要就出也子得下可过天会能对生年自那后于学然而'
  + '日本語のテキストを書くことはとても楽しいですね漢字とひらがなとカタカナ한국어문장도조금섞어봅니다';
const emoji = ['😀', '🎉', '🚀', '👍🏽', '❤️', '🇩🇪', '👨‍👩‍👧', '🌍', '✨', '🔥', '🤖', '📦'];
const accented = ['café', 'naïve', 'Zürich', 'señor', 'über', 'façade', 'Ærø', 'São Paulo', 'crème brûlée'];

function sentence() {
  const n = 6 + rnd(14);
  const ws = [];
  for (let i = 0; i < n; i++) {
    let w = pick(words);
    if (i === 0) w = w[0].toUpperCase() + w.slice(1);
    if (rnd(20) === 0) w = pick(accented);
    if (rnd(25) === 0) w = String(rnd(100000));
    if (rnd(30) === 0) w += "'s";
    ws.push(w);
    if (rnd(12) === 0) ws[ws.length - 1] += ',';
  }
  return ws.join(' ') + pick(['.', '.', '.', '?', '!', ':']);
}
function prose() {
  const out = [];
  for (let p = 1 + rnd(3); p > 0; p--) {
    const ss = [];
    for (let s = 2 + rnd(5); s > 0; s--) ss.push(sentence());
    if (rnd(3) === 0) ss.push(pick(emoji));
    out.push(ss.join(' '));
  }
  return out.join('\n\n') + '\n\n';
}
function code() {
  const lines = [];
  let depth = 0;
  for (let n = 5 + rnd(25); n > 0; n--) {
    const indent = ' '.repeat(4 * depth);
    switch (rnd(6)) {
      case 0: lines.push(`${indent}${pick(kw)} (${pick(names)} ${pick(ops)} ${rnd(1000)}) {`); depth = Math.min(depth + 1, 6); break;
      case 1: if (depth > 0) depth--; lines.push(' '.repeat(4 * depth) + '}'); break;
      case 2: lines.push(`${indent}${pick(names)}.${pick(names)}(${pick(names)}, "${sentence()}");`); break;
      case 3: lines.push(`${indent}// ${sentence()}`); break;
      case 4: lines.push(`${indent}let ${pick(names)}_${rnd(99)} = {"key": ${rnd(1e6)}, "items": [${rnd(9)}, ${rnd(99)}, 0x${rnd(65535).toString(16)}]};`); break;
      default: lines.push(''); break;
    }
  }
  return '```\n' + lines.join('\n') + '\n```\n\n';
}
function cjkText() {
  let s = '';
  for (let n = 20 + rnd(120); n > 0; n--) {
    s += cjk[rnd(cjk.length)];
    if (rnd(25) === 0) s += pick(['、', '。', '！', '？', '「', '」']);
  }
  return s + '\n\n';
}
function whitespace() {
  const unit = pick([' ', '\t', '\n', '  \n', '\r\n', ' \t ']);
  return 'x' + unit.repeat(10 + rnd(400)) + pick(words) + '\n';
}

const parts = [];
let size = 0;
while (size < target) {
  const r = rnd(100);
  const piece = r < 45 ? prose() : r < 75 ? code() : r < 88 ? cjkText() : r < 95 ? whitespace()
    : pick(emoji).repeat(1 + rnd(20)) + ' ' + sentence() + '\n';
  parts.push(piece);
  size += Buffer.byteLength(piece);
}
let text = parts.join('');
// Cut back to the target at a character boundary.
const buf = Buffer.from(text);
let end = Math.min(target, buf.length);
while (end > 0 && (buf[end] & 0xc0) === 0x80) end--;
writeFileSync(out, buf.subarray(0, end));
