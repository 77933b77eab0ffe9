# The fuzz build: scripts/fuzz configures the whole project into build-fuzz/ with clang,
# -DQV_SANITIZE=address (AddressSanitizer and UndefinedBehaviorSanitizer) and
# -DCMAKE_PROJECT_INCLUDE pointing here. CMake reads this file at the end of the top-level
# project() call, so the normal build never sees it: it adds the coverage instrumentation that
# libFuzzer steers by to every target, and defines the fuzz targets (targets.cmake) once the
# modules are defined.
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  message(FATAL_ERROR "the fuzz targets need clang (libFuzzer): -DCMAKE_CXX_COMPILER=clang++")
endif()
if(NOT QV_SANITIZE STREQUAL "address")
  message(FATAL_ERROR "the fuzz targets run under the sanitizers: -DQV_SANITIZE=address")
endif()
# Debian's asio looks for coroutines in clang only through libc++'s <experimental/coroutine>;
# clang 14 has them with libstdc++'s <coroutine> as well, which the platform's tasks use.
add_compile_definitions(ASIO_HAS_CO_AWAIT=1 ASIO_HAS_STD_COROUTINE=1)
# A report of undefined behaviour stops the run, so that libFuzzer keeps the input.
add_compile_options(-fsanitize=fuzzer-no-link -fno-sanitize-recover=undefined)
set(QV_FUZZ_DIR "${CMAKE_CURRENT_LIST_DIR}")
cmake_language(DEFER DIRECTORY "${CMAKE_SOURCE_DIR}" CALL include "${QV_FUZZ_DIR}/targets.cmake")
