#!/usr/bin/env bash
# Builds a release bundle (build-release, or QUILLMERE_BENCH_BUILD) and prints
# the benchmark table: medians of several runs, each beside its reference.
#   ./bench/run.sh                 5 runs, 20 s of idle per run
#   ./bench/run.sh --idle 60       the idle figure over a full minute
#   ./bench/run.sh --runs 3 --skip-window
#   ./bench/run.sh --skip-page     without the page in Chromium (figure 8)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${QUILLMERE_BENCH_BUILD:-$root/build-release}

# Beside the project's own packages, what only the benchmarks use: the
# Chromium reference, Google Benchmark, Ayatana AppIndicator (the GTK tray
# floor), GIO for Python (the tray menu over D-Bus, the stand-in tray) and
# xdotool (finding the window).
"$root/scripts/install-deps.sh" chromium libbenchmark-dev libayatana-appindicator3-dev python3-gi \
  xdotool

# The page's figures drive Chromium with puppeteer-core, from the page tests' lock file.
(cd "$root/server/page-test" && npm ci --no-audit --no-fund --loglevel=error >/dev/null)

cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DQUILLMERE_BENCH=ON >/dev/null
cmake --build "$build" -j2 --target quillmere server_bundle quillmere_osascript quillmere_open \
  quillmere_plutil floor_tray floor_tray_webkit floor_tray_gio micro_bench >/dev/null

# Progress and the table come on descriptor 3; what the display, the bus and
# the programs under test print goes to a log.
echo "Measuring; other output in $build/bench.log"
exec 3>&1
"$root/scripts/run_with_display.sh" /usr/bin/python3 "$root/bench/bench.py" \
  --build "$build" --source "$root" --out-fd 3 "$@" >"$build/bench.log" 2>&1 || {
  status=$?
  echo "The benchmarks failed ($status); the end of $build/bench.log:"
  tail -n 20 "$build/bench.log"
  exit "$status"
}
