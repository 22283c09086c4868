#!/usr/bin/env bash
# Set up, build and run the whole test suite: unit and integration tests under
# AddressSanitizer + UndefinedBehaviorSanitizer, bounded fuzz runs, the
# threaded tests again under ThreadSanitizer, and the portrait decoder's tests
# once more built with only its portable form (what other processors run),
# optimised with the default compiler (its large differential run), and
# cross-built for 64-bit ARM, run under an emulator.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh run test
jobs=$(nproc)
common=(-G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang -DZIZAR_BENCH=OFF)

cmake -S . -B build-asan "${common[@]}" -DZIZAR_SANITIZE=address,undefined -DZIZAR_FUZZ=ON >/dev/null
cmake --build build-asan -j "$jobs"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
ctest --test-dir build-asan --output-on-failure -j "$jobs"

cmake -S . -B build-tsan "${common[@]}" -DZIZAR_SANITIZE=thread -DZIZAR_TSAN_ONLY=ON >/dev/null
cmake --build build-tsan -j "$jobs" --target tsan_tests
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
ctest --test-dir build-tsan --output-on-failure -j "$jobs"

# The portrait decoder's Highway stages run on every target in the tests above
# (each target the processor has, plus EMU128). Once more as built for a
# processor without x86 vector instructions: EMU128 the only target compiled
# and no SSE2 in the compiler's baseline, so the build of that configuration
# and its plain loops are tested too.
cmake -S . -B build-portable "${common[@]}" -DZIZAR_SANITIZE=address,undefined \
  "-DCMAKE_CXX_FLAGS=-U__SSE2__ -DHWY_COMPILE_ONLY_EMU128" >/dev/null
cmake --build build-portable -j "$jobs" --target portrait_tests
# (fewer noise-coded records in the differential test: its targets ran above)
ZIZAR_PORTRAIT_DIFF_RECORDS=30 build-portable/bin/portrait_tests --gtest_brief=1

# The portrait decoder's tests optimised, built with the default compiler as
# the plain CMake commands do (GCC on Debian), and its differential test on
# every target with many more records than the sanitizer builds can afford.
cmake -S . -B build-release -G Ninja -DZIZAR_BENCH=ON >/dev/null
cmake --build build-release -j "$jobs" --target portrait_tests portrait_bench
ZIZAR_PORTRAIT_DIFF_RECORDS=600 build-release/bin/portrait_tests --gtest_brief=1

# The same tests cross-built for 64-bit ARM (what phones run: Highway's NEON
# target and the portable one) with clang and Debian's arm64 packages, run
# under qemu-user: every target against the golden checksums and, on a small
# record set, against the reference pipeline.
cmake -S . -B build-aarch64 -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-clang.cmake \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZIZAR_PORTRAIT_ONLY=ON -DZIZAR_BENCH=OFF >/dev/null
cmake --build build-aarch64 -j "$jobs" --target portrait_tests
ZIZAR_PORTRAIT_DIFF_RECORDS=10 qemu-aarch64 build-aarch64/bin/portrait_tests --gtest_brief=1
