#!/usr/bin/env bash
# Installs the Debian 12 packages that the build and the tests need. Idempotent: when
# every package is already installed it only checks and returns.
set -euo pipefail

packages=(
  g++ cmake ninja-build pkg-config ccache mold git
  libgtest-dev libgmock-dev libbenchmark-dev hyperfine libncurses-dev
  libfmt-dev nlohmann-json3-dev libutf8proc-dev libfyaml-dev libre2-dev
  libboost1.81-dev libssl-dev libcurl4-openssl-dev libarchive-dev zlib1g-dev
  libprotobuf-dev protobuf-compiler libpng-dev libsodium-dev nettle-dev libsecret-1-dev libelf-dev uuid-dev
  libgoogle-perftools-dev google-perftools dbus gnome-keyring
  bash-completion zsh fish tmux curl python3 chromium
  shfmt
  # The symbol readers' tests build Mach-O and other-device ELF libraries with these and
  # compare with llvm-nm.
  clang lld llvm
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}" >&2
  sudo_cmd=()
  if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# The end-to-end tests drive `tessarin mcp serve` with the official MCP SDK client as an
# agent does; it is a test dependency only, installed beside the tests (ignored by git)
# and never linked into the program.
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  echo "setup: installing nodejs npm" >&2
  sudo_cmd=()
  if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends nodejs npm >/dev/null
fi
root="$(cd "$(dirname "$0")/.." && pwd)"
sdk_version=1.32.3
sdk_dir="$root/tests/e2e/.node"
# The OpenTelemetry SDK's exporters send the real exports that the proxy's tests forward.
otel_packages=("@opentelemetry/api@1.10.0" "@opentelemetry/api-logs@0.223.1" "@opentelemetry/resources@3.1.1"
  "@opentelemetry/sdk-logs@3.1.1" "@opentelemetry/exporter-logs-otlp-proto@0.301.0"
  "@opentelemetry/exporter-logs-otlp-http@0.301.0" "@opentelemetry/sdk-metrics@3.1.1"
  "@opentelemetry/exporter-metrics-otlp-proto@0.301.0")
installed_version() { node -p "try { require('$sdk_dir/node_modules/$1/package.json').version } catch { '' }"; }
if [ "$(installed_version @modelcontextprotocol/sdk)" != "$sdk_version" ] ||
  [ "$(installed_version @opentelemetry/exporter-logs-otlp-proto)" != "0.301.0" ] ||
  [ "$(installed_version @opentelemetry/sdk-metrics)" != "3.1.1" ]; then
  echo "setup: installing @modelcontextprotocol/sdk@$sdk_version and the OpenTelemetry SDK for the end-to-end tests" >&2
  mkdir -p "$sdk_dir"
  # One install for all: npm removes what a later install with --no-save does not name.
  (cd "$sdk_dir" && npm install --no-audit --no-fund --silent --no-save "@modelcontextprotocol/sdk@$sdk_version" "${otel_packages[@]}")
fi
