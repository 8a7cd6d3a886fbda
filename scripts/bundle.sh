#!/usr/bin/env bash
# Makes the relocatable updater: the directory a vendor copies into the client's installation.
#
#   scripts/bundle.sh [--build-dir DIR] [--binary FILE] OUT
#
# OUT receives `update`, `qt.conf`, `update-runtime/lib/` (Qt 6 and every other library it needs
# beyond the base system), `update-runtime/plugins/` (the xcb platform plug-in, its OpenGL
# integration, the GIF and JPEG readers and the OpenSSL backend) and `translations/` (Qt's own
# German texts, which the updater loads from there). Every binary finds its libraries through an
# RPATH relative to itself ($ORIGIN), so the directory works wherever it lies and whatever Qt the
# machine has or lacks. Without --binary the updater is the one `cmake --install` installs from
# the build tree (stripped); --binary bundles another build of it (the tests bundle the one with
# the development key).
set -euo pipefail
cd "$(dirname "$0")/.."

BUILD_DIR=build
BINARY=
while [ $# -gt 1 ]; do
  case "$1" in
    --build-dir) BUILD_DIR=$2; shift 2 ;;
    --binary) BINARY=$2; shift 2 ;;
    *) echo "bundle.sh: unknown option $1" >&2; exit 2 ;;
  esac
done
[ $# -eq 1 ] || { echo "usage: scripts/bundle.sh [--build-dir DIR] [--binary FILE] OUT" >&2; exit 2; }
OUT=$(realpath -m "$1")
command -v patchelf >/dev/null || { echo "bundle.sh: patchelf is missing (scripts/setup.sh installs it)" >&2; exit 1; }

QT_PLUGINS=$(qtpaths6 --query QT_INSTALL_PLUGINS 2>/dev/null || echo /usr/lib/x86_64-linux-gnu/qt6/plugins)
QT_TRANSLATIONS=$(qtpaths6 --query QT_INSTALL_TRANSLATIONS 2>/dev/null || echo /usr/share/qt6/translations)
# The plug-ins the updater loads: the window on X11 (with OpenGL through GLX), the banner's GIF and
# JPEG pictures (PNG is built into Qt Gui), HTTPS mirrors. Nothing else is ever asked for.
PLUGINS=(platforms/libqxcb.so xcbglintegrations/libqxcb-glx-integration.so
         imageformats/libqgif.so imageformats/libqjpeg.so tls/libqopensslbackend.so)

# The base system every Linux desktop has and keeps up to date itself, so the bundle never carries
# it: glibc, the C++ runtime, X11 and the core xcb library, fontconfig and FreeType, the OpenGL
# dispatch libraries, zlib, GLib and D-Bus.
# OpenSSL is loaded by name at run time and is not in this list's reach: HTTPS mirrors need the
# machine's libssl.so.3.
BASE_RE='^(linux-vdso|ld-linux.*|libc|libm|libdl|libpthread|librt|libresolv|libutil|libstdc\+\+|libgcc_s'
BASE_RE+='|libX11|libX11-xcb|libxcb|libXau|libXdmcp|libXext|libXrender'
BASE_RE+='|libfontconfig|libfreetype|libGL|libGLX|libGLdispatch|libOpenGL|libEGL'
BASE_RE+='|libz|libglib-2\.0|libdbus-1)\.so(\.[0-9]+)*$'

STAGE=$(mktemp -d)
trap 'rm -rf "$STAGE"' EXIT
if [ -n "$BINARY" ]; then
  cp "$BINARY" "$STAGE/update"
  strip --strip-unneeded "$STAGE/update"
else
  cmake --install "$BUILD_DIR" --component updater --prefix "$STAGE/prefix" --strip >/dev/null
  cp "$STAGE/prefix/bin/update" "$STAGE/update"
fi

rm -rf "$OUT"
RUNTIME=$OUT/update-runtime
mkdir -p "$RUNTIME/lib" "$RUNTIME/plugins" "$OUT/translations"
install -m 0755 "$STAGE/update" "$OUT/update"
for plugin in "${PLUGINS[@]}"; do
  mkdir -p "$RUNTIME/plugins/$(dirname "$plugin")"
  install -m 0755 "$QT_PLUGINS/$plugin" "$RUNTIME/plugins/$plugin"
done

# "NAME PATH" for every library the given binaries load, directly or through others.
resolved() {
  ldd "$@" 2>/dev/null | awk '$2 == "=>" && $3 ~ /^\// { print $1, $3 }' | sort -u
}
is_base() { [[ $1 =~ $BASE_RE ]]; }

mapfile -t needed < <(resolved "$OUT/update" "$RUNTIME"/plugins/*/*.so)
if grep -q 'not found' < <(ldd "$OUT/update" "$RUNTIME"/plugins/*/*.so 2>&1); then
  echo "bundle.sh: a library of the updater or its plug-ins is missing on this machine:" >&2
  ldd "$OUT/update" "$RUNTIME"/plugins/*/*.so 2>&1 | grep 'not found' | sort -u >&2
  exit 1
fi
declare -A path_of=()
for entry in "${needed[@]}"; do path_of[${entry%% *}]=${entry#* }; done
# Walk the libraries each bundled binary names itself and stop at the base system: what only a base
# library needs (expat for fontconfig, libpng for FreeType, ...) comes with the base system.
queue=("$OUT/update" "$RUNTIME"/plugins/*/*.so)
while [ ${#queue[@]} -gt 0 ]; do
  file=${queue[0]}
  queue=("${queue[@]:1}")
  for name in $(patchelf --print-needed "$file"); do
    is_base "$name" && continue
    [ -e "$RUNTIME/lib/$name" ] && continue
    [ -n "${path_of[$name]:-}" ] || { echo "bundle.sh: $file needs $name, which ldd did not find" >&2; exit 1; }
    cp -L "${path_of[$name]}" "$RUNTIME/lib/$name"
    chmod 0644 "$RUNTIME/lib/$name"
    queue+=("$RUNTIME/lib/$name")
  done
done

# DT_RPATH rather than DT_RUNPATH: it wins over LD_LIBRARY_PATH, so another Qt named there cannot
# slip in underneath the bundled one.
patchelf --force-rpath --set-rpath '$ORIGIN/update-runtime/lib' "$OUT/update"
for lib in "$RUNTIME"/lib/*; do
  patchelf --force-rpath --set-rpath '$ORIGIN' "$lib"
done
for plugin in "$RUNTIME"/plugins/*/*.so; do
  patchelf --force-rpath --set-rpath '$ORIGIN/../../lib' "$plugin"
done

# Qt reads qt.conf beside the program; paths in it are relative to that directory.
cat > "$OUT/qt.conf" <<'EOF'
[Paths]
Prefix = update-runtime
Libraries = lib
Plugins = plugins
EOF

# Qt's own texts (standard buttons of the message boxes) in the languages the updater speaks.
# The updater loads translations/qt_LANG from its working directory, the installation.
for ts in ui/i18n/update_*.ts; do
  lang=$(basename "$ts" .ts)
  lang=${lang#update_}
  for catalogue in qt qtbase; do
    if [ -f "$QT_TRANSLATIONS/${catalogue}_$lang.qm" ]; then
      install -m 0644 "$QT_TRANSLATIONS/${catalogue}_$lang.qm" "$OUT/translations/"
    fi
  done
done

echo "Bundle $OUT: $(find "$OUT" -type f | wc -l) files, $(du -sk "$OUT" | cut -f1) KB"
