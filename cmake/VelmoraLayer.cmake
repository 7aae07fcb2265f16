# Helpers that keep each layer's CMakeLists.txt to a few lines: sources are picked up by glob,
# so adding a file to a layer folder needs no edit here.

# velmora_layer(<name> [QT] DEPS <targets...>)
# Builds velmora_<name> from every .cpp under the current folder. A layer with no sources yet is an
# INTERFACE library so that higher layers can already link it.
function(velmora_layer name)
  cmake_parse_arguments(L "QT" "" "DEPS" ${ARGN})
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
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${target} INTERFACE ${L_DEPS})
  endif()
endfunction()

# velmora_tests(<name> [QT] DEPS <targets...>)
# One GoogleTest program per test folder, every test registered with CTest.
function(velmora_tests name)
  cmake_parse_arguments(T "QT" "" "DEPS" ${ARGN})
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
  target_compile_definitions(${target} PRIVATE
    VELMORA_TEST_DATA_DIR="${PROJECT_SOURCE_DIR}/tests/data"
    VELMORA_BIN_DIR="${CMAKE_RUNTIME_OUTPUT_DIRECTORY}")
  gtest_discover_tests(${target}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES ENVIRONMENT "QT_QPA_PLATFORM=offscreen" TIMEOUT 120 LABELS ${name})
endfunction()

# velmora_program(<target>)
# What every executable of the project gets: in a sanitizer build, the runtimes' default options.
function(velmora_program target)
  if(TARGET velmora_sanitizer_options)
    target_link_libraries(${target} PRIVATE velmora_sanitizer_options)
  endif()
endfunction()
