#!/bin/sh
# Installs the Debian packages the build and the tests need, when any is missing.
# Runs apt-get only when something is missing, so a ready machine pays one dpkg query.
set -eu

# "systemd" brings systemd-analyze, which checks the unit file the server
# writes; it runs without a service manager (in a container too). "iproute2"
# brings ss, through which the end-to-end tests read the listener's queues.
PACKAGES="cmake make g++ pkg-config libssl-dev openssl libsqlite3-dev sqlite3 zlib1g-dev \
rapidjson-dev libglib2.0-dev libgdk-pixbuf-2.0-dev libgtk2.0-dev gettext libgtest-dev \
python3 curl xvfb xauth xdotool systemd clang-format clang-tidy libxml2-dev iproute2"
# `install_deps.sh fuzz`: what the libFuzzer build needs as well.
if [ "${1:-}" = "fuzz" ]; then
    PACKAGES="$PACKAGES clang libclang-rt-14-dev"
fi

missing=""
for p in $PACKAGES; do
    status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
    case "$status" in
        *"install ok installed"*) ;;
        *) missing="$missing $p" ;;
    esac
done

[ -z "$missing" ] && exit 0

echo "Installing missing packages:$missing"
if [ "$(id -u)" -ne 0 ]; then
    if command -v sudo >/dev/null 2>&1; then
        SUDO=sudo
    else
        echo "error: run as root (or install:$missing)" >&2
        exit 1
    fi
else
    SUDO=
fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -q
# shellcheck disable=SC2086
$SUDO apt-get install -y -q --no-install-recommends $missing
