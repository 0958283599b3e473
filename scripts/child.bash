# Sourced (not run) by the scripts that start long-running commands, so
# that SIGINT or SIGTERM sent to the script's process alone ends what it
# started, in order, before the script's own EXIT trap removes its folders.
#
#   trap 'child_stop 130' INT; trap 'child_stop 143' TERM
#   run_child CMD [ARG...]          CMD in the background, waited for
#   run_child --group CMD [ARG...]  the same in a process group of its own
#                                   (a build: cmake, ninja and the compilers)
#
# A command a script waits on in the foreground would hold its traps back
# until it ends, so run_child starts it in the background and waits. A
# stop signal is passed on as SIGTERM (a background command ignores
# SIGINT), to the command alone, which ends its own children in its own
# order; with --group to the whole group. Once the command has ended,
# run_child exits with 130 or 143; otherwise it returns the command's
# status.

child_pid=""
child_group=0
child_stop_status=""

child_signal() {
  [ -n "$child_pid" ] || return 0
  if [ "$child_group" = 1 ]; then
    kill -TERM -- "-$child_pid" 2>/dev/null || kill -TERM "$child_pid" 2>/dev/null || true
  else
    kill -TERM "$child_pid" 2>/dev/null || true
  fi
}

child_stop() {
  [ -n "$child_stop_status" ] || child_stop_status="$1"
  child_signal
}

run_child() {
  local group=0 status
  if [ "${1:-}" = --group ]; then group=1; shift; fi
  [ -z "$child_stop_status" ] || exit "$child_stop_status"
  # <&0: a background command would read /dev/null instead (a COMMAND of
  # scripts/demo-net may be an interactive shell).
  if [ "$group" = 1 ]; then setsid -w "$@" <&0 & else "$@" <&0 & fi
  child_pid=$! child_group=$group
  # A signal that came while the command was being started.
  [ -z "$child_stop_status" ] || child_signal
  while :; do
    wait "$child_pid" && status=0 || status=$?
    kill -0 "$child_pid" 2>/dev/null || break
  done
  child_pid=""
  [ -z "$child_stop_status" ] || exit "$child_stop_status"
  return "$status"
}
