#!/usr/bin/env bash
# Starts the worker. Without NATS_URL, a loopback nats-server with JetStream is
# started on a free port with a temporary store directory, and stopped on exit.
set -euo pipefail
build="${1:-build/release}"
worker="$build/cmd/ostrel-agent/ostrel-agent"

if [ ! -x "$worker" ]; then
  echo "run: the worker is not built yet ($worker); nothing to start" >&2
  exit 0
fi

if [ -z "${NATS_URL:-}" ]; then
  store=$(mktemp -d -t ostrel-nats-XXXXXX)
  port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])' 2>/dev/null \
    || shuf -i 20000-60000 -n 1)
  nats-server -a 127.0.0.1 -p "$port" -js -sd "$store" >"$store/nats.log" 2>&1 &
  nats_pid=$!
  trap 'kill $nats_pid 2>/dev/null; wait $nats_pid 2>/dev/null; rm -rf "$store"' EXIT
  for _ in $(seq 1 50); do
    if grep -q "Server is ready" "$store/nats.log"; then break; fi
    sleep 0.1
  done
  export NATS_URL="nats://127.0.0.1:$port"
  echo "run: started nats-server on $NATS_URL (store $store)" >&2
fi

"$worker" "$@" || status=$?
exit "${status:-0}"
