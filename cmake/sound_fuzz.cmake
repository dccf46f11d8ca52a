# A bounded libFuzzer run over decode_sound (clang, ASan, UBSan; the audio fixtures as seeds),
# built by fuzz/decode_sound.sh in a folder of its own. Label fuzz: `ctest -L fuzz` runs it alone,
# `ctest -LE fuzz` leaves it out.
find_program(QUORVANE_CLANGXX clang++)
if(QUORVANE_CLANGXX)
  add_test(NAME fuzz_decode_sound
           COMMAND ${CMAKE_SOURCE_DIR}/fuzz/decode_sound.sh 20 ${CMAKE_BINARY_DIR}/fuzz-sound)
  # Eleven sanitized compiles, cached after the first run, compete with the whole suite for the cores.
  # Its compiles run side by side on as many cores as the parser build's (cmake/parser_fuzz.cmake).
  if(NOT DEFINED quorvane_fuzz_jobs)
    execute_process(COMMAND nproc OUTPUT_VARIABLE quorvane_fuzz_jobs OUTPUT_STRIP_TRAILING_WHITESPACE)
  endif()
  set_tests_properties(fuzz_decode_sound PROPERTIES LABELS fuzz TIMEOUT 900
                       ENVIRONMENT QUORVANE_FUZZ_JOBS=${quorvane_fuzz_jobs})
endif()
