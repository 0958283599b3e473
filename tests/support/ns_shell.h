#pragma once
// Pieces of sh for tests that run programs in namespaces of their own and
// check, at the end, that nothing they started is left.
namespace kavo_test {

// The start of a case's script run by `unshare -n -p -f --mount-proc`:
// loopback up, and named shared blocks of its own (the players'
// single-instance block is no other test's; the mount namespace keeps this
// from the machine).
inline constexpr const char* kShellPrivateNamespace = R"SH(
set -u
ip link set lo up
mount -t tmpfs -o mode=1777 tmpfs /dev/shm || exit 90
)SH";

// within TENTHS COND...: true once COND holds, checked every 0.1 s (says
// "not within" and is false when it never did); ended PID: the process is
// gone or a zombie; stop SIG PID: signals it, waits (bounded) until it has
// ended and prints "status N".
inline constexpr const char* kShellWaits = R"SH(
within() {
  tenths=$1; shift; i=0
  while [ $i -lt "$tenths" ]; do if eval "$*"; then return 0; fi; i=$((i + 1)); sleep 0.1; done
  echo "not within $tenths tenths: $*"; return 1
}
ended() {
  [ -e /proc/$1/stat ] || return 0
  read -r s < /proc/$1/stat; s=${s##*) }; [ "${s%% *}" = Z ]
}
stop() { kill -$1 $2; within 900 "ended $2"; wait $2; echo "status $?"; }
)SH";

// Every process still running in the namespace but this shell (given 5 s,
// for helpers that end once their parent has gone): "left running: ...".
inline constexpr const char* kShellLeftRunning = R"SH(
running() {
  r=""
  for d in /proc/[0-9]*; do
    q=${d#/proc/}; [ "$q" = $$ ] && continue
    [ -r $d/stat ] || continue
    read -r s < $d/stat; st=${s##*) }; [ "${st%% *}" = Z ] && continue
    read -r c < $d/comm; r="$r $c"
  done
  [ -n "$r" ]
}
i=0; while running && [ $i -lt 50 ]; do sleep 0.1; i=$((i + 1)); done
running && echo "left running:$r"
)SH";

}  // namespace kavo_test
