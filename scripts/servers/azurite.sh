#!/usr/bin/env bash
# Azurite (Azure Blob emulator), blob service only, in memory, strict mode: it checks
# SharedKey and SAS signatures. The account and its key are random per start.
#   azurite.sh install            npm install at a pinned version into $ZELK_TOOLS_DIR
#   azurite.sh start STATE_DIR    start on 127.0.0.1 at a free port; prints the env for the tests
set -euo pipefail
version=3.35.0
tools=${ZELK_TOOLS_DIR:-$HOME/.cache/zelknative}
dir=$tools/azurite-$version
bin=$dir/node_modules/.bin/azurite-blob

# Succeeds when URL gets an HTTP answer that is not a server error.
answers() {
  local code
  code=$(curl -sS -o /dev/null -w '%{http_code}' "$1") || return 1
  [ "$code" -ge 200 ] && [ "$code" -lt 500 ] || { echo "HTTP $code" >&2; return 1; }
}

case ${1:-} in
  install)
    [ -x "$bin" ] && exit 0
    command -v npm >/dev/null || { echo "azurite: npm is required" >&2; exit 1; }
    mkdir -p "$dir"
    echo "azurite: installing azurite $version" >&2
    npm install --no-audit --no-fund --silent --prefix "$dir" "azurite@$version" >&2
    ;;
  start)
    state=$2
    port=$(free_port)
    account=zelk$(python3 -c 'import secrets; print(secrets.token_hex(6))')
    key=$(python3 -c 'import base64, secrets; print(base64.b64encode(secrets.token_bytes(64)).decode())')
    AZURITE_ACCOUNTS="$account:$key" "$bin" --blobHost 127.0.0.1 --blobPort "$port" \
      --inMemoryPersistence --extentMemoryLimit 2048 --disableTelemetry --silent \
      >"$state/azurite.log" 2>&1 &
    echo $! >"$state/azurite.pids"
    # Unsigned, the listing is refused, but only the blob service itself answers so.
    until_serving azurite "$!" "$state/azurite.log" \
      answers "http://127.0.0.1:$port/$account?comp=list"
    endpoint=http://127.0.0.1:$port/$account
    echo "export AZURE_STORAGE_ACCOUNT_NAME=$account"
    echo "export AZURE_STORAGE_ACCOUNT_KEY=$key"
    echo "export AZURE_STORAGE_BLOB_ENDPOINT=$endpoint"
    echo "export AZURE_STORAGE_ALLOW_HTTP=true"
    echo "export ZELK_TEST_AZURE_ENDPOINT=$endpoint"
    ;;
  *)
    echo "usage: $0 install | start STATE_DIR" >&2; exit 2 ;;
esac
