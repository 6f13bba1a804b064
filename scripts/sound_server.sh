#!/usr/bin/env bash
# A private sound server for the tests, the examples and the tour: one daemon whose runtime,
# state and configuration all live in a folder of its own, with a silent null sink (no rewinds) as
# the default sink and that sink's monitor as the default source, reachable only through a socket
# in that folder. Nothing outside the folder is read or written, and nothing persists.
#
#   sound_server.sh start DIR   starts the daemon (DIR is created), waits until it answers, and
#                               prints the address for PULSE_SERVER (unix:DIR/native)
#   sound_server.sh stop DIR    stops the daemon started in DIR and removes DIR
#   sound_server.sh pid DIR     prints the daemon's process id
set -euo pipefail

usage() { echo "usage: $0 start|stop|pid DIR" >&2; exit 2; }
(($# == 2)) || usage
action=$1
dir=$2

# Stops the daemon whose id the folder records, if that process is still our daemon.
stop_daemon() {
  local pid
  [ -f "$1/daemon.pid" ] || return 0
  pid=$(cat "$1/daemon.pid")
  if grep -q pulseaudio "/proc/$pid/cmdline" 2>/dev/null; then
    kill "$pid" 2>/dev/null || true
    for _ in $(seq 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.05; done
    kill -9 "$pid" 2>/dev/null || true
  fi
  rm -f "$1/daemon.pid"
}

case "$action" in
start)
  command -v pulseaudio >/dev/null || { echo "sound_server: pulseaudio is not installed" >&2; exit 3; }
  stop_daemon "$dir"  # one left behind by an interrupted run
  mkdir -p "$dir"
  dir=$(cd "$dir" && pwd)
  mkdir -p "$dir/runtime" "$dir/state" "$dir/config" "$dir/home"
  chmod 700 "$dir" "$dir/runtime"
  cat >"$dir/server.pa" <<PA
load-module module-null-sink sink_name=kalders_null rate=44100 channels=2 format=s16le norewinds=1
set-default-sink kalders_null
set-default-source kalders_null.monitor
load-module module-native-protocol-unix auth-anonymous=1 socket=$dir/native
PA
  # -n: no default script, only ours. The daemon refuses to run as root in per-user mode unless
  # told --system=false explicitly; it never exits on its own (idle or asked by a client), takes
  # no realtime priority and keeps no pid file outside its folder.
  env -i PATH="$PATH" HOME="$dir/home" XDG_RUNTIME_DIR="$dir/runtime" \
    XDG_CONFIG_HOME="$dir/config" PULSE_RUNTIME_PATH="$dir/runtime/pulse" \
    PULSE_STATE_PATH="$dir/state" \
    setsid pulseaudio -n -F "$dir/server.pa" --daemonize=no --system=false \
    --exit-idle-time=-1 --disallow-exit=yes --use-pid-file=no --high-priority=no \
    --realtime=no --disable-shm=yes --log-target=file:"$dir/server.log" \
    </dev/null >/dev/null 2>&1 &
  echo $! >"$dir/daemon.pid"
  for _ in $(seq 100); do
    # The probe sees only the folder's own settings: a cookie path inherited from the caller (one
    # left by an earlier server) would make the client write a new cookie there.
    if [ -S "$dir/native" ] && env -i PATH="$PATH" PULSE_SERVER="unix:$dir/native" \
      PULSE_COOKIE="$dir/cookie" HOME="$dir/home" XDG_CONFIG_HOME="$dir/config" \
      XDG_RUNTIME_DIR="$dir/runtime" pactl info >/dev/null 2>&1; then
      echo "unix:$dir/native"
      exit 0
    fi
    kill -0 "$(cat "$dir/daemon.pid")" 2>/dev/null || break
    sleep 0.05
  done
  echo "sound_server: the daemon did not start (see $dir/server.log)" >&2
  kill "$(cat "$dir/daemon.pid")" 2>/dev/null || true
  exit 1
  ;;
stop)
  stop_daemon "$dir"
  rm -rf "$dir"
  ;;
pid)
  cat "$dir/daemon.pid"
  ;;
*) usage ;;
esac
