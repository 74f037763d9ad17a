# What the benchmarks' run.sh scripts share. Source it after setting root (the
# repository's top folder):  . "$root/bench/lib.sh"

# The program to time, printed: BIN when set, else the release build, built first. A
# failed build shows its log and fails.
bench_release_bin() {
  if [[ -n "${BIN:-}" ]]; then
    realpath "$BIN"
    return
  fi
  cmake -S "$root" -B "$root/build/release" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTESSARIN_TESTS=OFF >/dev/null
  local log
  log=$(mktemp)
  if ! cmake --build "$root/build/release" --parallel "${JOBS:-4}" --target tessarin >"$log" 2>&1; then
    cat "$log" >&2
    rm -f "$log"
    return 1
  fi
  rm -f "$log"
  echo "$root/build/release/src/tessarin"
}

# Stops the script when $1 is not an executable program, saying how to build one.
bench_need_bin() {
  if [ ! -x "$1" ]; then
    echo "run.sh: no tessarin at $1; build one first:" >&2
    echo "  cmake -S $root -B $root/build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DTESSARIN_TESTS=OFF" >&2
    echo "  ninja -C $root/build/release tessarin" >&2
    exit 1
  fi
}

# The markers by which coding agents and CI announce themselves: the program changes its
# behaviour under them, and a benchmark measures it as a person runs it.
bench_clear_agent_env() {
  unset CLAUDECODE CLAUDE_CODE_ENTRYPOINT CURSOR_AGENT CODEX_SANDBOX GEMINI_CLI COPILOT_AGENT CI
}

# Builds the hook launcher (bench/guard_hook/with_stdin.c) at $1.
bench_with_stdin() {
  "${CC:-cc}" -O2 -static -o "$1" "$root/bench/guard_hook/with_stdin.c"
}
