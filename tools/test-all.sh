#!/usr/bin/env bash
# Every tier of tests (see tools/test-all.py). Ends with 'N passed, N failed'.
cd "$(dirname "$0")/.." && exec python3 tools/test-all.py "$@"
