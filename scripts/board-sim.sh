#!/usr/bin/env bash
# Builds the simulated board (optimised) and starts it. Arguments go to
# board-sim, e.g. scripts/board-sim.sh --virtual --script session.txt
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/install-deps.sh" host
(cd "$root" && cmake --preset host-release >/dev/null && cmake --build --preset host-release --target board-sim >/dev/null)
exec "$root/build/host-release/sim/app/board-sim" "$@"
