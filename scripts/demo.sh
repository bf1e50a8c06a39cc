#!/bin/sh
# Sets up a fresh machine, builds everything and runs the main job.
set -eu
cd "$(dirname "$0")/.."

./scripts/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j "$(nproc)"

# The main job: the package installed into folders of the job's own, a
# scene file, the installed kapy command run on it, figures and a report.
exec /usr/bin/python3 demo/run_demo.py --build-dir build --out build/demo-output "$@"
