# Bounded libFuzzer runs over the parsers and decoders of outside input (clang, ASan, UBSan),
# 20 s per target: one clang build of fuzz/parsers shared by all of them (fuzz_parsers_build, a
# fixture the runs wait for), then one test per fuzz/parsers/NAME_fuzz.cpp. Label fuzz, as
# fuzz_decode_sound: `ctest -L fuzz` runs them alone, `ctest -LE fuzz` leaves them out;
# tools/fuzz.sh NAME SECONDS runs one for longer.
find_program(QUORVANE_CLANGXX clang++)
if(QUORVANE_CLANGXX)
  set(parser_fuzz_dir ${CMAKE_BINARY_DIR}/fuzz-parsers)
  add_test(NAME fuzz_parsers_build COMMAND ${CMAKE_SOURCE_DIR}/tools/fuzz.sh --build ${parser_fuzz_dir})
  # The sanitized build competes with the whole suite for the cores: it compiles on as many as
  # ctest counts it for, at most six of those this process may use (nproc follows taskset, the
  # host's core count does not), and starts first, so the runs that wait for it spread among the
  # rest of the suite instead of ending it.
  execute_process(COMMAND nproc OUTPUT_VARIABLE quorvane_cores OUTPUT_STRIP_TRAILING_WHITESPACE)
  set(quorvane_fuzz_jobs 6)
  if(quorvane_cores LESS quorvane_fuzz_jobs)
    set(quorvane_fuzz_jobs ${quorvane_cores})
  endif()
  set_tests_properties(fuzz_parsers_build PROPERTIES LABELS fuzz TIMEOUT 1500 FIXTURES_SETUP fuzz_parsers
                       PROCESSORS ${quorvane_fuzz_jobs} COST 10000
                       ENVIRONMENT QUORVANE_FUZZ_JOBS=${quorvane_fuzz_jobs})
  file(GLOB parser_fuzzers CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/fuzz/parsers/*_fuzz.cpp)
  foreach(source ${parser_fuzzers})
    get_filename_component(name ${source} NAME)
    string(REGEX REPLACE "_fuzz\\.cpp$" "" name ${name})
    add_test(NAME fuzz_${name} COMMAND ${CMAKE_SOURCE_DIR}/tools/fuzz.sh ${name} 20 ${parser_fuzz_dir})
    set_tests_properties(fuzz_${name} PROPERTIES LABELS fuzz TIMEOUT 300 FIXTURES_REQUIRED fuzz_parsers)
  endforeach()
endif()
