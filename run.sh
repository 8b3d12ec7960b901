#!/usr/bin/env bash
# Installs what is missing, builds, and runs quillmet with the given arguments.
set -euo pipefail
cd "$(dirname "$0")"
scripts/install-deps.sh
dir=$(QUILLMET_QUIET_BUILD=1 scripts/build.sh release --target quillmet)
exec "$dir/quillmet" "$@"
