#!/usr/bin/env bash
# MinIO, the local S3 server of the tests, the demo and the benchmark.
#   minio.sh install            builds the pinned release once into $ZELK_TOOLS_DIR
#   minio.sh start STATE_DIR    starts it on 127.0.0.1 at a free port with a random
#                               root user and password, creates the test buckets and
#                               prints the environment that points the S3 client at it
set -euo pipefail
version=v0.0.0-20260212201848-7aac2a2c5b7c
tools=${ZELK_TOOLS_DIR:-$HOME/.cache/zelknative}
bindir=$tools/minio-$version
bin=$bindir/minio

install() {
  [ -x "$bin" ] && return 0
  command -v go >/dev/null 2>&1 || { echo "minio.sh: go is needed to build MinIO" >&2; exit 1; }
  mkdir -p "$bindir"
  echo "minio.sh: building MinIO $version (a few minutes, once)" >&2
  GOBIN=$bindir GOFLAGS=-mod=mod go install "github.com/minio/minio@$version" >&2
}

# Creates the test buckets; safe to repeat (a bucket already there counts as created).
make_buckets() {
  local url=$1 rc=$2 b
  for b in zelk-test zelk-test-2 zelk.test.dots; do
    curl -sS -f -K "$rc" --aws-sigv4 "aws:amz:us-east-1:s3" -X PUT "$url/$b" -o /dev/null ||
      curl -sS -f -K "$rc" --aws-sigv4 "aws:amz:us-east-1:s3" -I "$url/$b" -o /dev/null || return 1
  done
}

rand() { head -c 18 /dev/urandom | base64 | tr -d '/+=' | cut -c1-"$1"; }

start() {
  local state=$1 data port user pass url pid attempt
  data=$state/minio-data
  mkdir -p "$data"
  user=zelk$(rand 12)
  pass=$(rand 24)
  # The credentials reach curl through a config file, never its command line.
  (umask 077; printf 'user = "%s:%s"\n' "$user" "$pass" >"$state/minio.curlrc")
  # A port taken between free_port and MinIO's bind makes it exit: try another port.
  for attempt in 1 2 3; do
    port=$(free_port)
    url=http://127.0.0.1:$port
    MINIO_ROOT_USER=$user MINIO_ROOT_PASSWORD=$pass MINIO_BROWSER=off MINIO_UPDATE=off \
      MINIO_CALLHOME_ENABLE=off MINIO_REGION=us-east-1 \
      "$bin" server --quiet --address "127.0.0.1:$port" "$data" >"$state/minio.log" 2>&1 &
    pid=$!
    echo "$pid" >"$state/minio.pids"
    # Ready is answered before MinIO can create a bucket: the creations themselves are the probe.
    if until_serving minio "$pid" "$state/minio.log" make_buckets "$url" "$state/minio.curlrc"; then
      break
    fi
    if kill -0 "$pid" 2>/dev/null || [ "$attempt" = 3 ]; then
      kill "$pid" 2>/dev/null || true
      rm -f "$state/minio.curlrc"
      exit 1
    fi
  done
  rm -f "$state/minio.curlrc"
  cat <<ENV
export AWS_ENDPOINT_URL=$url
export AWS_ACCESS_KEY_ID=$user
export AWS_SECRET_ACCESS_KEY=$pass
export AWS_REGION=us-east-1
export AWS_ALLOW_HTTP=true
export ZELK_TEST_S3_ENDPOINT=$url
export ZELK_TEST_S3_BUCKET=zelk-test
export ZELK_TEST_S3_BUCKET2=zelk-test-2
export ZELK_TEST_S3_DOTTED_BUCKET=zelk.test.dots
ENV
}

case ${1:-} in
  install) install ;;
  start) start "${2:?STATE_DIR}" ;;
  *) echo "usage: $0 install | start STATE_DIR" >&2; exit 2 ;;
esac
