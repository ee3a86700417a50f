# Sourced by the build scripts: quorvel_build_step LABEL DIR [cmake --build arguments...]
#
# Builds DIR with `cmake --build` on every core. The output is shown as it comes, or only kept
# in DIR/build.log when QUORVEL_BUILD_QUIET=1 (one line then says how it went). When the build
# fails, its cause is printed last, where a CI log is read: each failed step with its command
# and the compiler's output. A compiler or linker ended by a signal, a kill by the kernel's
# out-of-memory killer anywhere on the machine meanwhile, or a failure that names no step gets
# one quieter re-run (a quarter of the cores, every step tried) so that a loaded machine is
# told apart from broken code; the re-run's verdict stands. Needs `set -o pipefail`.

# What the compiler drivers, the linker and the shell under ninja print for a process ended by
# a signal.
quorvel_signal_words='signal terminated program|terminated with signal|due to signal|unable to execute command|^(Killed|Terminated|Hangup|Segmentation fault|Bus error)'

quorvel_build_step() {
  local label="$1" dir="$2"
  shift 2
  local log="$dir/build.log" jobs
  jobs="$(nproc)"
  local oom_before status=0
  oom_before="$(quorvel_oom_kills)"
  if [ "${QUORVEL_BUILD_QUIET:-0}" = 1 ]; then
    cmake --build "$dir" -j "$jobs" "$@" >"$log" 2>&1 || status=$?
  else
    cmake --build "$dir" -j "$jobs" "$@" 2>&1 | tee "$log" || status=$?
  fi
  if ((status == 0)); then
    [ "${QUORVEL_BUILD_QUIET:-0}" = 1 ] && echo "build: $label ok"
    return 0
  fi

  local oom_kills=$(($(quorvel_oom_kills) - oom_before))
  echo
  echo "build: $label FAILED (cmake --build exit status $status; full output in $log)"
  quorvel_build_failures "$log"
  local why=""
  if ((status > 128)); then
    why="cmake --build itself was ended by signal $((status - 128))"
  elif ((oom_kills > 0)); then
    why="the kernel's out-of-memory killer ended $oom_kills process(es) on the machine meanwhile"
  elif grep -Eq "$quorvel_signal_words|interrupted by user" "$log"; then
    why="a compiler or linker was ended by a signal, not by an error in the code"
  elif (($(quorvel_silent_failures "$log") > 0)); then
    why="a step failed without printing anything, as a killed compiler does"
  elif ! grep -q '^FAILED: ' "$log"; then
    why="ninja named no failed step"
  fi
  [ -z "$why" ] && return 1

  echo "build: $label: $why; building again with fewer jobs to tell load from code"
  local retry_jobs=$(((jobs + 3) / 4))
  status=0
  cmake --build "$dir" -j "$retry_jobs" "$@" -- -k 0 >"$dir/build-retry.log" 2>&1 || status=$?
  if ((status == 0)); then
    echo "build: $label ok on the quieter re-run: the first failure came from the machine's load"
    return 0
  fi
  echo "build: $label FAILED again on the quieter re-run (full output in $dir/build-retry.log)"
  quorvel_build_failures "$dir/build-retry.log"
  if ((status > 128)) || grep -Eq "$quorvel_signal_words" "$dir/build-retry.log"; then
    echo "build: $label: a compiler or linker was ended by a signal again"
  elif (($(quorvel_silent_failures "$dir/build-retry.log") > 0)); then
    echo "build: $label: a step failed again without printing anything"
  fi
  if ! grep -q '^FAILED: ' "$dir/build-retry.log"; then
    echo "build: $label: ninja named no failed step; the last lines of the re-run:"
    tail -n 30 "$dir/build-retry.log"
  fi
  return 1
}

# Each failed step of a ninja log: its FAILED line, its command and what the command printed
# (the first 60 lines of each, at most 20 steps).
quorvel_build_failures() {
  awk '
    /^FAILED: / { steps++; shown = 0; on = (steps <= 20); if (on) print "---"; }
    on && (/^\[[0-9]+\/[0-9]+\] / || /^ninja: /) { on = 0 }
    on {
      if (++shown <= 60) print
      else if (shown == 61) print "... (cut; the rest is in the log)"
    }
    END { if (steps > 20) print "... and " steps - 20 " more failed steps" }
  ' "$1"
  grep -m1 '^ninja: build stopped' "$1" || true
}

# How many failed steps of a ninja log printed nothing but their command.
quorvel_silent_failures() {
  awk '
    function close_step() { if (open && lines == 0) silent++; open = 0 }
    /^FAILED: / { close_step(); open = 1; lines = -1; next }
    open && (/^\[[0-9]+\/[0-9]+\] / || /^ninja: /) { close_step(); next }
    open { lines++ }
    END { close_step(); print silent + 0 }
  ' "$1"
}

# How many processes the kernel's out-of-memory killer has ended since boot (0 if unknown).
quorvel_oom_kills() {
  awk '$1 == "oom_kill" { n = $2 } END { print n + 0 }' /proc/vmstat 2>/dev/null || echo 0
}
