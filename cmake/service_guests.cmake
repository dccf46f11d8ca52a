# The bundled services, each built like a service's own folder: its sources meet the services'
# env.ts in one folder of the build tree, and the module lands in
# build/services/<name>/build/<name>.wasm with the service's fixtures beside it, where serve mode
# and the fixture runner look. Services import their memory (--importMemory): the host hands each
# request a memory from its thread's pool, and 20 pages hold the 1 MiB buffer of sqlQueryJson
# without growing it (a grown memory is not pooled again).
set(SERVICE_ENV_TS ${CMAKE_BINARY_DIR}/guests/services/env.ts)
# write_env_ts comes from guests.cmake, which the glob of cmake/*.cmake includes first.
add_custom_command(OUTPUT ${SERVICE_ENV_TS}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/guests/services
  COMMAND write_env_ts services ${SERVICE_ENV_TS}
  DEPENDS write_env_ts
  COMMENT "env.ts for the bundled services" VERBATIM)

function(quorvane_service_guest name)
  set(src ${CMAKE_SOURCE_DIR}/guests/services/${name})
  set(work ${CMAKE_BINARY_DIR}/guests/services/${name})
  set(home ${CMAKE_BINARY_DIR}/services/${name})
  set(wasm ${home}/build/${name}.wasm)
  set(inputs)
  add_custom_command(OUTPUT ${work}/env.ts
    COMMAND ${CMAKE_COMMAND} -E make_directory ${work}
    COMMAND ${CMAKE_COMMAND} -E copy_if_different ${SERVICE_ENV_TS} ${work}/env.ts
    DEPENDS ${SERVICE_ENV_TS} VERBATIM)
  list(APPEND inputs ${work}/env.ts)
  file(GLOB sources CONFIGURE_DEPENDS ${src}/*.ts)
  foreach(file ${sources})
    get_filename_component(file_name ${file} NAME)
    add_custom_command(OUTPUT ${work}/${file_name}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${work}
      COMMAND ${CMAKE_COMMAND} -E copy_if_different ${file} ${work}/${file_name}
      DEPENDS ${file} VERBATIM)
    list(APPEND inputs ${work}/${file_name})
  endforeach()
  add_custom_command(OUTPUT ${wasm}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${home}/build
    COMMAND ${GUEST_ASC} index.ts -o ${wasm} -O3 --runtime stub --importMemory --initialMemory 20
    WORKING_DIRECTORY ${work}
    DEPENDS ${inputs} ${GUEST_ASC}
    COMMENT "asc guests/services/${name} -> services/${name}/build/${name}.wasm" VERBATIM)
  set(outputs ${wasm})
  file(GLOB fixtures CONFIGURE_DEPENDS ${src}/fixtures/*.json)
  foreach(file ${fixtures})
    get_filename_component(file_name ${file} NAME)
    add_custom_command(OUTPUT ${home}/fixtures/${file_name}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${home}/fixtures
      COMMAND ${CMAKE_COMMAND} -E copy_if_different ${file} ${home}/fixtures/${file_name}
      DEPENDS ${file} VERBATIM)
    list(APPEND outputs ${home}/fixtures/${file_name})
  endforeach()
  add_custom_target(service_${name} DEPENDS ${outputs})
  add_dependencies(guests service_${name})
endfunction()

quorvane_service_guest(notes)
quorvane_service_guest(hello)

# The tests that run the bundled services need them built.
quorvane_test_needs(service_notes services/fixture_runner services/notes_service)
