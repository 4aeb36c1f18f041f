#!/usr/bin/env bash
# Installs what the build and the tests need: Debian packages, a CPython 3.13
# virtual environment in .venv and the PyPI packages. Safe to run again.
set -euo pipefail
cd "$(dirname "$0")/.."

debs=(build-essential cmake ninja-build pkg-config libasio-dev libcurl4-openssl-dev libssl-dev
      nlohmann-json3-dev libpugixml-dev libfmt-dev libgtest-dev googletest ccache
      libyaml-dev libisal-dev)
# `scripts/setup.sh fuzz`: clang and its libFuzzer and sanitizer runtimes as well.
[ "${1:-}" = fuzz ] && debs+=(clang libclang-rt-14-dev)
missing=()
for p in "${debs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  SUDO=""; [ "$(id -u)" = 0 ] || SUDO=sudo
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}" >/dev/null
fi

find_python() {
  if command -v python3.13 >/dev/null 2>&1 && python3.13 -c 'import sys' >/dev/null 2>&1; then
    command -v python3.13; return
  fi
  if command -v pyenv >/dev/null 2>&1; then
    for p in "$(pyenv root)"/versions/3.13*/bin/python3.13; do
      [ -x "$p" ] && { echo "$p"; return; }
    done
  fi
  for p in "$HOME"/.pyenv/versions/3.13*/bin/python3.13; do
    [ -x "$p" ] && { echo "$p"; return; }
  done
  echo "setup: no CPython 3.13 found (python3.13 or pyenv's 3.13)" >&2
  exit 1
}

if [ ! -x .venv/bin/python ]; then
  py=$(find_python)
  echo "setup: creating .venv from $py"
  "$py" -m venv .venv
fi

req=requirements-dev.txt
stamp=.venv/.requirements.stamp
if [ ! -f "$stamp" ] || ! cmp -s "$req" "$stamp"; then
  .venv/bin/python -m pip install -q --upgrade pip
  .venv/bin/python -m pip install -q -r "$req"
  cp "$req" "$stamp"
fi
