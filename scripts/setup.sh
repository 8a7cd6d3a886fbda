#!/usr/bin/env bash
# Installs every Debian package that the build, the tests, the demo and the benchmarks need.
# Idempotent: packages already present are left as they are.
set -euo pipefail

PACKAGES=(
  build-essential cmake pkg-config git ccache
  qt6-base-dev qt6-base-dev-tools qt6-tools-dev qt6-tools-dev-tools qt6-l10n-tools libgl-dev
  libtomcrypt-dev libtfm-dev zlib1g-dev
  nginx-light xvfb xdotool x11-apps imagemagick xauth xclip
  openssl ca-certificates curl hyperfine pigz python3 time linux-perf valgrind
  # libFuzzer comes with clang's runtime libraries (scripts/fuzz.sh); llvm-symbolizer names the
  # functions in sanitizer reports.
  clang libclang-rt-14-dev llvm
  # The modelled disk of the power-cut tests is a FUSE file system (tests/support/powercutfs).
  fuse3 libfuse3-dev
  # Binary deltas are Zstandard patches; the download benchmark compares with aria2c and runs a
  # shaped line in a network namespace of its own (ip, tc).
  libzstd-dev aria2 iproute2
  # A real HTTP proxy for the end-to-end test of the proxy setting (tests/e2e/tst_localfaults).
  tinyproxy
  # End-to-end tests close the updater's window as a window manager does (WM_DELETE_WINDOW).
  libxcb1-dev
  # The relocatable updater (scripts/bundle.sh) gets an RPATH relative to itself and carries Qt's
  # German texts; the vendor tools' .deb declares its dependencies through dpkg-shlibdeps.
  patchelf qt6-translations-l10n dpkg-dev
  # The second release signature is Ed25519 in minisign's format: libsodium gives Ed25519 and
  # BLAKE2b to the updater and the release tool; minisign itself checks our files in the tests.
  libsodium-dev minisign
)

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  $SUDO apt-get update
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y --no-install-recommends "${missing[@]}"
fi

# The end-to-end tests start the updater as this ordinary user (tests/support/testuser.h), as users
# meet it: root would hide every permission and priority fault. No password and no login shell; its
# home directory holds nothing but what the tests give it.
TEST_USER=corvela-user
if ! id "$TEST_USER" >/dev/null 2>&1; then
  if [ "$(id -u)" -eq 0 ]; then
    # A group of that name left from an earlier user becomes its group again.
    group=()
    getent group "$TEST_USER" >/dev/null && group=(--gid "$TEST_USER")
    useradd --create-home --shell /usr/sbin/nologin --comment "Corvela updater tests" "${group[@]}" "$TEST_USER"
  else
    echo "setup.sh: not root, so the user $TEST_USER is not created; the end-to-end tests then run" \
         "the updater as $(id -un)" >&2
  fi
fi
