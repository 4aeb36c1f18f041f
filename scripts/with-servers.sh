#!/usr/bin/env bash
# Runs a command with the local test servers up: scripts/with-servers.sh CMD [ARGS...]
#
# Each scripts/servers/NAME.sh is called as
#   NAME.sh install              builds or fetches the server once (cached in $ZELK_TOOLS_DIR)
#   NAME.sh start STATE_DIR      starts it on 127.0.0.1 at a free port, waits until it answers,
#                                prints `export VAR=value` lines for the tests, and writes the
#                                pids to stop into STATE_DIR/NAME.pids (`free_port`, defined
#                                below, gives it a free loopback port; `until_serving`, also
#                                below, repeats its set-up requests until the server serves)
# Every server listens on loopback only; every cloud metadata and identity endpoint that a
# client could fall back to is pointed at a closed loopback port, so nothing started here can
# reach another address. The servers are stopped when the command ends, however it ends.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
export ZELK_TOOLS_DIR=${ZELK_TOOLS_DIR:-$HOME/.cache/zelknative}
mkdir -p "$ZELK_TOOLS_DIR"

# Nothing may fall back to a real metadata service or cloud host.
closed=http://127.0.0.1:9
export AWS_EC2_METADATA_DISABLED=true
export AWS_EC2_METADATA_SERVICE_ENDPOINT=$closed
export AWS_ENDPOINT_URL_STS=$closed AWS_ENDPOINT_URL_SSO=$closed
export AWS_CONFIG_FILE=/nonexistent/aws-config AWS_SHARED_CREDENTIALS_FILE=/nonexistent/aws-credentials
export GCE_METADATA_HOST=127.0.0.1:9 GCE_METADATA_IP=127.0.0.1:9
export IDENTITY_ENDPOINT=$closed/msi/token IMDS_ENDPOINT=$closed
export AZURE_AUTHORITY_HOST=$closed
unset AWS_PROFILE AWS_ROLE_ARN AWS_WEB_IDENTITY_TOKEN_FILE AWS_CONTAINER_CREDENTIALS_RELATIVE_URI \
      AWS_CONTAINER_CREDENTIALS_FULL_URI GOOGLE_APPLICATION_CREDENTIALS AZURE_FEDERATED_TOKEN_FILE \
      MSI_ENDPOINT 2>/dev/null || true

# A loopback port free at this moment, for the server scripts.
free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}
export -f free_port

# until_serving NAME PID LOG CMD [ARGS...]
# Runs CMD until it succeeds: a server may answer its health check before it can serve
# (MinIO says ready, then refuses a bucket creation while it initializes), most of all
# under the disk load of a first build. Gives up after $ZELK_SERVER_WAIT seconds (120
# unless set), or at once when process PID has exited, printing CMD's last error and the
# server's LOG; returns 1 then. CMD must be safe to repeat; its stdout passes through.
until_serving() {
  local name=$1 pid=$2 log=$3
  shift 3
  local limit=${ZELK_SERVER_WAIT:-120} start=$SECONDS delay=0.05 err
  err=$(mktemp)
  while ! "$@" 2>"$err"; do
    if ! kill -0 "$pid" 2>/dev/null; then
      echo "$name: the server exited before it served" >&2
    elif ((SECONDS - start >= limit)); then
      echo "$name: the server did not serve within ${limit}s" >&2
    else
      sleep "$delay"
      delay=$(awk -v d="$delay" 'BEGIN { d *= 2; print (d > 1 ? 1 : d) }')
      continue
    fi
    echo "$name: last attempt ($*):" >&2
    cat "$err" >&2
    echo "$name: server log ($log):" >&2
    cat "$log" >&2 2>/dev/null || true
    rm -f "$err"
    return 1
  done
  rm -f "$err"
}
export -f until_serving

state=$(mktemp -d "${TMPDIR:-/tmp}/zelk-servers.XXXXXX")
stop_all() {
  local f
  for f in "$state"/*.pids; do
    [ -f "$f" ] || continue
    while read -r pid; do kill "$pid" 2>/dev/null || true; done <"$f"
  done
  sleep 0.2
  for f in "$state"/*.pids; do
    [ -f "$f" ] || continue
    while read -r pid; do kill -9 "$pid" 2>/dev/null || true; done <"$f"
  done
  rm -rf "$state"
}
trap stop_all EXIT INT TERM

for s in "$root"/scripts/servers/*.sh; do
  [ -f "$s" ] || continue
  name=$(basename "$s" .sh)
  # Test runs that start together on a fresh machine must not build the same server twice.
  flock "$ZELK_TOOLS_DIR/.install.lock" bash "$s" install
  bash "$s" start "$state" >"$state/$name.env"
  # shellcheck disable=SC1090
  source "$state/$name.env"
done

set +e
"$@"
rc=$?
exit $rc
