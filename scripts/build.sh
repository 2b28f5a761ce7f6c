#!/usr/bin/env bash
# build.sh <build-folder> [cmake options...]: configures and builds the project.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
dir=$1
shift
cmake -S "$here" -B "$dir" -DCMAKE_BUILD_TYPE="${QM_BUILD_TYPE:-RelWithDebInfo}" "$@" >/dev/null
cmake --build "$dir" -j"${QM_JOBS:-$(nproc)}"
