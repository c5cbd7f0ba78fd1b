# Sourced by scripts/test.sh: one ctest run of a tree and its counts, and
# the side processes that build and run tests beside the main line of the
# run (detached, their results back through files). Uses the test command's
# ROOT, JOBS, desktops, its stage timing and its passed, failed, failures
# and passed_on_second_run.

# count_tree JUNIT REPORTS [RERUN_JUNIT]: sets total, nfail, names and
# passed_again from the JUnit files and the programs' reports.
count_tree() {
  local counts
  if counts="$(python3 "$ROOT/scripts/count-tests.py" "$@" 2>/dev/null)" &&
    [ -n "$counts" ]; then
    line="$(head -1 <<<"$counts")"
    total="${line% *}"
    nfail="${line#* }"
    names="$(sed -n 2p <<<"$counts")"
    passed_again="$(sed -n 3p <<<"$counts")"
    return 0
  fi
  return 1
}

# failed_integration_pattern DIR: a ctest -R pattern naming the tests of
# the last ctest run in test folder DIR that failed and carry the label
# integration; nothing when there are none. (ctest's --rerun-failed would
# ignore -L and run every failed test again.)
failed_integration_pattern() {
  local dir="$1"
  local failed_log="$dir/Testing/Temporary/LastTestsFailed.log"
  [ -f "$failed_log" ] || return 0
  local integration
  integration="$(ctest --test-dir "$dir" -N -L '^integration$' |
    sed -nE 's/^ *Test +#[0-9]+: (.+)$/\1/p' | sort -u)"
  sed -E 's/^[0-9]+://' "$failed_log" | sort -u | comm -12 - <(printf '%s\n' "$integration") |
    sed 's/[][\.*^$()+?{}|]/\\&/g' | paste -sd'|' - | sed -E 's/^(.+)$/^(\1)$/'
}

# run_tree NAME [ctest arguments...]: runs the tree's tests through
# ctest_cmd (ctest itself unless a caller sets it) and sets t_total, t_nfail,
# t_names, t_passed_again and t_rc. Emptying the tree's folder of reports is
# the caller's. ctest runs in the test folder ctest_dir (the tree's own when
# empty: two ctest runs at once each need one, as ctest keeps its last run's
# failures and times there) with ctest_jobs tests at a time (JOBS when
# empty).
ctest_cmd=(ctest)
ctest_dir=""
ctest_jobs=""
run_tree() {
  local tree="$1"
  shift
  local log junit reports="$ROOT/build/$tree/test-reports"
  local dir="${ctest_dir:-$ROOT/build/$tree}" jobs="${ctest_jobs:-$JOBS}"
  log="$(mktemp)"
  junit="$(mktemp --suffix=.xml)"
  "${ctest_cmd[@]}" --test-dir "$dir" --output-on-failure -j "$jobs" \
    --resource-spec-file "$desktops" --output-junit "$junit" "$@" 2>&1 | tee "$log"
  local rc="${PIPESTATUS[0]}"
  local line names passed_again=""
  local total=0 nfail=0
  # Every case counts, also those of a program run whole; the closing lines
  # name the failed ones.
  if count_tree "$junit" "$reports"; then
    # Integration tests lean on programs of others (PipeWire, WirePlumber,
    # pipewire-pulse, WebKit, Xvfb) that now and then lose a request on a
    # busy machine (docs/ci-time.md, "Integration tests run again once").
    # Those that failed run once more, and each counts as that run leaves
    # it; the closing lines name every one that passed only then, so a
    # test that fails now and then is still seen.
    local pattern=""
    if [ "$nfail" != 0 ] && [ "$tree" = release ]; then
      pattern="$(failed_integration_pattern "$dir")"
    fi
    if [ -n "$pattern" ]; then
      local again again_rc
      again="$(mktemp --suffix=.xml)"
      echo
      echo "running the failed integration tests once more"
      "${ctest_cmd[@]}" --test-dir "$dir" --output-on-failure -j "$jobs" \
        --resource-spec-file "$desktops" -R "$pattern" --output-junit "$again" 2>&1
      again_rc=$?
      if count_tree "$junit" "$reports" "$again" && [ "$nfail" = 0 ] &&
        [ "$again_rc" = 0 ]; then
        rc=0
      fi
      rm -f "$again"
    fi
  else
    # No JUnit file (ctest itself failed): what ctest printed.
    line="$(grep -E 'tests passed, [0-9]+ tests? failed out of [0-9]+' "$log" | tail -1)"
    names="$(sed -n '/The following tests FAILED:/,$p' "$log" |
      sed -nE 's/^[[:space:]]+[0-9]+ - (.+) \(.*\)$/\1/p' | paste -sd, - | sed 's/,/, /g')"
    if [ -n "$line" ]; then
      total="$(sed -E 's/.*out of ([0-9]+).*/\1/' <<<"$line")"
      nfail="$(sed -E 's/.*passed, ([0-9]+) tests? failed.*/\1/' <<<"$line")"
    fi
  fi
  keep_exit_failures "$tree" "$log" "$names"
  rm -f "$log" "$junit"
  t_total="$total"
  t_nfail="$nfail"
  t_names="$names"
  t_passed_again="$passed_again"
  t_rc="$rc"
}

