# shellcheck shell=bash
# Starting and stopping agent.py (README.md beside this file) from a script
# that sources this file after scripts/lib.sh: the real-OpenVPN tests
# (run.sh) and the demo (scripts/run.sh); safe under `set -e`.

QM_AGENT_PY="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/agent.py"
QM_AGENT_PID=""
QM_AGENT_WORK=""

# qm_agent_namespace_problem — succeeds, printing why, where this machine
# cannot run the agent in a network namespace of its own; fails quietly
# where it can.
qm_agent_namespace_problem() {
  if ((EUID != 0)); then
    printf 'cannot make network namespaces here (not root)'
    return 0
  fi
  local probe="qmvpn-probe-$$"
  if ! timeout 20 ip netns add "$probe" >/dev/null 2>&1 </dev/null; then
    printf 'cannot make network namespaces here'
    return 0
  fi
  timeout 20 ip netns del "$probe" >/dev/null 2>&1 </dev/null
  return 1
}

# qm_agent_openvpn_problem — succeeds, printing what, where something the
# OpenVPN servers need (their tun devices, openvpn, openssl) is missing;
# fails quietly where nothing is.
qm_agent_openvpn_problem() {
  if [[ ! -c /dev/net/tun ]]; then
    printf 'no tun device (/dev/net/tun) for the OpenVPN servers'
  elif ! command -v openvpn >/dev/null; then
    printf 'openvpn is not installed'
  elif ! command -v openssl >/dev/null; then
    printf 'openssl is not installed'
  else
    return 1
  fi
}

# qm_agent_start WORK [AGENT OPTIONS...] — starts the agent with its files
# in WORK/agent, waits (at most 120 s) until it listens and exports
# QM_RELAY_PORT. On failure it shows the agent's log and fails.
qm_agent_start() {
  QM_AGENT_WORK=$1
  shift
  mkdir -p "$QM_AGENT_WORK" || return 1
  rm -f "$QM_AGENT_WORK/port"
  python3 "$QM_AGENT_PY" --workdir "$QM_AGENT_WORK/agent" --port-file "$QM_AGENT_WORK/port" "$@" \
    >"$QM_AGENT_WORK/agent.log" 2>&1 </dev/null &
  QM_AGENT_PID=$!
  if ! qm_poll 120 qm_agent_ready || [[ ! -s $QM_AGENT_WORK/port ]]; then
    cat "$QM_AGENT_WORK/agent.log"
    qm_err "the agent did not get ready"
    qm_agent_stop
    return 1
  fi
  QM_RELAY_PORT="$(tr -dc '0-9' <"$QM_AGENT_WORK/port")"
  export QM_RELAY_PORT
}

qm_agent_ready() { [[ -s $QM_AGENT_WORK/port ]] || ! kill -0 "$QM_AGENT_PID" 2>/dev/null; }

# qm_agent_stop — stops the agent, and, should it have died before it could
# clean up, whatever still runs in its namespace. Safe to call twice.
qm_agent_stop() {
  if [[ -n $QM_AGENT_PID ]]; then
    # The agent stops its processes and deletes its namespace on SIGTERM.
    kill -TERM "$QM_AGENT_PID" 2>/dev/null || true
    qm_poll 30 qm_gone "$QM_AGENT_PID" || kill -KILL "$QM_AGENT_PID" 2>/dev/null || true
    wait "$QM_AGENT_PID" 2>/dev/null || true
    QM_AGENT_PID=""
  fi
  [[ -n $QM_AGENT_WORK ]] || return 0
  local ns pids=() pid
  if [[ -f $QM_AGENT_WORK/agent/namespace ]]; then
    ns="$(cat "$QM_AGENT_WORK/agent/namespace")"
    if ip netns list 2>/dev/null | grep -q "^$ns\b"; then
      mapfile -t pids < <(ip netns pids "$ns" 2>/dev/null)
      ((${#pids[@]} == 0)) || kill -KILL "${pids[@]}" 2>/dev/null || true
      ip netns del "$ns" 2>/dev/null || true
    fi
  else
    # On the loopback address (--loopback): the OpenVPN processes that run
    # in the agent's key folder.
    for pid in $(pgrep -x openvpn || true); do
      [[ "$(readlink "/proc/$pid/cwd" 2>/dev/null)" != "$QM_AGENT_WORK/agent/pki" ]] || pids+=("$pid")
    done
    ((${#pids[@]} == 0)) || kill -KILL "${pids[@]}" 2>/dev/null || true
  fi
  return 0
}
