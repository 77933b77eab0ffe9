# Every *_fuzz.cpp beside this file is one libFuzzer program, build-fuzz/fuzz/fuzz_<name>,
# linked with the shared helpers (fuzz.cpp) and every module library of the build, of which the
# linker keeps what the target uses. Only the fuzz build reads this file (see project.cmake).
set(_dir "${CMAKE_CURRENT_LIST_DIR}")
# libidn2 too: the comparison with Node asks it which code points its tables hold.
pkg_check_modules(QV_FUZZ_IDN2 REQUIRED IMPORTED_TARGET libidn2)
add_library(qv_fuzz_support STATIC "${_dir}/fuzz.cpp")
target_link_libraries(qv_fuzz_support PUBLIC qv_support PkgConfig::QV_FUZZ_IDN2)
target_compile_definitions(qv_fuzz_support PRIVATE QV_SHARED_DIR="${QV_SHARED_DIR}")

# The check of calls through function pointers of another type is left out: clang 14 cannot
# compile it in coroutines ("Cannot represent a difference across sections"). It has to come
# after the project's -fsanitize=undefined, so it is added to each target here.
set(_libs "")
foreach(lib qv_desktop qv_app_update qv_folder_watch qv_config qv_platform qv_support)
  if(TARGET ${lib})
    list(APPEND _libs ${lib})
    target_compile_options(${lib} PRIVATE -fno-sanitize=function)
  endif()
endforeach()

add_custom_target(qv_fuzz_targets)
file(GLOB _sources CONFIGURE_DEPENDS "${_dir}/*_fuzz.cpp")
foreach(src ${_sources})
  get_filename_component(name "${src}" NAME_WE)
  string(REGEX REPLACE "_fuzz$" "" name "${name}")
  add_executable(fuzz_${name} "${src}")
  target_link_libraries(fuzz_${name} PRIVATE qv_fuzz_support ${_libs})
  target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer)
  set_target_properties(fuzz_${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/fuzz")
  add_dependencies(qv_fuzz_targets fuzz_${name})
endforeach()