# keep_exit_failures TREE LOG NAMES: a program whose cases all passed but
# which still failed (a sanitizer's report at exit, a crash in teardown, a
# failure between cases) has its cause in the last lines it printed, deep in
# a long log: those lines of each such program in NAMES go to the tree's
# exit-failures.log, which the closing lines print.
keep_exit_failures() {
  local tree="$1" log="$2" names="$3" program
  local out="$ROOT/build/$tree/exit-failures.log"
  while IFS= read -r program; do
    program="${program# }"
    [ -n "$program" ] || continue
    {
      echo "--- $program: the last lines it printed"
      # ctest prints each failed test's output after its result line, up to
      # the next test's result line or its closing count.
      awk -v name="$program" '
        /^ *[0-9]+\/[0-9]+ Test +#[0-9]+: / { inside = ($0 ~ /\*\*\*/ && index($0, " " name " ") > 0); next }
        /^[0-9]+% tests passed/ { inside = 0 }
        inside { print }' "$log" | tail -n 60
    } >>"$out"
  done < <(tr ',' '\n' <<<"$names" | sed -n 's/ (after its cases passed)$//p')
}

# record_tree NAME: counts the tree's run that run_tree left in t_*, and
# names what failed.
record_tree() {
  local tree="$1"
  passed=$((passed + t_total - t_nfail))
  failed=$((failed + t_nfail))
  if [ -n "$t_passed_again" ]; then
    passed_on_second_run+=("$tree tree: $t_passed_again")
  fi
  if [ "$t_nfail" != 0 ]; then
    failures+=("$tree tree: $t_nfail failed${t_names:+ ($t_names)}")
  elif [ "$t_rc" != 0 ]; then
    # ctest failed without a failing test (no tests found, a crash of
    # ctest itself): still a failure of this tree.
    failed=$((failed + 1))
    failures+=("$tree tree: ctest exited with $t_rc")
  fi
}

# empty_reports NAME: programs of unit tests run whole and report their
# cases in the tree's reports folder; a report left from an earlier run
# must not count.
empty_reports() {
  rm -f "$ROOT/build/$1/exit-failures.log"
  rm -rf "$ROOT/build/$1/test-reports"
  mkdir -p "$ROOT/build/$1/test-reports"
}

# detach PIDFILE COMMAND...: runs COMMAND in a process of its own that this
# shell neither waits for nor reaps, so that its processor time counts in
# the rows it reports and not again in the stage this shell is in when it
# ends; its process id goes to PIDFILE.
detach() {
  local pidfile="$1"
  shift
  ("$@" &
    echo "$!" >"$pidfile")
}
# wait_gone PID: until the process has ended (a zombie counts as ended, as
# whoever reaps it now is not this shell).
wait_gone() {
  local stat state
  # The state is the field after the program's name, which ends at the
  # last ")".
  while read -r stat 2>/dev/null <"/proc/$1/stat"; do
    state="${stat##*) }"
    state="${state%% *}"
    if [ -z "$state" ] || [ "$state" = Z ]; then break; fi
    sleep 0.5
  done
}

