#!/usr/bin/env bash
# Starts the worker. Without NATS_URL, a loopback nats-server with JetStream is
# started on a free port with a temporary store directory, and stopped on exit.
#
#   scripts/run.sh [BUILD_DIR] [worker flags...]     start the worker
#   scripts/run.sh send REQUEST.json [SUBJECT] [REPLY_SUBJECT]
#       publish an agent-stage request (from another terminal, with the NATS_URL
#       the first form printed) and print the envelope that comes back.
set -euo pipefail

# Publishes the request into JetStream with the reply header and waits for the
# answer on the reply subject. Speaks the NATS text protocol over bash's
# /dev/tcp, so that nothing but bash is needed. The reply subject must be one
# that a stream captures ("ostrel.task.>" is), or the worker cannot answer.
send_request() {
  local file="$1" subject="${2:-ostrel.agent.demo}" reply="${3:-ostrel.task.reply.$$}"
  : "${NATS_URL:?send: set NATS_URL to the server the worker uses}"
  export LC_ALL=C  # lengths below are byte counts
  local hostport="${NATS_URL#*://}"
  hostport="${hostport##*@}"; hostport="${hostport%%,*}"; hostport="${hostport%%/*}"
  local body header connect line
  body=$(cat "$file")
  header=$'NATS/1.0\r\nX-Ostrel-Reply: '"$reply"$'\r\n\r\n'
  connect='{"verbose":false,"pedantic":false,"headers":true'
  if [ -n "${NATS_TOKEN:-}" ]; then connect+=',"auth_token":"'"$NATS_TOKEN"'"'; fi
  connect+='}'
  exec 3<>"/dev/tcp/${hostport%:*}/${hostport##*:}"
  printf 'CONNECT %s\r\nSUB %s 1\r\nHPUB %s %d %d\r\n%s%s\r\n' "$connect" "$reply" "$subject" \
    "${#header}" "$(( ${#header} + ${#body} ))" "$header" "$body" >&3
  echo "send: published to $subject; waiting for the envelope on $reply" >&2
  while IFS= read -r line <&3; do
    line="${line%$'\r'}"
    case "$line" in
      PING) printf 'PONG\r\n' >&3 ;;
      -ERR*) echo "send: server said $line" >&2; return 1 ;;
      MSG\ *)
        local n="${line##* }" payload
        IFS= read -r -N "$n" payload <&3
        printf '%s\n' "$payload"
        return 0 ;;
    esac
  done
  echo "send: connection closed before a reply came" >&2
  return 1
}

if [ "${1:-}" = "send" ]; then
  shift
  [ $# -ge 1 ] || { echo "usage: scripts/run.sh send REQUEST.json [SUBJECT] [REPLY_SUBJECT]" >&2; exit 2; }
  send_request "$@"
  exit $?
fi

build="${1:-build/release}"
shift || true
worker="$build/cmd/ostrel-agent/ostrel-agent"

if [ ! -x "$worker" ]; then
  echo "run: the worker is not built yet ($worker); nothing to start" >&2
  exit 0
fi

if [ -z "${NATS_URL:-}" ]; then
  store=$(mktemp -d -t ostrel-nats-XXXXXX)
  # The server picks its own free port (-p -1) and says which in its log.
  nats-server -a 127.0.0.1 -p -1 -js -sd "$store" >"$store/nats.log" 2>&1 &
  nats_pid=$!
  trap 'kill $nats_pid 2>/dev/null; wait $nats_pid 2>/dev/null; rm -rf "$store"' EXIT
  port=""
  for _ in $(seq 1 100); do
    if grep -q "Server is ready" "$store/nats.log"; then
      port=$(sed -n 's/.*Listening for client connections on 127\.0\.0\.1:\([0-9]*\).*/\1/p' "$store/nats.log" | head -1)
      break
    fi
    sleep 0.1
  done
  if [ -z "$port" ]; then
    echo "run: nats-server did not start:" >&2
    cat "$store/nats.log" >&2
    exit 1
  fi
  export NATS_URL="nats://127.0.0.1:$port"
  echo "run: started nats-server on $NATS_URL (store $store)" >&2
fi

echo "run: to send the worker an agent-stage request, from another terminal:" >&2
echo "run:   NATS_URL=$NATS_URL bash scripts/run.sh send request.json" >&2
echo "run: (an AgentRequestMessage as JSON, published to ostrel.agent.demo with the" >&2
echo "run:  header X-Ostrel-Reply; the envelope is printed when it arrives)" >&2
echo "run: API keys are read from this worker's environment, never from the request: the" >&2
echo "run:  variable a provider's api_key_env names must be set when the worker starts" >&2
echo "run:  (for \"api_key_env\": \"LOCAL_KEY\", start it as LOCAL_KEY=... make run)" >&2

"$worker" "$@" || status=$?
exit "${status:-0}"
