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
  acl  # tests only: setfacl, for results shared by an access ACL
  strace  # tests only: the genome's opens counted over a run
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

# Says what failed and stops.
fail() {
  echo "[deps] failed: $*" >&2
  exit 1
}

# Ctrl-C stops the step that runs and its own failure message would blame
# that step: say it was interrupted instead (a fetch's folder is removed on
# the way out).
trap 'echo "[deps] interrupted: run the set-up again to finish it" >&2; exit 130' INT

# Runs pip quietly, dropping only its warning about running as root; returns
# pip's own status, so that a failure is seen where it happens. The filter
# ignores Ctrl-C, so that what pip says as it stops still comes through.
pip_quiet() {
  "$PYTHON" -m pip "$@" -q --disable-pip-version-check 2>&1 \
    | { trap '' INT; grep -v "Running pip as the 'root' user" || true; }
}

# Python side: the build backend, Arrow/Parquet (headers and libraries come
# from the pyarrow wheel) and the test tools.
pip_quiet install -r "$here/requirements-dev.txt" \
  || fail "pip could not install requirements-dev.txt into $PYTHON (pip's message is above)"
"$PYTHON" - <<'PY' || fail "$PYTHON lacks a package of requirements-dev.txt after pip installed them (above)"
import pyarrow, pytest, pysam, scikit_build_core  # noqa: F401
assert pyarrow.__version__.startswith("26."), pyarrow.__version__
PY

# minimap2 2.30: the C sources inside the mappy 2.30 source archive, compiled
# by our CMake project into a static position-independent library. pip reads
# the archive's metadata before it keeps it, which runs the archive's build
# backend: pip sets that up in a throwaway environment of its own (wheels of
# setuptools, wheel and Cython), so the Python given needs none of them. The
# archive is unpacked beside its final place and renamed there once checked,
# so an interrupted fetch never leaves a partial copy that looks complete.
mm_dir="$here/third_party/mappy-2.30"
mm_sha256="a25448004558a28cb0d74fb1e55b6ffe9a78aa15dd6b2763630fbbabbaa97a27"

# The start time of process $1 (clock ticks after boot), or nothing once it
# has ended.
start_of() {
  local stat
  stat="$(cat "/proc/$1/stat" 2>/dev/null)" || return 0
  stat="${stat##*) }"
  # shellcheck disable=SC2086
  set -- $stat
  echo "${20}"
}
boot_id="$(cat /proc/sys/kernel/random/boot_id 2>/dev/null || echo unknown)"
made_by=".made-by"

# A set-up killed while fetching leaves its folder: the next one removes it,
# only where it is known for a set-up's own by more than its name (the
# caller's alone, holding its maker's record of the folder itself) and its
# maker has ended. Anything else of that name stays.
for old in "$here"/third_party/.fetch.??????; do
  [ -d "$old" ] && [ ! -L "$old" ] && [ -O "$old" ] && [ "$(stat -c %a "$old")" = 700 ] || continue
  record="$old/$made_by"
  [ -f "$record" ] && [ ! -L "$record" ] && [ -O "$record" ] || continue
  read -r inode boot pid start < "$record" || continue
  [ "$inode" = "$(stat -c %i "$old")" ] || continue
  if [ "$boot" = "$boot_id" ] && [ -n "$pid" ] && [ "$(start_of "$pid")" = "$start" ]; then continue; fi
  rm -rf -- "$old"
done

if [ ! -f "$mm_dir/minimap.h" ]; then
  if [ -e "$mm_dir" ]; then
    fail "$mm_dir exists without minimap.h (an incomplete copy?): remove it and run again"
  fi
  echo "[deps] fetching the mappy 2.30 source archive"
  mkdir -p "$here/third_party"
  tmp="$(mktemp -d "$here/third_party/.fetch.XXXXXX")"
  trap 'rm -rf "$tmp"' EXIT
  echo "$(stat -c %i "$tmp") $boot_id $$ $(start_of $$)" > "$tmp/$made_by"
  pip_quiet download --no-deps --no-binary mappy "mappy==2.30" -d "$tmp" \
    || fail "pip could not fetch the mappy 2.30 source archive (pip's message is above)"
  archive="$tmp/mappy-2.30.tar.gz"
  [ -f "$archive" ] \
    || fail "pip left no mappy-2.30.tar.gz (it left: $(ls -A "$tmp" | { grep -vxF "$made_by" || true; } | tr '\n' ' '))"
  got="$(sha256sum "$archive" | cut -d' ' -f1)"
  [ "$got" = "$mm_sha256" ] \
    || fail "the mappy 2.30 source archive's SHA-256 is $got, not the expected $mm_sha256"
  # The files become the caller's: as root, tar would keep the archive's
  # owner (an account of the machine it was made on).
  tar --no-same-owner -xzf "$archive" -C "$tmp" || fail "could not unpack $archive"
  grep -q 'MM_VERSION "2.30-r1287"' "$tmp/mappy-2.30/minimap.h" \
    || fail "the archive's minimap.h does not declare minimap2 version 2.30-r1287"
  # A set-up running at the same time may have put its copy there first.
  mv -T "$tmp/mappy-2.30" "$mm_dir" 2>/dev/null || [ -f "$mm_dir/minimap.h" ] \
    || fail "could not move the unpacked sources to $mm_dir"
fi
echo "[deps] ready"