# at_idle COMMAND...: runs COMMAND under SCHED_IDLE, which the scheduler
# gives a processor only when nothing else wants it (or at the lowest nice
# level where that policy is refused).
at_idle() {
  if chrt --idle 0 true 2>/dev/null; then
    chrt --idle 0 "$@"
  else
    nice -n 19 "$@"
  fi
}
# idle_build DIR COMMAND...: run by a process of its own (detach) with a
# file of its own for `times`: runs the build COMMAND at idle priority into
# DIR/build.log, prints its last lines (more when it failed) and writes
# DIR/build ("RC WALL_MS CPU_MS"). Returns the build's status.
idle_build() {
  local dir="$1" build_rc
  shift
  stage_begin
  at_idle "$@" >"$dir/build.log" 2>&1
  build_rc=$?
  stage_end build
  if [ "$build_rc" = 0 ]; then
    tail -n 3 "$dir/build.log"
  else
    tail -n 200 "$dir/build.log"
  fi
  echo "$build_rc ${stage_walls[-1]} ${stage_cpus[-1]}" >"$dir/build"
  return "$build_rc"
}
# save_run FILE: writes the ctest run that run_tree (and any merge_run) left
# in t_*, with the wall and processor time and the start of the stage ended
# last, for the shell that started this side process: "TOTAL NFAIL RC
# WALL_MS CPU_MS START_MS", the failed names, those that passed only when
# run again.
save_run() {
  {
    echo "$t_total $t_nfail $t_rc ${stage_walls[-1]} ${stage_cpus[-1]} $stage_start_ms"
    echo "$t_names"
    echo "$t_passed_again"
  } >"$1.part"
  mv "$1.part" "$1"
}
# load_run FILE: reads what save_run wrote into r_total, r_nfail, r_rc,
# r_wall, r_cpu, r_start, r_names and r_again; returns non-zero when the
# file is not there (the side process ended without writing it).
load_run() {
  local counts=""
  if [ -f "$1" ]; then counts="$(sed -n 1p "$1")"; fi
  [ -n "$counts" ] || return 1
  read -r r_total r_nfail r_rc r_wall r_cpu r_start <<<"$counts"
  r_names="$(sed -n 2p "$1")"
  r_again="$(sed -n 3p "$1")"
}
# merge_run: adds the run in r_* to the one in t_*, so that two ctest runs
# of a tree count and are named as one.
merge_run() {
  t_total=$((t_total + r_total))
  t_nfail=$((t_nfail + r_nfail))
  if [ -n "$r_names" ]; then t_names="$r_names${t_names:+, $t_names}"; fi
  if [ -n "$r_again" ]; then t_passed_again="$r_again${t_passed_again:+, $t_passed_again}"; fi
  if [ "$r_rc" != 0 ]; then t_rc="$r_rc"; fi
}
# record_side_build DIR ROW FAILURE MISSING: counts the build a side
# process left in DIR/build (idle_build) as the table's row ROW; a build
# that failed is named FAILURE, a side that ended without its result (killed)
# MISSING. Returns non-zero unless it built.
record_side_build() {
  local dir="$1" row="$2" result="" rc wall cpu
  if [ -f "$dir/build" ]; then read -r result <"$dir/build"; fi
  if [ -z "$result" ]; then
    failed=$((failed + 1))
    failures+=("$4")
    return 1
  fi
  read -r rc wall cpu <<<"$result"
  stage_names+=("$row")
  stage_walls+=("$wall")
  stage_cpus+=("$cpu")
  if [ "$rc" != 0 ]; then
    stage_tests+=(1)
    failed=$((failed + 1))
    failures+=("$3")
    return 1
  fi
  stage_tests+=("")
}
