#!/usr/bin/env bash
# Builds everything and runs every test: the README's test command, and what CI runs.
#   - the main build has warnings as errors and AddressSanitizer + UndefinedBehaviorSanitizer;
#   - the concurrent parts are built once more under ThreadSanitizer and their tests run there;
#   - the page's build and tests, and the shell's tests, run as ctest tests of the main build;
#   - a build with clang and libc++ (as on macOS) runs the tests that need no device;
#   - the run command's build makes the Debian package, which is checked, installed, started and
#     removed again.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
jobs=${KOLMIR_JOBS:-$(nproc)}

bash scripts/setup.sh --tests

# No sound-server client of any test starts a server by itself (installing PulseAudio would
# otherwise let one appear beside the JACK and macOS-path tests); tests that need one start a
# private server and name it.
export PULSE_CLIENTCONFIG="$root/dev/pulse/client.conf"

# clang and libc++ as on macOS, warnings as errors: what would break the first Mac build shows
# here. Everything but the window and the benchmarks is built; the tests that need the JACK
# device or a sound server run in the other builds.
echo "[test] building with clang and libc++"
cmake -S . -B build/libcxx -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang \
    -DCMAKE_CXX_COMPILER=clang++ -DKOLMIR_LIBCXX=ON -DKOLMIR_WERROR=ON -DKOLMIR_BUILD_UI=OFF \
    -DKOLMIR_SHELL_CORE_ONLY=ON >/dev/null
cmake --build build/libcxx -j"$jobs"
echo "[test] running its tests"
(cd build/libcxx && ctest -j"$jobs" --label-exclude "jack|pulse" --output-on-failure)

echo "[test] building the C++ services under ThreadSanitizer"
cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKOLMIR_WERROR=ON \
    -DKOLMIR_SANITIZE=thread -DKOLMIR_BUILD_SHELL=OFF -DKOLMIR_BUILD_UI=OFF >/dev/null
cmake --build build/tsan -j"$jobs"
echo "[test] running their tests under ThreadSanitizer"
(cd build/tsan && TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
    ctest -j"$jobs" --output-on-failure)

echo "[test] building with AddressSanitizer + UndefinedBehaviorSanitizer"
cmake -S . -B build/ci -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKOLMIR_WERROR=ON \
    -DKOLMIR_SANITIZE=address,undefined -DKOLMIR_BUILD_SHELL=ON -DKOLMIR_BUILD_UI=ON >/dev/null
cmake --build build/ci -j"$jobs"
(cd build/ci && ASAN_OPTIONS="detect_stack_use_after_return=0:abort_on_error=0" \
    UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1" \
    ctest -j"$jobs" --output-on-failure)

echo "[test] building the Debian package (the run command's build) and trying it installed"
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKOLMIR_BUILD_SHELL=ON \
    -DKOLMIR_BUILD_UI=ON -DKOLMIR_BUILD_TESTS=OFF -DCMAKE_UNITY_BUILD=ON >/dev/null
cmake --build build/release -j"$jobs" --target package
bash shell/packaging/tests/package_test.sh build/release
