#!/usr/bin/env bash
# A merge job of 6 clips (720x1280, 5 s each) against the same FFmpeg command lines run
# directly by a shell script. Usage: bench/merge_overhead.sh [build folder]
set -euo pipefail
build=${1:-build}
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
"$build/bench/merge_overhead" prepare "$dir"
hyperfine --warmup 1 --runs 5 \
  --prepare "rm -rf '$dir/job' '$dir/direct/'*.mp4" \
  -n job "$build/bench/merge_overhead merge '$dir'" \
  -n direct "sh '$dir/direct.sh'"
