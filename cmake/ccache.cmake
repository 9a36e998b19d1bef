# Compiling through ccache. Its cache stays in ccache's own folder (~/.cache/ccache unless
# configured), outside the build and the clone, so a later build on the machine reuses it.
# ccache caches a compile that uses a precompiled header only with this sloppiness: the
# header's macros and time stamps are not part of what it hashes.
find_program(CORVANE_CCACHE_PROGRAM ccache REQUIRED)
find_program(CORVANE_ENV_PROGRAM env REQUIRED)
set(corvane_launcher ${CORVANE_ENV_PROGRAM}
  CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
  ${CORVANE_CCACHE_PROGRAM})
set(CMAKE_C_COMPILER_LAUNCHER ${corvane_launcher})
set(CMAKE_CXX_COMPILER_LAUNCHER ${corvane_launcher})
