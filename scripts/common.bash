# Sourced (not run) by the scripts: this user's private folder, and the
# file by which scripts/play finds the demo network that scripts/demo-net
# runs.
#
#   kavo_private_folder        prints the folder (made when missing)
#   demo_net_pidfile           prints the demo network's pid file
#   demo_net_record_pid PID    writes it for the network process PID
#   demo_net_forget_pid PID    removes it when it still names PID
#   demo_net_open PROG WHAT    opens the running network's namespace as
#                              fd 9 (sets demo_net_pid), or says why not
#                              (PROG: WHAT: ...) and returns 1
#
# The folder is the one the programs keep their named objects in: root's
# is /run/kavo, another user's lies in the session's runtime folder, the
# system's one for the user, or the home, and only when it is that user's
# and nobody else may enter it; never /tmp, where another user could put
# a file of that name first.

# A folder (not a link) of ours with no access for group and others.
kavo_is_private() {
  local st
  [ -d "$1" ] && [ ! -L "$1" ] || return 1
  st="$(stat -c '%u %a' -- "$1" 2>/dev/null)" || return 1
  [ "${st%% *}" = "$(id -u)" ] && [ "${st: -2}" = 00 ]
}

kavo_make_private() { mkdir -m 700 -- "$1" 2>/dev/null || true; kavo_is_private "$1"; }

kavo_private_folder() {
  local uid runtime home base host mode
  uid="$(id -u)"
  if [ "$uid" = 0 ]; then
    kavo_make_private /run/kavo && { echo /run/kavo; return 0; }
    return 1
  fi
  for runtime in "${XDG_RUNTIME_DIR:-}" "/run/user/$uid"; do
    [[ "$runtime" == /* ]] && kavo_is_private "$runtime" && kavo_make_private "$runtime/kavo" &&
      { echo "$runtime/kavo"; return 0; }
  done
  host="$(hostname 2>/dev/null || cat /proc/sys/kernel/hostname)"
  host="${host:0:32}"
  host="${host//[^A-Za-z0-9_-]/_}"
  for home in "${HOME:-}" "$(getent passwd "$uid" | cut -d: -f6)"; do
    # The home may be a link: its owner decides where it lies. Nobody else
    # may write in it.
    [[ "$home" == /* ]] && [ -d "$home" ] || continue
    mode="$(stat -L -c %a -- "$home")"
    [ "$(stat -L -c %u -- "$home")" = "$uid" ] && (((8#$mode & 8#22) == 0)) || continue
    base="${home%/}/.kavo"
    kavo_make_private "$base" && kavo_make_private "$base/${host:-host}" && { echo "$base/${host:-host}"; return 0; }
  done
  return 1
}

demo_net_pidfile() {
  local folder
  folder="$(kavo_private_folder)" || return 1
  echo "$folder/demo-net.pid"
}

# Field 22 of /proc/PID/stat: when the process started, in clock ticks
# after boot. A pid used again is another process with another start time.
demo_net_start_time() {
  local s
  s="$(cat "/proc/$1/stat" 2>/dev/null)" || return 1
  # The command name may hold spaces and brackets: the fields follow its
  # last ')'.
  s="${s##*) }"
  # shellcheck disable=SC2086
  set -- $s
  [ -n "${20:-}" ] && echo "${20}"
}

# "PID START" into a new file of the folder, then renamed over the old
# name: a link put there is replaced, never followed.
demo_net_record_pid() {
  local file start tmp
  file="$(demo_net_pidfile)" || return 1
  start="$(demo_net_start_time "$1")" || return 1
  tmp="$(mktemp "${file%/*}/.demo-net.pid.XXXXXX")" || return 1
  printf '%s %s\n' "$1" "$start" >"$tmp" && mv -fT -- "$tmp" "$file" || { rm -f -- "$tmp"; return 1; }
}

demo_net_forget_pid() {
  local file pid rest
  file="$(demo_net_pidfile)" || return 0
  [ -f "$file" ] && [ ! -L "$file" ] || return 0
  read -r pid rest <"$file" 2>/dev/null || return 0
  [ "$pid" != "$1" ] || rm -f -- "$file"
}

# Why the file is not followed (the caller's prog, what and file).
demo_net_refuse() {
  echo "$prog: $what: $file $1; not entering that network (a demo network of this user is started by" >&2
  echo "$prog:   scripts/demo-net and writes that file itself)" >&2
}

demo_net_open() {
  local prog="$1" what="$2" file pid start rest uid owner shown
  local -a argv
  uid="$(id -u)"
  if ! file="$(demo_net_pidfile)"; then
    echo "$prog: $what: no private folder for this user (see scripts/common.bash), so no demo network can be found" >&2
    return 1
  fi
  if [ ! -e "$file" ] && [ ! -L "$file" ]; then
    echo "$prog: $what: no demo network runs (start one with scripts/demo-net, or use --swarm FILE)" >&2
    return 1
  fi
  [ -f "$file" ] && [ ! -L "$file" ] && [ "$(stat -c %u -- "$file")" = "$uid" ] ||
    { demo_net_refuse "is not a file of this user's"; return 1; }
  read -r pid start rest <"$file" 2>/dev/null || true
  [[ "${pid:-}" =~ ^[1-9][0-9]{0,9}$ ]] && [[ "${start:-}" =~ ^[0-9]{1,20}$ ]] && [ -z "${rest:-}" ] ||
    { demo_net_refuse "does not hold a process id and its start time"; return 1; }
  if [ ! -e "/proc/$pid" ]; then
    echo "$prog: $what: no demo network runs (the network of $file, process $pid, has ended; start one with" >&2
    echo "$prog:   scripts/demo-net, or use --swarm FILE)" >&2
    return 1
  fi
  # Opened first and checked after: the namespace held is the one of the
  # process checked (a pid used again would show another start time).
  { exec 9<"/proc/$pid/ns/net"; } 2>/dev/null || { demo_net_refuse "names process $pid, whose network cannot be opened"; return 1; }
  owner="$(stat -c %u "/proc/$pid" 2>/dev/null || true)"
  [ "$owner" = "$uid" ] || { exec 9<&-; demo_net_refuse "names process $pid of user ${owner:-?}, not a process of this user"; return 1; }
  mapfile -d '' -t argv <"/proc/$pid/cmdline" 2>/dev/null || true
  shown="${argv[*]:0:2}"
  [[ "${argv[1]:-}" == */demo-net ]] && [ "${argv[2]:-}" = --here ] ||
    { exec 9<&-; demo_net_refuse "names process $pid, which is no demo network (it runs ${shown:0:60})"; return 1; }
  [ "$(demo_net_start_time "$pid" || true)" = "$start" ] ||
    { exec 9<&-; demo_net_refuse "names process $pid started at $start, but that process started at another time"; return 1; }
  demo_net_pid="$pid"
}

