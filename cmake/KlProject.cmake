# Shared build settings and helpers for every library, program and test.

add_compile_options(-Wall -Wextra -Wno-unused-parameter)

# A faster linker where one is installed (scripts/install-deps installs mold): the tests alone link
# some 150 programs, which the default linker takes minutes over in a sanitizer build.
include(CheckLinkerFlag)
check_linker_flag(CXX "-fuse-ld=mold" KL_HAVE_MOLD)
if(KL_HAVE_MOLD)
  add_link_options(-fuse-ld=mold)
endif()

# The sanitizer preset (CMakePresets.json) keeps only functions and line tables as debug
# information (-g1): what the sanitizers' stack traces need, for a quarter less compile time; the
# debug preset keeps everything for a debugger.
#
# Extra options for the test programs' own test_*.cpp files only (not their helpers, stand-ins or
# the code under test). The sanitizer preset compiles them unoptimised: they are most of the
# build's compile time, and what they run is the code under test, which keeps its optimisation.
set(KL_TEST_BODY_OPTIONS "" CACHE STRING "Extra compile options for the tests' test_*.cpp files")

# kl_library(NAME DIR): one static library from every source file of a folder (and its
# subfolders), so that adding a file needs no edit here.
function(kl_library name)
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS
       ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  # A subfolder with a CMakeLists.txt of its own is a library of its own (src/platform/x11).
  file(GLOB_RECURSE nested CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*/CMakeLists.txt)
  foreach(list ${nested})
    get_filename_component(subdir ${list} DIRECTORY)
    list(FILTER sources EXCLUDE REGEX "^${subdir}/")
  endforeach()
  if(NOT sources)  # a library whose first files are still to come
    set(sources ${CMAKE_CURRENT_BINARY_DIR}/${name}_empty.cpp)
    file(WRITE ${sources} "// no sources yet\n")
  endif()
  add_library(${name} STATIC ${sources})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
endfunction()

# kl_tests(LABEL LIBS...): one test binary per test_*.cpp of the calling folder, registered
# with ctest and labelled by library. Helper sources (not test_*) in the folder are compiled once,
# into an object library that every binary of the folder links; its name is left in
# KL_TEST_HELPERS for the folder's own settings (empty when the folder has no helpers).
function(kl_tests label)
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/test_*.cpp)
  file(GLOB helpers CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  list(FILTER helpers EXCLUDE REGEX "/test_[^/]*\\.cpp$")
  set(helper_target "")
  if(helpers)
    file(RELATIVE_PATH folder ${CMAKE_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
    string(MAKE_C_IDENTIFIER "${folder}_helpers" helper_target)
    add_library(${helper_target} OBJECT ${helpers})
    target_link_libraries(${helper_target} PRIVATE ${ARGN} kl_testsupport GTest::gtest GTest::gmock Threads::Threads)
    target_include_directories(${helper_target} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/tests)
  endif()
  set(KL_TEST_HELPERS "${helper_target}" PARENT_SCOPE)
  if(KL_TEST_BODY_OPTIONS)
    set_source_files_properties(${tests} PROPERTIES COMPILE_OPTIONS "${KL_TEST_BODY_OPTIONS}")
  endif()
  foreach(src ${tests})
    get_filename_component(base ${src} NAME_WE)
    set(target ${label}_${base})
    add_executable(${target} ${src})
    target_link_libraries(${target} PRIVATE ${ARGN} ${helper_target} kl_testsupport GTest::gtest GTest::gmock
                          Threads::Threads)
    target_include_directories(${target} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/tests)
    # A test that calls GTEST_SKIP is reported as skipped, not passed (scripts/test fails on it).
    gtest_discover_tests(${target}
      PROPERTIES LABELS ${label} TIMEOUT 300 SKIP_REGULAR_EXPRESSION "\\[  SKIPPED \\]"
      DISCOVERY_TIMEOUT 60)
  endforeach()
endfunction()
