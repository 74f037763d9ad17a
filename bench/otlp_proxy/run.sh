#!/usr/bin/env bash
# Builds the OTLP proxy benchmark's driver and runs it against a release build of
# tessarin: the same exports sent to a fake Velmora over HTTPS directly and through
# `tessarin velmora telemetry proxy`. Not part of the tests.
#
#   bench/otlp_proxy/run.sh [path/to/tessarin] [fake service time in ms] [rounds]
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
"$work/otlp_proxy_bench" --bin "$(realpath "$bin")" --service-ms "$service_ms" --rounds "$rounds"
