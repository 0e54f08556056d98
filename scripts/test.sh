#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: the plain build, then
# the suite again under AddressSanitizer with UndefinedBehaviorSanitizer (with
# the end-to-end tests) and under ThreadSanitizer, then the fuzzers.
set -euo pipefail
cd "$(dirname "$0")/.."

./scripts/install-deps.sh

jobs=${QUILLMERE_JOBS:-2}
# New build folders are Ninja's, which spends less than make's recursive runs
# on finding what to build. A folder made earlier keeps its generator.
export CMAKE_GENERATOR=${CMAKE_GENERATOR:-Ninja}
# Most tests wait on the programs and displays they start (two at a time, the
# plain build's kept a third of one core busy), so twice as many run at once.
test_jobs=${QUILLMERE_TEST_JOBS:-$((2 * jobs))}

# Each phase says how long it took, in wall time and in the CPU time of what
# it ran (on a shared machine the wall time alone says little), so a slow one
# is seen in CI's output.
ticks=$(getconf CLK_TCK)
# The user and system time of this script's finished children, in seconds.
cpu_seconds() {
  awk -v hz="$ticks" '{ printf "%d", ($16 + $17) / hz }' /proc/$$/stat
}
phase_start=$SECONDS
phase_cpu=$(cpu_seconds)
phase() {
  echo "== $1 (the phase before took $((SECONDS - phase_start)) s, $(($(cpu_seconds) - phase_cpu)) s of CPU)"
  phase_start=$SECONDS
  phase_cpu=$(cpu_seconds)
}

build_and_test() {
  local dir=$1
  shift
  phase "$dir"
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
  cmake --build "$dir" -j"$jobs" >/dev/null
  echo "-- $dir built in $((SECONDS - phase_start)) s, $(($(cpu_seconds) - phase_cpu)) s of CPU"
  (cd "$dir" && ctest -j"$test_jobs" --output-on-failure --timeout 300)
}

# Line tables rather than full debug information, as the test programs have:
# the program's own code builds in about 40 % less time, and the package is
# stripped either way. The end-to-end tests run in the AddressSanitizer build
# only: the same code, with its memory faults made loud there.
build_and_test build "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG" \
  "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG" -DQUILLMERE_E2E_TESTS=OFF

# The .deb from the plain build: its contents and dependencies, its desktop
# entry and AppStream data validated, and the program run from an extracted
# copy (tests/install/package_test.sh).
phase package
tests/install/package_test.sh build

# Each test has its own time-out (server/test/helpers.mjs); the whole run is
# bounded too, for a test whose time-out left something running. Three files
# run at a time: one at a time, Node's choice on two cores, keeps only one
# core busy.
if [[ -d server/test ]]; then
  phase "product server"
  timeout --kill-after=10 300 node --test --test-concurrency=3 server/test/*.test.mjs
fi

# The product server's page in Debian's Chromium and Firefox ESR, headless,
# driven by puppeteer-core (Firefox over WebDriver BiDi), with axe-core: the
# browsers (and npm, where none is on PATH) from Debian, the npm packages from
# the lock file (server/page-test/package-lock.json). One file per browser,
# both at once: about two minutes, longer on a busy machine.
if [[ -d server/page-test ]]; then
  phase "page in the browsers"
  ./scripts/install-deps.sh chromium firefox-esr npm
  (cd server/page-test && npm ci --no-audit --no-fund --loglevel=error >/dev/null)
  timeout --kill-after=10 600 node --test --test-concurrency=2 server/page-test/*.test.mjs
fi

# The instrumented builds at -O1 with line tables: enough for the sanitizers'
# stacks, and much quicker to build than -O2 with full debug information.
sanitized=(-DCMAKE_BUILD_TYPE=Debug "-DCMAKE_CXX_FLAGS_DEBUG=-O1 -g1" "-DCMAKE_C_FLAGS_DEBUG=-O1 -g1")
# With the desktop: the GTK, stand-in and end-to-end tests run instrumented
# too. The desktop libraries' own lasting allocations are told apart from
# ours by their whole stacks.
ASAN_OPTIONS=detect_leaks=1:fast_unwind_on_malloc=0 \
  UBSAN_OPTIONS=print_stacktrace=1:suppressions=$PWD/tests/sanitizers/ubsan_desktop.supp \
  LSAN_OPTIONS=suppressions=$PWD/tests/sanitizers/lsan_desktop.supp \
  build_and_test build-asan "${sanitized[@]}" -DQUILLMERE_SANITIZE="address;undefined" \
  -DQUILLMERE_WITH_GTK=ON
# The desktop libraries are not instrumented: what happens inside them is left
# out, our own code on every thread is checked: by the unit, process and GTK
# tests (the shell, its queue to the main thread, the window program run as a
# program). The window code's in-process tests (tests/window) and the
# end-to-end tests, most of their time spent building and waiting on WebKit,
# run under AddressSanitizer only: the window code runs on the main thread
# alone, and their worker threads only post to it through the shell's queue.
TSAN_OPTIONS="halt_on_error=1 suppressions=$PWD/tests/sanitizers/tsan_desktop.supp" \
  build_and_test build-tsan "${sanitized[@]}" -DQUILLMERE_SANITIZE=thread -DQUILLMERE_WITH_GTK=ON \
  -DQUILLMERE_E2E_TESTS=OFF -DQUILLMERE_WINDOW_TESTS=OFF

# ---- Fuzzing: every libFuzzer target of tests/fuzz for 20 seconds, built with
# clang in build-fuzz. The longer run is "scripts/fuzz.sh 1800".
phase fuzz
./scripts/fuzz.sh 20

phase done
echo "All tests passed in $SECONDS s."
