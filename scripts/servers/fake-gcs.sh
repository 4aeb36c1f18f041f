#!/usr/bin/env bash
# fake-gcs-server (Google Cloud Storage JSON API emulator), memory backend, plain http.
#   fake-gcs.sh install            go install at a pinned version into $ZELK_TOOLS_DIR
#   fake-gcs.sh start STATE_DIR    start on 127.0.0.1 at a free port; prints the env for the tests
# It checks no credentials; the tests reach it through STORAGE_EMULATOR_HOST.
set -euo pipefail
version=1.56.1
tools=${ZELK_TOOLS_DIR:-$HOME/.cache/zelknative}
dir=$tools/fake-gcs-server-$version
bin=$dir/bin/fake-gcs-server

case ${1:-} in
  install)
    [ -x "$bin" ] && exit 0
    command -v go >/dev/null || { echo "fake-gcs: go is required" >&2; exit 1; }
    mkdir -p "$dir/bin"
    echo "fake-gcs: building fake-gcs-server $version" >&2
    GOBIN=$dir/bin go install "github.com/fsouza/fake-gcs-server@v$version" >&2
    ;;
  start)
    state=$2
    port=$(free_port)
    "$bin" -backend memory -scheme http -host 127.0.0.1 -port "$port" \
      -public-host "127.0.0.1:$port" -external-url "http://127.0.0.1:$port" -log-level error \
      >"$state/fake-gcs.log" 2>&1 &
    echo $! >"$state/fake-gcs.pids"
    until_serving fake-gcs "$!" "$state/fake-gcs.log" \
      curl -sS -f -o /dev/null "http://127.0.0.1:$port/storage/v1/b"
    echo "export STORAGE_EMULATOR_HOST=http://127.0.0.1:$port"
    echo "export ZELK_TEST_GCS_ENDPOINT=http://127.0.0.1:$port"
    ;;
  *)
    echo "usage: $0 install | start STATE_DIR" >&2; exit 2 ;;
esac
