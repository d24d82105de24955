#!/usr/bin/env bash
# Makes a fresh Debian 12 machine ready to build and test the scanner.
# Idempotent: a second run checks what is there and does nothing else.
#
# System packages come from the machine's configured Debian suites.
# ONNX Runtime 1.23.2 is not in Debian 12, so its shared library comes from
# the npm package onnxruntime-node and its C/C++ headers from Debian
# unstable's libonnxruntime-dev, fetched through a private apt configuration
# and unpacked into the dependency cache. Nothing from unstable is installed
# into the system.
set -euo pipefail

CACHE="${ORVEL_DEPS_DIR:-$HOME/.cache/orvel-deps}"
ORT_VERSION=1.23.2
IMGUI_MIN=1.92
LUCIDE_VERSION=1.87.0

log() { printf '[setup] %s\n' "$*"; }

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

APT_PACKAGES=(
  build-essential cmake pkg-config ninja-build ccache lld
  libopencv-dev libcurl4-openssl-dev nlohmann-json3-dev
  libglfw3-dev libfreetype-dev libgumbo-dev
  fonts-inter python3-fonttools
  libgtest-dev libgmock-dev libbenchmark-dev
  libasound2-dev
  openssl
  dmtx-utils libdmtx-dev
  python3-onnx python3-numpy python3-torch python3-dbfread
  xvfb xdg-utils x11-utils libx11-dev libxrandr-dev libgl1-mesa-dri libgl-dev
  xdotool xclip libxtst-dev
)

missing=()
for p in "${APT_PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
if [ "${#missing[@]}" -gt 0 ]; then
  log "installing: ${missing[*]}"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
else
  log "system packages present"
fi

mkdir -p "$CACHE"

# --- private apt configuration for Debian unstable (download only) ---------
UNST="$CACHE/apt-unstable"
unstable_apt() {
  mkdir -p "$UNST/etc/sources.list.d" "$UNST/etc/preferences.d" \
           "$UNST/lists/partial" "$UNST/cache/archives/partial"
  if [ ! -f "$UNST/etc/sources.list" ]; then
    local uri
    uri=$(awk '/^URIs:/ {print $2; exit}' /etc/apt/sources.list.d/debian.sources 2>/dev/null || true)
    if [ -z "$uri" ]; then
      uri=$(awk '/^deb / && $0 !~ /security/ {for (i=2;i<=NF;i++) if ($i ~ /^https?:/) {print $i; exit}}' /etc/apt/sources.list 2>/dev/null || true)
    fi
    [ -n "$uri" ] || { log "no Debian mirror configured"; exit 1; }
    local key=/usr/share/keyrings/debian-archive-keyring.gpg
    printf 'deb [signed-by=%s] %s unstable main\ndeb-src [signed-by=%s] %s unstable main\n' \
      "$key" "$uri" "$key" "$uri" > "$UNST/etc/sources.list"
  fi
  apt-get \
    -o Dir::Etc::SourceList="$UNST/etc/sources.list" \
    -o Dir::Etc::SourceParts="$UNST/etc/sources.list.d" \
    -o Dir::Etc::Preferences="$UNST/etc/preferences" \
    -o Dir::Etc::PreferencesParts="$UNST/etc/preferences.d" \
    -o Dir::State::Lists="$UNST/lists" \
    -o Dir::Cache="$UNST/cache" \
    -o APT::Sandbox::User=root \
    "$@"
}
unstable_updated=0
unstable_update() {
  if [ "$unstable_updated" -eq 0 ]; then
    log "reading Debian unstable package lists (private configuration)"
    unstable_apt update >/dev/null
    unstable_updated=1
  fi
}

# --- ONNX Runtime headers and copyright ------------------------------------
# The package's copyright file goes with the library into an install
# (share/doc/orvel/LICENSE-onnxruntime.txt); the npm package carries none.
ORT_DIR="$CACHE/onnxruntime-$ORT_VERSION"
if [ ! -f "$ORT_DIR/include/onnxruntime_cxx_api.h" ] || [ ! -f "$ORT_DIR/copyright" ]; then
  unstable_update
  work=$(mktemp -d)
  ( cd "$work" && unstable_apt download "libonnxruntime-dev=$ORT_VERSION*" )
  deb=$(ls "$work"/libonnxruntime-dev_*.deb | head -1)
  dpkg -x "$deb" "$work/x"
  hdr=$(dirname "$(find "$work/x" -name onnxruntime_cxx_api.h | head -1)")
  mkdir -p "$ORT_DIR/include"
  cp -a "$hdr"/. "$ORT_DIR/include/"
  cp "$work/x/usr/share/doc/libonnxruntime-dev/copyright" "$ORT_DIR/copyright"
  rm -rf "$work"
  log "ONNX Runtime headers in $ORT_DIR/include, its copyright in $ORT_DIR/copyright"
fi

# --- ONNX Runtime shared library --------------------------------------------
if [ ! -f "$ORT_DIR/lib/libonnxruntime.so.1" ]; then
  work=$(mktemp -d)
  ( cd "$work" && npm pack --silent "onnxruntime-node@$ORT_VERSION" >/dev/null )
  tar -xzf "$work"/onnxruntime-node-*.tgz -C "$work" package/bin/napi-v6/linux/x64
  mkdir -p "$ORT_DIR/lib"
  cp "$work/package/bin/napi-v6/linux/x64/libonnxruntime.so.1" "$ORT_DIR/lib/"
  ln -sf libonnxruntime.so.1 "$ORT_DIR/lib/libonnxruntime.so"
  rm -rf "$work"
  log "ONNX Runtime library in $ORT_DIR/lib"
fi

# --- Dear ImGui sources -----------------------------------------------------
IMGUI_DIR="$CACHE/imgui"
if [ ! -f "$IMGUI_DIR/imgui.h" ]; then
  unstable_update
  work=$(mktemp -d)
  ( cd "$work" && unstable_apt source --download-only imgui >/dev/null )
  dsc=$(ls "$work"/imgui_*.dsc | head -1)
  ( cd "$work" && dpkg-source --no-check -x "$dsc" src >/dev/null )
  rm -rf "$IMGUI_DIR"
  mv "$work/src" "$IMGUI_DIR"
  rm -rf "$work"
  log "Dear ImGui sources in $IMGUI_DIR"
fi

# --- Lucide icon font (input of tools/ui_assets/make_ui_assets.py) ----------
LUCIDE_DIR="$CACHE/lucide-static-$LUCIDE_VERSION"
if [ ! -f "$LUCIDE_DIR/lucide.ttf" ]; then
  work=$(mktemp -d)
  ( cd "$work" && npm pack --silent "lucide-static@$LUCIDE_VERSION" >/dev/null )
  tar -xzf "$work"/lucide-static-*.tgz -C "$work" package/LICENSE package/font/lucide.ttf
  mkdir -p "$LUCIDE_DIR"
  cp "$work/package/LICENSE" "$work/package/font/lucide.ttf" "$LUCIDE_DIR/"
  rm -rf "$work"
  log "Lucide icon font in $LUCIDE_DIR"
fi

log "ready (dependency cache: $CACHE)"
