#!/usr/bin/env bash
# The MCP benchmark: the official SDK client against a release build of `tessarin mcp
# serve` and against the same SDK's minimal stdio server (peer.js) with the same fifteen
# tools, side by side in one run, and the time to the initialize answer against
# `git --version`. Not part of the tests.
#
#   bench/mcp/run.sh [path/to/tessarin] [rounds] [starts]
#
# The SDK is installed into bench/.node (ignored by git) on the first run. Exits 1 when
# tessarin is slower per round trip than the peer or over 3x git's start-up.
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
. "$root/bench/lib.sh"
bin="${1:-$root/build/release/src/tessarin}"
rounds="${2:-1000}"
starts="${3:-30}"
sdk_version=1.32.3

bench_need_bin "$bin"
if [ ! -d "$root/bench/.node/node_modules/@modelcontextprotocol/sdk" ]; then
  mkdir -p "$root/bench/.node"
  (cd "$root/bench/.node" && npm install --no-audit --no-fund --silent --no-save "@modelcontextprotocol/sdk@$sdk_version")
fi
export NODE_PATH="$root/bench/.node/node_modules"

# A home of its own: no settings, no sign-in, no update notice.
home="$(mktemp -d)"
trap 'rm -rf "$home"' EXIT
mkdir -p "$home/bin"
cp "$bin" "$home/bin/tessarin"
export HOME="$home" TESSARIN_NO_UPDATE_CHECK=1
bench_clear_agent_env
cd "$home"
node "$here/driver.js" "$home/bin/tessarin" "$rounds" "$starts"
