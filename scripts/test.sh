#!/bin/sh
# Sets up a fresh machine and runs every test suite: first the C++ code (and
# the Python suites) once more under AddressSanitizer and UBSan, then the
# regular build, whose CTest summary is the last thing printed.
set -eu
cd "$(dirname "$0")/.."

./scripts/install-deps.sh
JOBS=$(nproc)

cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKAP_SANITIZE=ON -DKAP_BUILD_BENCH=OFF
cmake --build build-asan -j "$JOBS"
ctest --test-dir build-asan --output-on-failure -j "$JOBS" -LE no_sanitizer

cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j "$JOBS"
ctest --test-dir build --output-on-failure -j "$JOBS"
