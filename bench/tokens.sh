#!/usr/bin/env bash
# count_tokens throughput on a 10 MB mixed corpus (code, prose, CJK, emoji,
# long white-space runs), side by side with the npm reference encoder
# (gpt-tokenizer) on the same file. Rounds alternate between the two so that
# a busy machine slows both alike; the best round of each is reported. The
# reference comes from the npm cache only: when it is not there, or node is
# missing, the comparison is skipped and the line says why.
set -euo pipefail
cd "$(dirname "$0")/.."

bin=build-bench/bench/bench_tokens
[ -x "$bin" ] || { echo "tokens.sh: $bin is missing: run make bench" >&2; exit 1; }
command -v node >/dev/null || { echo "tokens.sh: node is needed to write the corpus" >&2; exit 1; }
corpus=build-bench/tokens-corpus.txt
if [ ! -f "$corpus" ] || [ bench/tokens_corpus.mjs -nt "$corpus" ]; then
  node bench/tokens_corpus.mjs "$corpus" 10
fi
skipped=
pkg="$(bash scripts/fetch-npm-data.sh --cached-dir gpt-tokenizer)" ||
  skipped="gpt-tokenizer is not in the npm cache (scripts/fetch-npm-data.sh gpt-tokenizer fetches it)"
rounds="${TOKENS_BENCH_ROUNDS:-3}"

ours=()
theirs=()
for _ in $(seq "$rounds"); do
  ours+=("$(WENDRO_TOKENS_CORPUS="$corpus" "$bin" --benchmark_filter='^BM_CountTokens' \
            --benchmark_min_time=2 --benchmark_format=json 2>/dev/null | tr -d '\n')")
  [ -n "$skipped" ] || theirs+=("$(node bench/tokens_reference.cjs "$pkg" "$corpus" 2)")
done

SKIPPED="$skipped" CORPUS="$corpus" node - "${#ours[@]}" "${ours[@]}" "${theirs[@]}" <<'JS'
const [n, ...rest] = process.argv.slice(2);
const ours = rest.slice(0, +n).map((s) => JSON.parse(s).benchmarks[0]);
const theirs = rest.slice(+n).map((s) => JSON.parse(s));
const skipped = process.env.SKIPPED;
const oursBest = Math.max(...ours.map((b) => b.bytes_per_second / 1e6));
const oursTokens = ours[0].tokens;
const mb = +(require('node:fs').statSync(process.env.CORPUS).size / 1e6).toFixed(1);
console.log(`count_tokens on a ${mb} MB mixed corpus (best of ${n}${skipped ? '' : ' alternating'} rounds)`);
console.log(`  wendro cl100k_base         ${oursBest.toFixed(1).padStart(7)} MB/s  ${oursTokens} tokens`);
const figures = { mb, ours_mb_per_s: oursBest };
let mismatch = false;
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
  mismatch = oursTokens !== theirsTokens;
}
if (process.env.WENDRO_BENCH_FIGURES) {
  require('node:fs').writeFileSync(`${process.env.WENDRO_BENCH_FIGURES}/tokens.json`, JSON.stringify(figures));
}
if (mismatch) {
  console.log('  MISMATCH: the two encoders disagree on the token count');
  process.exit(1);
}
JS
