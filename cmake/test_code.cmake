# Build settings of the test code: every target of the test folders that builds on
# corvane_test_support, directly or through another test library. The program and the
# libraries under test keep the build type's flags; so do the programs the tests start.

# Compiling the test programs dominated the build: a test file took 13-25 s at -O2 -g, about
# half of it code generation and most of the rest parsing the same library headers.
set(CORVANE_TEST_FLAGS "-O1 -g1" CACHE STRING
  "Compiler flags of the test code, after the build type's (empty: the build type's only)")

# Every target defined in `dir` and the folders below it.
function(corvane_targets_below dir out)
  get_directory_property(targets DIRECTORY ${dir} BUILDSYSTEM_TARGETS)
  get_directory_property(subdirs DIRECTORY ${dir} SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    corvane_targets_below(${sub} more)
    list(APPEND targets ${more})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

# The targets among `candidates` that link `root` or, transitively, another such target.
function(corvane_targets_on root candidates out)
  set(found ${root})
  set(grew TRUE)
  while(grew)
    set(grew FALSE)
    foreach(target IN LISTS candidates)
      if(target IN_LIST found)
        continue()
      endif()
      get_target_property(libs ${target} LINK_LIBRARIES)
      foreach(lib IN LISTS libs)
        if(lib IN_LIST found)
          list(APPEND found ${target})
          set(grew TRUE)
          break()
        endif()
      endforeach()
    endforeach()
  endwhile()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

# Gives the test code of `dir` the test flags and the one precompiled header that `owner`
# makes; the header is valid only for code compiled with the owner's flags and definitions.
function(corvane_set_up_test_code dir owner)
  corvane_targets_below(${dir} all)
  corvane_targets_on(${owner} "${all}" test_code)
  separate_arguments(flags UNIX_COMMAND "${CORVANE_TEST_FLAGS}")
  foreach(target IN LISTS test_code)
    # -pthread defines _REENTRANT; it comes with the flags of some libraries the tests use
    # (libvips), and the header must be made with the same definitions.
    target_compile_options(${target} PRIVATE ${flags} -pthread)
    if(NOT target STREQUAL owner)
      target_precompile_headers(${target} REUSE_FROM ${owner})
    endif()
  endforeach()
endfunction()
