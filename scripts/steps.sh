# Sourced by the scripts that install, configure and build: each step is one line on the
# terminal ("title ... ok (3 s)"), its output goes to a log file, and a step that fails
# prints its own output and the log's path, and returns its exit status.
#   . scripts/steps.sh
#   steps_log build/logs/NAME.log        # starts the log (an earlier one is replaced)
#   step "title" command args...

steps_log() {
  STEPS_LOG=$1
  mkdir -p "$(dirname "$STEPS_LOG")"
  : >"$STEPS_LOG"
}

step() {
  local title=$1
  shift
  local offset status=0 started=$SECONDS
  offset=$(($(wc -c <"$STEPS_LOG") + 1))
  printf '%s ... ' "$title"
  printf '[step] %s\n$ %s\n' "$title" "$*" >>"$STEPS_LOG"
  "$@" >>"$STEPS_LOG" 2>&1 </dev/null || status=$?
  if [ "$status" -eq 0 ]; then
    echo "ok ($((SECONDS - started)) s)"
    return 0
  fi
  echo "failed (exit status $status)"
  {
    echo "$title failed; its output:"
    tail -c "+$offset" "$STEPS_LOG" | sed 's/^/    /'
    echo "(the whole log: $STEPS_LOG)"
  } >&2
  return "$status"
}
