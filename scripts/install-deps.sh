#!/bin/sh
# Installs every build, test and demo dependency from Debian's archive.
# Idempotent: packages already present are left as they are, and apt-get
# is only consulted when something is missing.
set -eu

PACKAGES="
g++ cmake make pkg-config git
libtbb-dev
libopenblas64-openmp-dev
python3-dev python3-numpy python3-scipy python3-pytest pybind11-dev
python3-matplotlib python3-skimage python3-pywt python3-tqdm
python3-spectral python3-rasterio python3-h5py
python3-dask python3-distributed python3-xarray
googletest libgtest-dev libbenchmark-dev
unzip zip coreutils time
libcurl4-openssl-dev libssl-dev libgtk-3-dev
util-linux
openssl xvfb xauth imagemagick
"

missing=""
for p in $PACKAGES; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
        missing="$missing $p"
    fi
done

if [ -n "$missing" ]; then
    SUDO=""
    if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
    echo "install-deps: installing$missing"
    $SUDO apt-get update -q
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q --no-install-recommends $missing
fi
