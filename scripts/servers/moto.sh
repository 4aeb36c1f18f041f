#!/usr/bin/env bash
# moto's AWS server (S3, STS, IAM) on 127.0.0.1 with request authentication on.
#   moto.sh install            a venv of its own with moto[server] under $ZELK_TOOLS_DIR
#   moto.sh start STATE_DIR    starts it at a free port, creates an IAM user with an access key
#                              and a role it may assume, then switches authentication on
#
# Prints (the keys are moto's own, random per start):
#   ZELK_MOTO_ENDPOINT             http://127.0.0.1:PORT
#   ZELK_MOTO_ACCESS_KEY_ID        the IAM user's access key
#   ZELK_MOTO_SECRET_ACCESS_KEY
#   ZELK_MOTO_ROLE_ARN             a role that user (and web identities) may assume
#   ZELK_MOTO_BUCKET               a bucket that exists
#   ZELK_MOTO_PYTHON               the venv's python, with boto3 (tests mint session keys with it)
# No AWS_* variable is exported: tests choose which client sees these.
set -euo pipefail
MOTO_VERSION=5.2.5
tools=${ZELK_TOOLS_DIR:-$HOME/.cache/zelknative}
venv=$tools/moto-$MOTO_VERSION

find_python() {
  local p
  for p in python3.13 python3.12 python3.11 python3; do
    if command -v "$p" >/dev/null 2>&1 && "$p" -c 'import venv' >/dev/null 2>&1; then
      command -v "$p"; return
    fi
  done
  echo "moto: no python3 with venv found" >&2
  exit 1
}

install() {
  [ -f "$venv/.installed" ] && return
  mkdir -p "$tools"
  rm -rf "$venv"
  "$(find_python)" -m venv "$venv"
  "$venv/bin/python" -m pip install -q --disable-pip-version-check "moto[server]==$MOTO_VERSION"
  touch "$venv/.installed"
}

start() {
  local state=$1
  mkdir -p "$state"
  local port pid
  port=$(free_port)
  # The server must not pick up credentials or endpoints meant for clients.
  env -u AWS_ACCESS_KEY_ID -u AWS_SECRET_ACCESS_KEY -u AWS_SESSION_TOKEN \
    "$venv/bin/moto_server" -H 127.0.0.1 -p "$port" >"$state/moto.log" 2>&1 &
  pid=$!
  echo "$pid" >>"$state/moto.pids"
  local url=http://127.0.0.1:$port
  # The whole set-up is repeated until it goes through once; it starts by clearing what a
  # failed attempt may have left.
  until_serving moto "$pid" "$state/moto.log" env MOTO_URL="$url" "$venv/bin/python" -c "$SETUP" \
    >"$state/moto.setup"
  cat "$state/moto.setup"
  echo "export ZELK_MOTO_PYTHON=$venv/bin/python"
}

SETUP=$(cat <<'EOF'
import json, os, sys, urllib.request
import boto3

url = os.environ["MOTO_URL"]
# Set-up runs before authentication is on; the key below is only a placeholder
# that the unauthenticated server ignores.
session = boto3.session.Session(aws_access_key_id="setup", aws_secret_access_key="setup",
                                region_name="us-east-1")
iam = session.client("iam", endpoint_url=url)
s3 = session.client("s3", endpoint_url=url)
allow_all = json.dumps({"Version": "2012-10-17",
                        "Statement": [{"Effect": "Allow", "Action": "*", "Resource": "*"}]})
trust = json.dumps({"Version": "2012-10-17",
                    "Statement": [{"Effect": "Allow", "Principal": {"AWS": "*", "Federated": "*"},
                                   "Action": ["sts:AssumeRole", "sts:AssumeRoleWithWebIdentity"]}]})
urllib.request.urlopen(urllib.request.Request(url + "/moto-api/reset", data=b"", method="POST"),
                       timeout=5).read()
iam.create_user(UserName="zelk-test")
iam.put_user_policy(UserName="zelk-test", PolicyName="all", PolicyDocument=allow_all)
key = iam.create_access_key(UserName="zelk-test")["AccessKey"]
role = iam.create_role(RoleName="zelk-test-role", AssumeRolePolicyDocument=trust)["Role"]
iam.put_role_policy(RoleName="zelk-test-role", PolicyName="all", PolicyDocument=allow_all)
s3.create_bucket(Bucket="zelk-moto")
# From here on every request must be signed by a known key.
req = urllib.request.Request(url + "/moto-api/reset-auth", data=b"0", method="POST",
                             headers={"Content-Type": "text/plain"})
urllib.request.urlopen(req, timeout=5).read()
print(f"export ZELK_MOTO_ENDPOINT={url}")
print(f"export ZELK_MOTO_ACCESS_KEY_ID={key['AccessKeyId']}")
print(f"export ZELK_MOTO_SECRET_ACCESS_KEY={key['SecretAccessKey']}")
print(f"export ZELK_MOTO_ROLE_ARN={role['Arn']}")
print("export ZELK_MOTO_BUCKET=zelk-moto")
EOF
)

case ${1:-} in
  install) install ;;
  start) start "${2:?STATE_DIR}" ;;
  *) echo "usage: $0 install | start STATE_DIR" >&2; exit 2 ;;
esac
