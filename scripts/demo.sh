#!/usr/bin/env bash
# The main job: builds the library, the examples and the test server.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh normal -DKL_TESTS=OFF
