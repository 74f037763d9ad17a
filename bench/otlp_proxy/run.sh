#!/usr/bin/env bash
# Builds the OTLP proxy benchmark's driver and runs it against a release build of
# tessarin: the same exports sent to a fake Velmora over HTTPS directly and through
# `tessarin velmora telemetry proxy`. Not part of the tests.
#
#   bench/otlp_proxy/run.sh [path/to/tessarin] [fake service time in ms] [rounds] [more driver options]
#
# The throughput run (16 small exports in flight) trusts the system's CA bundle plus the
# fake service's CA, and runs beside peer_proxy.js, a plain node forwarding proxy.
#   bench/otlp_proxy/run.sh build/release/src/tessarin 0 1 --throughput-only bench/otlp_proxy/peer_proxy.js
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
. "$root/bench/lib.sh"
bin="${1:-$root/build/release/src/tessarin}"
service_ms="${2:-0}"
rounds="${3:-4}"

bench_need_bin "$bin"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
g++ -O2 -std=c++23 -Wall -Wextra -pthread -o "$work/otlp_proxy_bench" "$here/otlp_proxy_bench.cpp" -lssl -lcrypto -lz
shift $(( $# < 3 ? $# : 3 ))
bundle=/etc/ssl/certs/ca-certificates.crt
[ -r "$bundle" ] || bundle=
"$work/otlp_proxy_bench" --bin "$(realpath "$bin")" --service-ms "$service_ms" --rounds "$rounds" \
  ${bundle:+--bundle "$bundle"} --node-peer "$here/peer_proxy.js" "$@"
