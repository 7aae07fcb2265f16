# Helpers that keep each layer's CMakeLists.txt to a few lines: sources are picked up by glob,
# so adding a file to a layer folder needs no edit here.

option(VELMORA_PCH "Precompiled headers for the test programs and their fakes" ON)

# velmora_layer(<name> [QT] [UIC] DEPS <targets...>)
# Builds velmora_<name> from every .cpp under the current folder. A layer with no sources yet is an
# INTERFACE library so that higher layers can already link it. UIC compiles the folder's Designer
# files: a form's header ui_<form>.h is made when a header or source of the layer includes it.
function(velmora_layer name)
  cmake_parse_arguments(L "QT;UIC" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  file(GLOB_RECURSE hdrs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.h)
  set(target velmora_${name})
  if(srcs)
    add_library(${target} STATIC ${srcs} ${hdrs})
    target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${target} PUBLIC ${L_DEPS})
    if(L_QT)
      set_target_properties(${target} PROPERTIES AUTOMOC ON)
    endif()
    if(L_UIC)
      file(GLOB_RECURSE forms CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.ui)
      target_sources(${target} PRIVATE ${forms})
      # Every form's texts go through one function that keeps the translation context "Form",
      # whatever namespace the form's class is in.
      set_target_properties(${target} PROPERTIES AUTOUIC ON AUTOUIC_OPTIONS
        "--tr;velmora::ui::pintrel::layout::form_tr;--include;ui/pintrel/layout/form_tr.h")
      # The forms' headers are read by the layer's users too (the screens' tests build them bare).
      target_include_directories(${target} PUBLIC $<BUILD_INTERFACE:${CMAKE_CURRENT_BINARY_DIR}/${target}_autogen/include>)
    endif()
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${target} INTERFACE ${L_DEPS})
  endif()
endfunction()

# velmora_tests(<name> [QT] DEPS <targets...> [SUBSET <label> <files...>])
# One GoogleTest program per test folder, every test registered with CTest under the label <name>.
# SUBSET labels the tests of the listed files (their suites, read from the files) <label> instead, for
# a run that takes only part of a program (ThreadSanitizer's, of a folder mixing widget tests with
# thread tests); a <label> that starts with <name> keeps them in `ctest -L <name>`. A suite may not be
# split between the listed files and the others.
function(velmora_tests name)
  cmake_parse_arguments(T "QT" "" "DEPS;SUBSET" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(NOT srcs)
    return()
  endif()
  set(target test_${name})
  add_executable(${target} ${srcs})
  target_link_libraries(${target} PRIVATE ${T_DEPS} GTest::gtest GTest::gmock)
  velmora_program(${target})
  # A folder with its own main.cpp (a QApplication for widget tests) brings its own entry point.
  if(NOT EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/main.cpp)
    target_link_libraries(${target} PRIVATE GTest::gtest_main)
  endif()
  if(T_QT)
    set_target_properties(${target} PROPERTIES AUTOMOC ON)
  endif()
  set(pch <gtest/gtest.h> <nlohmann/json.hpp>)
  if(velmora_fakes IN_LIST T_DEPS)
    list(APPEND pch <httplib.h>)
  endif()
  if(T_QT)
    list(APPEND pch <QCoreApplication> <QObject> <QString> <QTimer>)
    if(Qt6::Test IN_LIST T_DEPS)
      list(APPEND pch <QSignalSpy> <QTest>)
    endif()
    if(velmora_ui IN_LIST T_DEPS)
      list(APPEND pch <QApplication> <QLabel> <QPushButton> <QWidget>)
    endif()
  endif()
  if(VELMORA_PCH AND NOT T_QT AND velmora_fakes IN_LIST T_DEPS)
    # The plain programs on the fakes share one header, built once beside a stub file with only
    # what they all have (the fakes and GoogleTest): a program's own definitions are never in it.
    if(NOT TARGET velmora_test_pch)
      file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/velmora_test_pch.cpp CONTENT "// Builds the shared test header.\n")
      add_library(velmora_test_pch OBJECT ${CMAKE_BINARY_DIR}/velmora_test_pch.cpp)
      target_link_libraries(velmora_test_pch PRIVATE velmora_fakes GTest::gtest GTest::gmock)
      velmora_precompile(velmora_test_pch ${pch})
    endif()
    target_precompile_headers(${target} REUSE_FROM velmora_test_pch)
    velmora_pch_flags(${target})
  else()
    velmora_precompile(${target} ${pch})
  endif()
  set(discovery ${target} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60)
  set(properties ENVIRONMENT "QT_QPA_PLATFORM=offscreen" TIMEOUT 120)
  if(NOT T_SUBSET)
    gtest_discover_tests(${discovery} PROPERTIES ${properties} LABELS ${name})
    return()
  endif()
  list(POP_FRONT T_SUBSET label)
  set(listed)
  set(others)
  foreach(src IN LISTS srcs)
    file(RELATIVE_PATH rel ${CMAKE_CURRENT_SOURCE_DIR} ${src})
    file(STRINGS ${src} lines REGEX "^TEST(_F)?\\([A-Za-z0-9_]+,")
    list(TRANSFORM lines REPLACE "^TEST(_F)?\\(([A-Za-z0-9_]+),.*" "\\2")
    list(FILTER lines INCLUDE REGEX "^[A-Za-z0-9_]+$")
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${src})  # a new suite re-runs CMake
    if(rel IN_LIST T_SUBSET)
      list(APPEND listed ${lines})
      list(REMOVE_ITEM T_SUBSET ${rel})
    else()
      list(APPEND others ${lines})
    endif()
  endforeach()
  if(T_SUBSET)
    message(FATAL_ERROR "velmora_tests(${name}): no such test file: ${T_SUBSET}")
  endif()
  list(REMOVE_DUPLICATES listed)
  foreach(suite IN LISTS listed)
    if(suite IN_LIST others)
      message(FATAL_ERROR "velmora_tests(${name}): suite ${suite} is in files both with and without ${label}")
    endif()
  endforeach()
  list(TRANSFORM listed APPEND ".*")
  list(JOIN listed ":" filter)
  gtest_discover_tests(${discovery} TEST_FILTER "${filter}" PROPERTIES ${properties} LABELS ${label})
  gtest_discover_tests(${discovery} TEST_FILTER "-${filter}" PROPERTIES ${properties} LABELS ${name})
