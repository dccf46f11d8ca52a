# AssemblyScript fixtures of the wasm tests, compiled with the pinned compiler into
# fixtures/wasm/as/ of the build tree: each source once as a module with its own memory, and
# once built like a mod (imported memory, static data at 16 MiB).
set(ASC_BIN ${CMAKE_SOURCE_DIR}/node_modules/.bin/asc)
if(NOT EXISTS ${ASC_BIN})
  message(FATAL_ERROR "asc is missing: run tools/setup.sh")
endif()

set(ASC_FIXTURE_SOURCES compute)
set(ASC_FIXTURE_OUTPUTS)
set(ASC_OUT_DIR ${CMAKE_BINARY_DIR}/fixtures/wasm/as)
foreach(name ${ASC_FIXTURE_SOURCES})
  set(src ${CMAKE_SOURCE_DIR}/tests/fixtures/wasm/as/${name}.ts)
  set(own ${ASC_OUT_DIR}/${name}.wasm)
  set(imported ${ASC_OUT_DIR}/${name}_imported_memory.wasm)
  add_custom_command(OUTPUT ${own}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${ASC_OUT_DIR}
    COMMAND ${ASC_BIN} ${src} -o ${own} --runtime stub -O3
    DEPENDS ${src} COMMENT "asc ${name}.ts" VERBATIM)
  add_custom_command(OUTPUT ${imported}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${ASC_OUT_DIR}
    COMMAND ${ASC_BIN} ${src} -o ${imported} --runtime stub -O3
            --importMemory --memoryBase 16777216 --initialMemory 272
    DEPENDS ${src} COMMENT "asc ${name}.ts (imported memory)" VERBATIM)
  list(APPEND ASC_FIXTURE_OUTPUTS ${own} ${imported})
endforeach()
add_custom_target(asc_fixtures DEPENDS ${ASC_FIXTURE_OUTPUTS})
if(TARGET fixtures_wasm)
  add_dependencies(fixtures_wasm asc_fixtures)
endif()