# While a build writes its output to LOG, one status line on the terminal
# (standard error), updated each second from ninja's "[N/M] ..." lines:
# how far it is and what it builds. Nothing when no terminal watches; the
# log says where the build is either way.
#   build_progress_start PROG LOG    build_progress_stop
build_progress_pid=""
build_progress_start() {
  [ -t 2 ] || return 0
  local prog="$1" log="$2"
  (
    s=""
    trap '[ -z "$s" ] || kill "$s" 2>/dev/null; exit 0' TERM
    cols="$(tput cols 2>/dev/null || echo 80)"
    while :; do
      sleep 1 & s=$!
      wait "$s" || true
      # Its script ended without stopping it (a signal): so does it.
      kill -0 $$ 2>/dev/null || exit 0
      line="$(tail -n 20 "$log" 2>/dev/null | grep -a -o '^\[[0-9]*/[0-9]*\] .*' | tail -n 1 || true)"
      [[ "$line" =~ ^\[([0-9]+)/([0-9]+)\]\ (.*)$ ]] || continue
      what="${BASH_REMATCH[3]}"
      # "Building CXX object engine/CMakeFiles/x.dir/peer/a.cpp.o": the source.
      what="${what/CMakeFiles\/*.dir\//}"
      text="$prog: building ${BASH_REMATCH[1]}/${BASH_REMATCH[2]} ($((BASH_REMATCH[1] * 100 / BASH_REMATCH[2]))%): $what"
      printf '\r\033[K%s' "${text:0:$((cols - 1))}" >&2
    done
  ) &
  build_progress_pid=$!
}
build_progress_stop() {
  [ -n "$build_progress_pid" ] || return 0
  kill "$build_progress_pid" 2>/dev/null || true
  wait "$build_progress_pid" 2>/dev/null || true
  build_progress_pid=""
  printf '\r\033[K' >&2
}
