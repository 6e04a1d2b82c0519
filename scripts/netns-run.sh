#!/usr/bin/env bash
# Runs a command inside a private network namespace with a veth pair (10.99.0.1 <-> 10.99.0.2), so that
# browser and WebRTC tests cannot send anything off the machine. When no namespace can be made, the
# command runs as it is with LORVEX_NO_NETNS=1, and the suites strip STUN servers and use loopback.
set -u
if [ "${LORVEX_IN_NETNS:-}" = 1 ]; then exec "$@"; fi
if unshare -n true 2>/dev/null && command -v ip >/dev/null; then
  exec unshare -n bash -c '
    set -e
    ip link set lo up
    ip link add v0 type veth peer name v1
    ip addr add 10.99.0.1/24 dev v0; ip addr add 10.99.0.2/24 dev v1
    ip link set v0 up; ip link set v1 up
    ip route add default via 10.99.0.2 dev v0
    export LORVEX_IN_NETNS=1
    exec "$@"' _ "$@"
fi
echo "netns-run: no private network namespace available; running with loopback only and no STUN" >&2
export LORVEX_NO_NETNS=1
exec "$@"
