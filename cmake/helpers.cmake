# velmar_strict_warnings(target...): a warning in the library's own code fails its build,
# so none slips in unseen. VELMAR_WERROR=OFF keeps them warnings (a newer compiler may
# warn where g++ 12 does not). Sanitizer builds keep them warnings too: g++ 12 warns
# falsely on the instrumented code (-Warray-bounds on the merge tracker's spans).
function(velmar_strict_warnings)
  if(VELMAR_WERROR AND NOT VELMAR_SANITIZE AND NOT VELMAR_TSAN)
    foreach(target ${ARGN})
      target_compile_options(${target} PRIVATE -Werror)
    endforeach()
  endif()
endfunction()

# velmar_gtest_dir(LIBS lib...): every *_test.cpp in the calling folder becomes one
# GoogleTest binary registered as one ctest test named <folder>.<file>.
function(velmar_gtest_dir)
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  get_filename_component(dir_name ${CMAKE_CURRENT_SOURCE_DIR} NAME)
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  foreach(src ${tests})
    get_filename_component(name ${src} NAME_WE)
    set(exe ${dir_name}_${name})
    add_executable(${exe} ${src})
    set_target_properties(${exe} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
    target_link_libraries(${exe} PRIVATE ${ARG_LIBS} velmar_test_support GTest::gtest GTest::gmock GTest::gtest_main)
    add_test(NAME ${dir_name}.${name} COMMAND ${exe})
  endforeach()
endfunction()

# velmar_bench_dir(LIBS lib...): every *_bench.cpp in the calling folder becomes one
# Google Benchmark binary (never part of ctest).
function(velmar_bench_dir)
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  file(GLOB benches CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_bench.cpp)
  foreach(src ${benches})
    get_filename_component(name ${src} NAME_WE)
    add_executable(${name} ${src})
    set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
    target_link_libraries(${name} PRIVATE ${ARG_LIBS} velmar_test_support benchmark::benchmark)
  endforeach()
endfunction()
