#!/usr/bin/env bash
# The whole test run, as CI does it:
#   1. dependencies (scripts/install-deps.sh)
#   2. build/       warnings as errors, every test
#   3. build-asan/  AddressSanitizer + UndefinedBehaviorSanitizer, every test
#   4. build-tsan/  ThreadSanitizer, the tests of calls on several threads
#   5. build-fuzz/  clang + libFuzzer, each fuzzer for a bounded time
#   6. build-windows/  the Windows DLL (mingw-w64), its unit and module tests
#      under wine64 (scripts/build-windows.sh; the cross-built dependencies
#      are cached outside the clone)
#   7. deb       the Debian package (scripts/build-deb.sh into build-deb/),
#      installed into a throwaway Debian 12 root and used there by a
#      non-root user through p11-kit (scripts/deb-test.sh; the root's
#      tarball is cached outside the clone; needs root or sudo and Debian's
#      mirror, and fails when it cannot make the root)
# Stops at the first stage that fails.
#
# Knobs: QRN_FUZZ_SECONDS (time per fuzzer, default 60),
#        QRN_SKIP_STAGES (names to skip, e.g. "asan tsan fuzz windows deb"),
#        QRN_BUILD_DIR (default build; the other stages add -asan, -tsan,
#        -fuzz).
#
# Client scripts (tests/clients/*.sh) load the module into programs that are
# not built with sanitizers. In the sanitizer stage QRN_SANITIZER_PRELOAD
# holds the sanitizer runtimes; a client script puts it into LD_PRELOAD of
# the program it starts, together with ASAN_OPTIONS=detect_leaks=0 (leaks of
# the foreign program are not ours to judge).
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$repo"
jobs=$(nproc)
fuzz_seconds=${QRN_FUZZ_SECONDS:-60}
skip=" ${QRN_SKIP_STAGES:-} "
build=${QRN_BUILD_DIR:-build}
asan_build=$build-asan
tsan_build=$build-tsan
fuzz_build=$build-fuzz

stage_start=0
stage() {
  stage_name=$1
  stage_start=$SECONDS
  printf '\n======== stage: %s ========\n' "$*"
}
stage_done() {
  printf '======== stage %s passed (%ds) ========\n' "$stage_name" $((SECONDS - stage_start))
}
skipped() { [[ $skip == *" $1 "* ]]; }

configure_and_test() {
  local dir=$1
  shift
  cmake -S "$repo" -B "$dir" -G Ninja "$@"
  cmake --build "$dir"
  (cd "$dir" && ctest --output-on-failure -j"$jobs")
}

stage deps
scripts/install-deps.sh
stage_done

stage build "($build/, -DQRN_WERROR=ON)"
configure_and_test "$build" -DQRN_WERROR=ON
stage_done

if ! skipped asan; then
  stage asan "($asan_build/, address,undefined)"
  QRN_SANITIZER_PRELOAD="$(g++ -print-file-name=libasan.so):$(g++ -print-file-name=libubsan.so)"
  export QRN_SANITIZER_PRELOAD
  export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
  configure_and_test "$asan_build" -DQRN_SANITIZE=address,undefined -DQRN_WERROR=ON
  unset QRN_SANITIZER_PRELOAD UBSAN_OPTIONS
  stage_done
fi

if ! skipped tsan; then
  stage tsan "($tsan_build/, thread)"
  # The module and the test programs that call it from several threads; the
  # foreign clients are left to the other stages (their own libraries are
  # not built for ThreadSanitizer).
  cmake -S "$repo" -B "$tsan_build" -G Ninja -DQRN_SANITIZE=thread -DQRN_WERROR=ON
  cmake --build "$tsan_build" --target qrnp11d threads_test parallel_test
  (cd "$tsan_build" &&
    TSAN_OPTIONS="halt_on_error=1 suppressions=$repo/tests/tsan/suppressions.txt" \
      ctest --output-on-failure -j"$jobs" -R '(ThreadsTest|ParallelTest)\.')
  stage_done
fi

if ! skipped fuzz; then
  stage fuzz "($fuzz_build/, libFuzzer, ${fuzz_seconds}s per fuzzer)"
  CC=clang CXX=clang++ cmake -S "$repo" -B "$fuzz_build" -G Ninja \
    -DQRN_FUZZ=ON -DQRN_TESTS=OFF
  # Only the fuzzers (one target per fuzz/*_fuzz.cpp): clang does not link
  # the sanitizer runtime into shared objects, so the module itself does not
  # link with -z defs in this configuration, and is not needed here.
  shopt -s nullglob
  targets=()
  for src in fuzz/*_fuzz.cpp; do
    targets+=("$(basename "$src" .cpp)")
  done
  [ ${#targets[@]} -gt 0 ] || {
    echo "fuzz: no fuzz/*_fuzz.cpp found" >&2
    exit 1
  }
  cmake --build "$fuzz_build" --target "${targets[@]}"
  fuzzers=()
  for f in "$fuzz_build"/*_fuzz "$fuzz_build"/fuzz/*_fuzz; do
    [ -f "$f" ] && [ -x "$f" ] && fuzzers+=("$f")
  done
  [ ${#fuzzers[@]} -gt 0 ] || {
    echo "fuzz: no fuzzer was built" >&2
    exit 1
  }
  for f in "${fuzzers[@]}"; do
    name=$(basename "$f")
    scratch=$fuzz_build/corpus/$name
    artifacts=$fuzz_build/artifacts/$name
    log=$fuzz_build/$name.log
    mkdir -p "$scratch" "$artifacts"
    corpora=("$scratch")
    seed=fuzz/corpus/${name%_fuzz}
    [ -d "$seed" ] && corpora+=("$seed")
    echo "fuzz: $name for ${fuzz_seconds}s (log $log)"
    if ! "$f" -max_total_time="$fuzz_seconds" -timeout=10 -rss_limit_mb=2048 \
      -artifact_prefix="$artifacts/" "${corpora[@]}" >"$log" 2>&1; then
      tail -n 60 "$log" >&2
      echo "fuzz: $name failed; reproducer(s) in $artifacts/" >&2
      exit 1
    fi
    grep -E '^Done [0-9]+ runs' "$log" || true
  done
  stage_done
fi

if ! skipped windows; then
  stage windows "($build-windows/, mingw-w64, tests under wine64)"
  QRN_WINDOWS_BUILD_DIR=$build-windows scripts/build-windows.sh
  stage_done
fi

if ! skipped deb; then
  stage deb "(build-deb/, installed into a debootstrapped bookworm root)"
  scripts/deb-test.sh
  stage_done
fi

printf '\nAll stages passed (%ds).\n' "$SECONDS"
