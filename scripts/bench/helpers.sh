# Shared by the benchmarks that start servers of their own; sourced after ../common.sh.

die() { echo "bench: $*" >&2; exit 1; }
section() { printf '\n== %s\n' "$*"; }

# Ends a process the benchmark started: TERM, then KILL when it is still there after 10 s.
stop_pid() {
  local pid=$1
  [ -n "$pid" ] || return 0
  kill -TERM "$pid" 2>/dev/null || return 0
  for _ in $(seq 100); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}

# A port on 127.0.0.1 that nothing answers on, below Linux's range for outgoing connections, other
# than the one given (picked already for a server that has not bound it yet).
free_port() {
  local p
  for _ in $(seq 100); do
    p=$((20000 + RANDOM % 12000))
    [ "$p" != "${1:-}" ] || continue
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null; then
      echo "$p"
      return 0
    fi
  done
  die "no free loopback port found"
}

# Waits up to 10 s for GET /api/health on the port to answer 200 while the process lives; `log` is
# where its output goes, `name` (re-diru unless given) who it is in the messages.
wait_healthy() {
  local pid=$1 port=$2 log=$3 name=${4:-re-diru}
  for _ in $(seq 100); do
    kill -0 "$pid" 2>/dev/null || die "$name ended while starting (log: $(tail -5 "$log" 2>/dev/null))"
    if curl -fsS --max-time 1 -o /dev/null "http://127.0.0.1:$port/api/health" 2>/dev/null; then
      return 0
    fi
    sleep 0.1
  done
  die "$name did not answer GET /api/health on 127.0.0.1:$port within 10 s"
}
