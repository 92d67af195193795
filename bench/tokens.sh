#!/usr/bin/env bash
# count_tokens throughput on a 10 MB mixed corpus (code, prose, CJK, emoji,
# long white-space runs), side by side with the npm reference encoder
# (gpt-tokenizer) on the same file, and with the bench_tokens of another build
# when TOKENS_BASE_BENCH names one. Rounds alternate between them so that a
# busy machine slows all alike; the best round of each is reported. The
# reference comes from the npm cache only: when it is not there, or node is
# missing, the comparison is skipped and the line says why. Then the shapes
# that one call of an agent can carry (runs of one letter, digits, white
# space, punctuation, base64, minified code, long lines of several scripts,
# emoji), each of 1 MiB and of 16 MiB: the MB/s of an exact count, and of a
# count against the authorizer's budget of 23,000 tokens.
set -euo pipefail
cd "$(dirname "$0")/.."

bin=build-bench/bench/bench_tokens
[ -x "$bin" ] || { echo "tokens.sh: $bin is missing: run make bench" >&2; exit 1; }
base="${TOKENS_BASE_BENCH:-}"
[ -z "$base" ] || [ -x "$base" ] || { echo "tokens.sh: TOKENS_BASE_BENCH=$base is not a program" >&2; exit 1; }
command -v node >/dev/null || { echo "tokens.sh: node is needed to write the corpus" >&2; exit 1; }
corpus=build-bench/tokens-corpus.txt
if [ ! -f "$corpus" ] || [ bench/tokens_corpus.mjs -nt "$corpus" ]; then
  node bench/tokens_corpus.mjs "$corpus" 10
fi
skipped=
pkg="$(bash scripts/fetch-npm-data.sh --cached-dir gpt-tokenizer)" ||
  skipped="gpt-tokenizer is not in the npm cache (scripts/fetch-npm-data.sh gpt-tokenizer fetches it)"
rounds="${TOKENS_BENCH_ROUNDS:-3}"

corpus_round() {
  WENDRO_TOKENS_CORPUS="$corpus" "$1" --benchmark_filter='^BM_CountTokens' \
    --benchmark_min_time=2 --benchmark_format=json 2>/dev/null | tr -d '\n'
}
ours=()
bases=()
theirs=()
for _ in $(seq "$rounds"); do
  ours+=("$(corpus_round "$bin")")
  [ -z "$base" ] || bases+=("$(corpus_round "$base")")
  [ -n "$skipped" ] || theirs+=("$(node bench/tokens_reference.cjs "$pkg" "$corpus" 2)")
done
shapes="$("$bin" --benchmark_filter='^BM_CountShape' --benchmark_min_time=0.5 --benchmark_format=json 2>/dev/null |
  tr -d '\n')"

SKIPPED="$skipped" CORPUS="$corpus" node - "${#ours[@]}" "${#bases[@]}" "${ours[@]}" "${bases[@]}" "${theirs[@]}" \
  "$shapes" <<'JS'
