#!/usr/bin/env bash
# Installs, only when missing, the Debian packages that ferry's build, tests
# and benchmarks need; "setup.sh run" only those that building and running
# the server and the peer need. Idempotent; uses sudo when not run as root.
set -euo pipefail

# What building and running ferry-server and ferry needs: all that
# "setup.sh run" (make run) installs.
packages=(
  g++ cmake ninja-build make pkg-config
  libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev
  libssl-dev prometheus-cpp-dev libhiredis-dev
)
# The tests' own (make test, make deb): the rest.
if [[ "${1:-}" != run ]]; then
  packages+=(
    openssl
    googletest libgtest-dev
    python3 python3-websockets
    curl
    redis-server nginx-light
    # the admin listener's tests, the dashboard in a browser
    prometheus python3-prometheus-client
    chromium chromium-driver python3-selenium
    # make deb, and the package's test
    dpkg-dev lintian
    # make tidy and make lint (clang's thread-safety analysis), which make test runs
    clang-tidy clang
    # load beside the tests when proving them deterministic
    stress-ng
    # the cluster on simulated hosts: network namespaces, cut and slowed links
    iproute2 nftables vde2
  )
fi
if [[ "${FERRY_SETUP_BENCH:-0}" == 1 ]]; then
  packages+=(gnuplot-nox)
fi
if [[ "${FERRY_SETUP_FUZZ:-0}" == 1 ]]; then
  packages+=(clang libclang-rt-14-dev)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

sudo=()
[[ $(id -u) -ne 0 ]] && sudo=(sudo)
echo "setup: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update -qq
"${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
