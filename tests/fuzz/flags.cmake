# Compiler settings of the fuzzing build (QVRN_FUZZ), included before any target exists.
# Which files carry the sanitizers and coverage is decided in tests/fuzz/CMakeLists.txt.
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  message(FATAL_ERROR "QVRN_FUZZ needs clang (libFuzzer); configure with CXX=clang++-14")
endif()

# Asio looks for clang's coroutines in libc++'s <experimental/coroutine>; with libstdc++
# they are the standard <coroutine>, which clang 14 supports.
add_compile_definitions(ASIO_HAS_CO_AWAIT=1 ASIO_HAS_STD_COROUTINE=1)

# Clang before 19 does not claim the concepts level that libstdc++'s <expected> asks for;
# give it a copy of that header it can compile (see expected_for_clang14.py).
if(CMAKE_CXX_COMPILER_VERSION VERSION_LESS 19)
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E echo "#include <expected>"
    COMMAND ${CMAKE_CXX_COMPILER} -std=c++2b -E -x c++ -
    OUTPUT_VARIABLE preprocessed ERROR_QUIET)
  string(REGEX MATCH "# 1 \"([^\"]*/expected)\"" found "${preprocessed}")
  if(NOT found)
    message(FATAL_ERROR "cannot find the standard library's <expected>")
  endif()
  set(compat_dir ${CMAKE_BINARY_DIR}/clang-compat)
  file(MAKE_DIRECTORY ${compat_dir})
  execute_process(
    COMMAND python3 ${CMAKE_CURRENT_LIST_DIR}/expected_for_clang14.py ${CMAKE_MATCH_1}
            ${compat_dir}/expected
    RESULT_VARIABLE patched)
  if(NOT patched EQUAL 0)
    message(FATAL_ERROR "could not adapt ${CMAKE_MATCH_1} for clang ${CMAKE_CXX_COMPILER_VERSION}")
  endif()
  include_directories(BEFORE ${compat_dir})
endif()