endfunction()

# velmora_program(<target>)
# What every executable of the project gets: in a sanitizer build, the runtimes' default options.
function(velmora_program target)
  if(TARGET velmora_sanitizer_options)
    target_link_libraries(${target} PRIVATE velmora_sanitizer_options)
  endif()
endfunction()

# velmora_precompile(<target> <headers...>)
# Precompiles the headers most files of a target parse (the test programs: GoogleTest, JSON, the
# fakes' HTTP server, Qt) together with the standard library, once per target: with two cores a
# cold build spends most of its time parsing them again for every file. Turned off with
# -DVELMORA_PCH=OFF. ccache caches files built on a precompiled header only with the sloppiness
# below (no file here defines a macro ahead of its includes or uses __DATE__/__TIME__).
function(velmora_precompile target)
  if(NOT VELMORA_PCH)
    return()
  endif()
  target_precompile_headers(${target} PRIVATE
    <algorithm> <atomic> <chrono> <filesystem> <fstream> <functional> <map> <memory> <mutex> <optional>
    <sstream> <string> <string_view> <thread> <vector> ${ARGN})
  velmora_pch_flags(${target})
endfunction()

# What a target built on a precompiled header needs besides it.
function(velmora_pch_flags target)
  # GCC 12 reports its known false array and string-copy bounds warnings inside the standard
  # library's std::string when the library comes from a precompiled header (the same files built
  # without one are clean); later releases fixed them.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    target_compile_options(${target} PRIVATE -Wno-array-bounds -Wno-stringop-overflow -Wno-stringop-overread
      -Wno-restrict)
  endif()
  if(CMAKE_CXX_COMPILER_LAUNCHER MATCHES "ccache")
    set_target_properties(${target} PROPERTIES CXX_COMPILER_LAUNCHER
      "env;CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime;${CMAKE_CXX_COMPILER_LAUNCHER}")
  endif()
endfunction()
