#!/usr/bin/env bash
# Installs everything the build, the tests and the example need. Safe to run
# again: each step checks first and does nothing when the thing is present.
set -euo pipefail

here="$(cd "$(dirname "$0")/.." && pwd)"
PYTHON="${PYTHON:-python3}"

debian_packages=(
  build-essential pkg-config ccache
  libhts-dev samtools
  libtbb-dev nlohmann-json3-dev libjemalloc-dev
  libzstd-dev zlib1g-dev libbz2-dev liblzma-dev
  libgtest-dev libbigwig-dev
  gffread
  salmon  # benchmark only: the peer of bench/bench_quant.py --peer
)

missing=()
for pkg in "${debian_packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$pkg")
  fi
done
if ((${#missing[@]})); then
  echo "[deps] installing Debian packages: ${missing[*]}"
  SUDO=""
  if [ "$(id -u)" != "0" ]; then SUDO="sudo"; fi
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}" >/dev/null
fi

# Python side: the build backend, Arrow/Parquet (headers and libraries come
# from the pyarrow wheel) and the test tools.
"$PYTHON" -m pip install -q --disable-pip-version-check -r "$here/requirements-dev.txt" 2>&1 \
  | grep -v "Running pip as the 'root' user" || true
"$PYTHON" - <<'PY'
import pyarrow, pytest, pysam, scikit_build_core  # noqa: F401
assert pyarrow.__version__.startswith("26."), pyarrow.__version__
PY

# minimap2 2.30: the C sources inside the mappy 2.30 source archive, compiled
# by our CMake project into a static position-independent library.
mm_dir="$here/third_party/mappy-2.30"
mm_sha256="a25448004558a28cb0d74fb1e55b6ffe9a78aa15dd6b2763630fbbabbaa97a27"
if [ ! -f "$mm_dir/minimap.h" ]; then
  echo "[deps] fetching the mappy 2.30 source archive"
  tmp="$(mktemp -d)"
  trap 'rm -rf "$tmp"' EXIT
  "$PYTHON" -m pip download -q --disable-pip-version-check --no-deps --no-binary :all: \
    --no-build-isolation "mappy==2.30" -d "$tmp" 2>&1 | grep -v "Running pip as the 'root' user" || true
  archive="$tmp/mappy-2.30.tar.gz"
  echo "$mm_sha256  $archive" | sha256sum -c --quiet -
  mkdir -p "$here/third_party"
  tar -xzf "$archive" -C "$here/third_party"
  grep -q 'MM_VERSION "2.30-r1287"' "$mm_dir/minimap.h"
fi
echo "[deps] ready"
