# Long steps, told quietly. Sourced by the scripts; bash only.
#
#   step LOG DESCRIPTION COMMAND...
#
# Prints what the step does and where its log is, runs COMMAND (a program
# or a shell function) with all of its output in LOG, and prints a line of
# progress every $step_every seconds while it runs: the time so far and the
# log's latest line. On failure it prints the log's last lines and returns
# the command's exit status. With VERBOSE=1 the command's output is shown
# as it comes instead, and no log is written.
#
# Steps nest: a command that runs steps of its own prints their progress
# lines into the outer log, and the outer progress line shows the inner
# one without its time.

step_every=10
step_tail=30

step_time() {
  printf '%d:%02d' $(($1 / 60)) $(($1 % 60))
}

# The log's latest line that says something, without what a terminal would
# have overwritten, without colours and without a nested step's time; cut
# to fit one screen line.
step_latest() {
  tail -n 5 "$1" 2>/dev/null | sed -e 's/\r$//' -e 's/.*\r//' -e 's/\x1b\[[0-9;?]*[A-Za-z]//g' \
    | tr '\t' ' ' | tr -d '\000-\011\013-\037' \
    | sed -e 's/^[[:space:]]*\[[0-9]*:[0-9][0-9]\][[:space:]]*//' -e '/^[[:space:]]*$/d' \
    | tail -n 1 | cut -c 1-100
}

step() {
  local log=$1 what=$2
  shift 2
  if [[ ${VERBOSE:-0} == 1 ]]; then
    echo "==> $what"
    "$@"
    return
  fi
  mkdir -p "$(dirname "$log")"
  echo "==> $what (log: $log)"
  local start=$SECONDS status="" waited done_fd
  # The command's exit status arrives on done_fd when it ends; reading with
  # a time-out paces the progress lines without polling or a second process
  # left to clean up.
  exec {done_fd}< <(status=0; "$@" </dev/null >"$log" 2>&1 || status=$?; echo "$status")
  while :; do
    waited=0
    read -r -t "$step_every" -u "$done_fd" status || waited=$?
    ((waited > 128)) || break
    echo "    [$(step_time $((SECONDS - start)))] $(step_latest "$log")"
  done
  exec {done_fd}<&-
  [[ $status =~ ^[0-9]+$ ]] || status=1
  if ((status == 0)); then
    echo "    done in $(step_time $((SECONDS - start)))"
    return 0
  fi
  echo "    FAILED after $(step_time $((SECONDS - start))) (exit status $status); last lines of $log:"
  tail -n "$step_tail" "$log" | sed 's/^/    | /'
  return "$status"
}
