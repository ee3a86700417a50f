# quorvel_package(DEPS <targets...> [TEST_DEPS <targets...>] [EXTRA_SOURCES <files...>])
#
# Makes the static library of the package in the current source directory and, when the
# directory holds *_test.cc files, its test binary. The target name follows the folder
# path below src/: src/storage/corestore -> quorvel_storage_corestore. Public headers are
# included by their path below src/ ("storage/corestore/stored_json.h").
function(quorvel_package)
  cmake_parse_arguments(ARG "" "NAME" "DEPS;PRIVATE_DEPS;TEST_DEPS;EXTRA_SOURCES" ${ARGN})
  file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR}/src ${CMAKE_CURRENT_SOURCE_DIR})
  string(REPLACE "/" "_" flat ${rel})
  if(ARG_NAME)
    set(target ${ARG_NAME})
  else()
    set(target quorvel_${flat})
  endif()
  file(GLOB_RECURSE all_sources CONFIGURE_DEPENDS
    ${CMAKE_CURRENT_SOURCE_DIR}/*.cc ${CMAKE_CURRENT_SOURCE_DIR}/*.h)
  set(lib_sources "")
  set(test_sources "")
  foreach(src IN LISTS all_sources)
    file(RELATIVE_PATH srel ${CMAKE_CURRENT_SOURCE_DIR} ${src})
    # Nested packages (a folder with its own CMakeLists.txt) are not ours.
    get_filename_component(sdir ${src} DIRECTORY)
    set(owned TRUE)
    while(NOT sdir STREQUAL CMAKE_CURRENT_SOURCE_DIR)
      if(EXISTS ${sdir}/CMakeLists.txt)
        set(owned FALSE)
        break()
      endif()
      get_filename_component(sdir ${sdir} DIRECTORY)
    endwhile()
    if(NOT owned)
      continue()
    endif()
    if(src MATCHES "_test\\.cc$" OR src MATCHES "/testdata/")
      if(src MATCHES "\\.cc$")
        list(APPEND test_sources ${src})
      endif()
    elseif(src MATCHES "_fuzz\\.cc$")
      # fuzz targets are built only in the fuzzing tree
    else()
      list(APPEND lib_sources ${src})
    endif()
  endforeach()
  add_library(${target} STATIC ${lib_sources} ${ARG_EXTRA_SOURCES})
  target_include_directories(${target} PUBLIC ${CMAKE_SOURCE_DIR}/src ${CMAKE_BINARY_DIR}/src)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Werror)
  target_link_libraries(${target} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  set_target_properties(${target} PROPERTIES LINKER_LANGUAGE CXX)
  set(QUORVEL_PACKAGE_TARGET ${target} PARENT_SCOPE)
  if(test_sources)
    add_executable(${target}_test ${test_sources})
    target_compile_options(${target}_test PRIVATE -Wall -Wextra -Werror)
    target_link_libraries(${target}_test PRIVATE ${target} ${ARG_TEST_DEPS}
      GTest::gtest GTest::gmock GTest::gtest_main)
    set_target_properties(${target}_test PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${QUORVEL_TEST_DIR})
    gtest_discover_tests(${target}_test DISCOVERY_MODE PRE_TEST
      WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}
      PROPERTIES ENVIRONMENT "QUORVEL_SOURCE_DIR=${CMAKE_SOURCE_DIR};QUORVEL_BINARY_DIR=${CMAKE_BINARY_DIR}")
  endif()
endfunction()

# quorvel_program(<name> SOURCES <files...> DEPS <targets...>)
function(quorvel_program name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE -Wall -Wextra -Werror)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
endfunction()

# quorvel_bench(<name> SOURCES <files...> DEPS <targets...>): a benchmark in build/bench/.
function(quorvel_bench name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(bench_${name} ${ARG_SOURCES})
  target_compile_options(bench_${name} PRIVATE -Wall -Wextra -Werror)
  target_link_libraries(bench_${name} PRIVATE ${ARG_DEPS})
  set_target_properties(bench_${name} PROPERTIES OUTPUT_NAME ${name}
    RUNTIME_OUTPUT_DIRECTORY ${QUORVEL_BENCH_DIR})
endfunction()
