# Shared settings of the build scripts (sourced, not run).
top="${top:?}"
BUILD_DIR="${BUILD_DIR:-$top/build}"
JOBS="${JOBS:-$(nproc)}"
# Paths inside the checkout hash alike in any clone, so a fresh clone elsewhere still hits the cache.
export CCACHE_BASEDIR="$top"
export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/velmora-ccache}"
export CCACHE_NOHASHDIR=1
export CCACHE_MAXSIZE="${CCACHE_MAXSIZE:-5G}"
