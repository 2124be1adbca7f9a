#!/usr/bin/env bash
# Compares our o200k_base encoder with the reference (npm package @dqbd/tiktoken under
# Node.js) on one 10 MB corpus of source code and prose gathered from text files on this
# machine, and prints both throughputs, their ratio, whether the counts agree, and our times
# on 1 MB runs of one character. Not run by CI: it installs the npm package on demand.
#
#   bench/bpe_compare.sh            (builds the "bench" preset's bpe_bench when needed)
#   BPE_BENCH=path/to/bpe_bench bench/bpe_compare.sh
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
work="${BPE_COMPARE_DIR:-/tmp/bpe-compare}"
ref="${TIKTOKEN_REF_DIR:-/tmp/tiktoken-ref}"
mkdir -p "$work"

if [ ! -d "$ref/node_modules/@dqbd/tiktoken" ]; then
  mkdir -p "$ref"
  (cd "$ref" && npm init -y >/dev/null && npm install --no-audit --no-fund @dqbd/tiktoken@1.0.22)
fi

bench="${BPE_BENCH:-}"
if [ -z "$bench" ]; then
  bench="$(find "$root/build/bench" -name bpe_bench -type f -perm -u+x 2>/dev/null | head -n 1 || true)"
  if [ -z "$bench" ]; then
    (cd "$root" && cmake --preset bench >/dev/null && cmake --build build/bench -j2 --target bpe_bench)
    bench="$(find "$root/build/bench" -name bpe_bench -type f -perm -u+x | head -n 1)"
  fi
fi

corpus="$work/corpus.txt"
# Code and prose files alternately, in sorted order, skipping binaries and very large files,
# until 10 MB (10,000,000 bytes, cut at a line end).
node - "$corpus" <<'JS'
const fs = require("fs"), path = require("path");
const out = process.argv[2], LIMIT = 10_000_000;
function walk(dir, keep, acc, depth = 0) {
  let entries = [];
  try { entries = fs.readdirSync(dir, { withFileTypes: true }); } catch { return acc; }
  for (const e of entries.sort((a, b) => a.name.localeCompare(b.name))) {
    const p = path.join(dir, e.name);
    if (e.isDirectory() && depth < 8) walk(p, keep, acc, depth + 1);
    else if (e.isFile() && keep(p)) acc.push(p);
  }
  return acc;
}
const code = [];
for (const d of ["/usr/include", "/usr/lib/python3", "/usr/share/perl5", "/usr/share/cmake-3.25"])
  walk(d, (p) => /\.(h|hpp|c|cc|py|pm|cmake)$/.test(p), code);
const prose = [];
for (const d of ["/usr/share/doc", "/usr/share/common-licenses"])
  walk(d, (p) => /(copyright|README|NEWS|\.txt|\.md|GPL|LGPL|Apache|Artistic|BSD|MPL)[^/]*$/.test(p)
                 && !/\.gz$/.test(p), prose);
const parts = []; let size = 0, files = { code: 0, prose: 0 };
const take = (p, kind) => {
  let b; try { b = fs.readFileSync(p); } catch { return; }
  if (b.length === 0 || b.length > 200_000 || b.includes(0)) return;
  parts.push(b); size += b.length; files[kind]++;
};
for (let i = 0; size < LIMIT && (i < code.length || i < prose.length); i++) {
  if (i < code.length) take(code[i], "code");
  if (size < LIMIT && i < prose.length) take(prose[i], "prose");
}
let all = Buffer.concat(parts);
if (all.length > LIMIT) { all = all.subarray(0, LIMIT); const nl = all.lastIndexOf(10); if (nl > 0) all = all.subarray(0, nl + 1); }
fs.writeFileSync(out, all);
console.log(`corpus: ${(all.length / 1e6).toFixed(2)} MB from ${files.code} code and ${files.prose} prose files`);
JS

# Reference: best of three in-process runs after a warm-up, on the same bytes.
ref_json="$(NODE_PATH="$ref/node_modules" node - "$corpus" <<'JS'
const { get_encoding } = require("@dqbd/tiktoken");
const fs = require("fs");
const bytes = fs.readFileSync(process.argv[2]);
const text = bytes.toString("utf8");
const enc = get_encoding("o200k_base");
enc.encode_ordinary("warm up");
let best = Infinity, count = 0;
for (let i = 0; i < 3; i++) {
  const t0 = process.hrtime.bigint();
  count = enc.encode_ordinary(text).length;
  best = Math.min(best, Number(process.hrtime.bigint() - t0) / 1e9);
}
console.log(JSON.stringify({ count, seconds: best, mbps: bytes.length / 1e6 / best }));
JS
)"

ours_json="$(BPE_BENCH_CORPUS="$corpus" "$bench" --benchmark_format=json 2>/dev/null)"

node - "$ref_json" "$ours_json" <<'JS'
const ref = JSON.parse(process.argv[2]);
const runs = JSON.parse(process.argv[3]).benchmarks;
const get = (name) => runs.find((b) => b.name.startsWith(name));
const count = get("BM_CountCorpus"), encode = get("BM_EncodeCorpus");
const ours = count.bytes_per_second / 1e6;
const ratio = ours / ref.mbps;
console.log(`ours (count):     ${ours.toFixed(1)} MB/s, ${count.tokens} tokens`);
console.log(`ours (encode):    ${(encode.bytes_per_second / 1e6).toFixed(1)} MB/s`);
console.log(`reference:        ${ref.mbps.toFixed(1)} MB/s, ${ref.count} tokens`);
console.log(`ratio:            ${ratio.toFixed(1)}x (target: at least 2x)`);
console.log(`counts identical: ${count.tokens === ref.count ? "yes" : "NO"}`);
for (const b of runs.filter((b) => b.name.startsWith("BM_Pathological")))
  console.log(`1 MB run ${b.name.split("/")[1].padEnd(17)} ${b.real_time.toFixed(1)} ms, ${b.tokens} tokens`);
process.exit(count.tokens === ref.count && ratio >= 2 ? 0 : 1);
JS