const [n, nb, ...rest] = process.argv.slice(2);
const shapes = JSON.parse(rest.pop()).benchmarks;
const ours = rest.slice(0, +n).map((s) => JSON.parse(s).benchmarks[0]);
const bases = rest.slice(+n, +n + +nb).map((s) => JSON.parse(s).benchmarks[0]);
const theirs = rest.slice(+n + +nb).map((s) => JSON.parse(s));
const skipped = process.env.SKIPPED;
const best = (runs) => Math.max(...runs.map((b) => b.bytes_per_second / 1e6));
const oursBest = best(ours);
const oursTokens = ours[0].tokens;
const mb = +(require('node:fs').statSync(process.env.CORPUS).size / 1e6).toFixed(1);
console.log(`count_tokens on a ${mb} MB mixed corpus (best of ${n}${skipped && !+nb ? '' : ' alternating'} rounds)`);
console.log(`  wendro cl100k_base         ${oursBest.toFixed(1).padStart(7)} MB/s  ${oursTokens} tokens`);
const figures = { mb, ours_mb_per_s: oursBest };
let mismatch = false;
if (+nb) {
  const baseBest = best(bases);
  console.log(`  the base build             ${baseBest.toFixed(1).padStart(7)} MB/s  ${bases[0].tokens} tokens` +
              `  (this/base ${(oursBest / baseBest).toFixed(2)}x)`);
  console.log(`  rounds: this ${ours.map((b) => (b.bytes_per_second / 1e6).toFixed(1)).join(', ')}; ` +
              `base ${bases.map((b) => (b.bytes_per_second / 1e6).toFixed(1)).join(', ')}`);
  figures.base_mb_per_s = baseBest;
  mismatch = bases[0].tokens !== oursTokens;
}
if (skipped) {
  console.log(`  gpt-tokenizer (node): comparison skipped: ${skipped}`);
  figures.reference_skipped = skipped;
} else {
  const theirsBest = Math.max(...theirs.map((t) => t.mb_per_s));
  const theirsTokens = theirs[0].tokens;
  console.log(`  gpt-tokenizer 4.1.2 (node) ${theirsBest.toFixed(1).padStart(7)} MB/s  ${theirsTokens} tokens`);
  console.log(`  ratio ${(oursBest / theirsBest).toFixed(2)}x (target: at least 3x)`);
  console.log(`  rounds: wendro ${ours.map((b) => (b.bytes_per_second / 1e6).toFixed(1)).join(', ')}; ` +
              `reference ${theirs.map((t) => t.mb_per_s.toFixed(1)).join(', ')}`);
  figures.reference_mb_per_s = theirsBest;
  mismatch = mismatch || oursTokens !== theirsTokens;
}
// BM_CountShape/<shape>/<size>MiB and BM_CountShapeUpTo/<shape>/<size>MiB.
const table = new Map();
for (const b of shapes) {
  const [kind, shape, size] = b.name.split('/');
  if (!table.has(shape)) table.set(shape, {});
  table.get(shape)[`${kind === 'BM_CountShape' ? 'exact' : 'budget'} ${size}`] = b;
}
console.log('count_tokens of one shape, MB/s (target: at least 20); up to 23,000 tokens, in microseconds');
console.log(`  ${'shape'.padEnd(14)} ${'1 MiB'.padStart(8)} ${'16 MiB'.padStart(8)} ${'tokens in 16 MiB'.padStart(17)}` +
            `   ${'up to, 1 MiB'.padStart(12)} ${'16 MiB'.padStart(8)}`);
figures.shapes = {};
let slow = [];
for (const [shape, row] of table) {
  const rate = (b) => (b ? b.bytes_per_second / 1e6 : NaN);
  const small = rate(row['exact 1MiB']);
  const large = rate(row['exact 16MiB']);
  const us = (b) => (b ? b.real_time * (b.time_unit === 'ms' ? 1000 : 1) : NaN);
  console.log(`  ${shape.padEnd(14)} ${small.toFixed(1).padStart(8)} ${large.toFixed(1).padStart(8)} ` +
              `${String(row['exact 16MiB']?.tokens ?? '').padStart(17)}   ` +
              `${us(row['budget 1MiB']).toFixed(0).padStart(12)} ${us(row['budget 16MiB']).toFixed(0).padStart(8)}`);
  figures.shapes[shape] = { mb_per_s_1mib: small, mb_per_s_16mib: large, up_to_us_1mib: us(row['budget 1MiB']),
                            up_to_us_16mib: us(row['budget 16MiB']) };
  if (Math.min(small, large) < 20) slow.push(shape);
}
if (slow.length) console.log(`  below 20 MB/s: ${slow.join(', ')}`);
if (process.env.WENDRO_BENCH_FIGURES) {
  require('node:fs').writeFileSync(`${process.env.WENDRO_BENCH_FIGURES}/tokens.json`, JSON.stringify(figures));
}
if (mismatch) {
  console.log('  MISMATCH: the encoders disagree on the token count');
  process.exit(1);
}
JS
