# Sourced by the build scripts from the source tree's root: compile through ccache when it is
# installed, and so that a checkout in another folder (a fresh CI clone) hits what this one cached.
# Sets CCACHE_LAUNCHER to the CMake arguments that select it (empty without ccache).
CCACHE_LAUNCHER=()
if command -v ccache >/dev/null; then
  CCACHE_LAUNCHER=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  # Paths below the checkout are hashed relative to the build directory, and the build directory
  # itself is not hashed; debug information then names the folder of the build that filled the cache.
  export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$PWD}
  export CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-1}
fi
