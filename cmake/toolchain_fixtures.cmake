# Mods of the headless test runner's tests, written in AssemblyScript against the host's env.ts
# and built as every mod is (imported memory, linked at 16 MiB), into fixtures/toolchain/as/.
set(TOOLCHAIN_AS_SRC ${CMAKE_SOURCE_DIR}/tests/fixtures/toolchain/as)
set(TOOLCHAIN_AS_DIR ${CMAKE_BINARY_DIR}/fixtures/toolchain/as)
set(TOOLCHAIN_AS_ENV_TS ${TOOLCHAIN_AS_DIR}/env.ts)
add_custom_command(OUTPUT ${TOOLCHAIN_AS_ENV_TS}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${TOOLCHAIN_AS_DIR}
  COMMAND write_env_ts mods ${TOOLCHAIN_AS_ENV_TS}
  DEPENDS write_env_ts VERBATIM)
set(TOOLCHAIN_AS_OUTPUTS)
foreach(name many_rects text_then_rects)
  set(src ${TOOLCHAIN_AS_DIR}/${name}.ts)
  set(out ${TOOLCHAIN_AS_DIR}/${name}.wasm)
  add_custom_command(OUTPUT ${src}
    COMMAND ${CMAKE_COMMAND} -E copy_if_different ${TOOLCHAIN_AS_SRC}/${name}.ts ${src}
    DEPENDS ${TOOLCHAIN_AS_SRC}/${name}.ts VERBATIM)
  add_custom_command(OUTPUT ${out}
    COMMAND ${CMAKE_SOURCE_DIR}/node_modules/.bin/asc ${name}.ts -o ${out} -O3
            --importMemory --memoryBase 16777216 --initialMemory 272
    WORKING_DIRECTORY ${TOOLCHAIN_AS_DIR}
    DEPENDS ${src} ${TOOLCHAIN_AS_ENV_TS} COMMENT "asc ${name}.ts against env.ts" VERBATIM)
  list(APPEND TOOLCHAIN_AS_OUTPUTS ${out})
endforeach()
add_custom_target(toolchain_as_fixtures DEPENDS ${TOOLCHAIN_AS_OUTPUTS})
if(TARGET fixtures_toolchain)
  add_dependencies(fixtures_toolchain toolchain_as_fixtures)
endif()

# The runner's tests also run the bundled demo game.
quorvane_test_needs(guests toolchain/mod_test)
