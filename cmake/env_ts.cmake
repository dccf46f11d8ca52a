# The texts of env.ts around the host's declarations are TypeScript files in src/host/env_ts/,
# edited as the guest code they are; the build turns each into a string literal that
# host/env_ts.cpp includes. write_env_ts (guests.cmake) compiles env_ts.cpp too.
set(ENV_TS_TEXTS)
foreach(name mods services)
  set(text ${CMAKE_SOURCE_DIR}/src/host/env_ts/${name}.ts)
  set(literal ${CMAKE_BINARY_DIR}/generated/host/env_ts/${name}.inc)
  add_custom_command(OUTPUT ${literal}
    COMMAND ${CMAKE_COMMAND} -DINPUT=${text} -DOUTPUT=${literal} -P ${CMAKE_SOURCE_DIR}/tools/embed_text.cmake
    DEPENDS ${text} ${CMAKE_SOURCE_DIR}/tools/embed_text.cmake
    COMMENT "src/host/env_ts/${name}.ts -> ${name}.inc" VERBATIM)
  list(APPEND ENV_TS_TEXTS ${literal})
endforeach()
target_sources(quorvane_host PRIVATE ${ENV_TS_TEXTS})
target_include_directories(quorvane_host PRIVATE ${CMAKE_BINARY_DIR}/generated)
