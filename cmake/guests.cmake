# The bundled guests, built with the pinned AssemblyScript compiler into the build tree:
# - the shell module, quorvane.wasm beside the executable. Its static data starts at 64 KiB,
#   above the input block, the result texts and the console text grid the host reads, and its
#   memory starts at 16 MiB so the command buffer at 14 MiB is in range; it never allocates, so
#   it never grows into the mods linked at 16 MiB.
# - the demo card game, a mod in mods/cards/ built like every mod (its module is
#   mods/cards/build/cards.wasm, where opening a game by name looks): its folder holds the host's
#   env.ts, it imports the shell's memory and is linked at 16 MiB, and it asks for 17 MiB so its
#   allocator starts with room above its data.
# - quorvane.toml beside the module, which autoloads the card game.
set(GUEST_ASC ${CMAKE_SOURCE_DIR}/node_modules/.bin/asc)
if(NOT EXISTS ${GUEST_ASC})
  message(FATAL_ERROR "asc is missing: run tools/setup.sh")
endif()
set(GUEST_SRC ${CMAKE_SOURCE_DIR}/guests)

# The shell's sources and failure.ts meet in one folder of the build tree: failure.ts is the
# host's rule for a reply that reports a failure (src/agent/reply_failure.h), written out as
# AssemblyScript by a small program built from just that header.
set(GUEST_SHELL_WASM ${CMAKE_BINARY_DIR}/quorvane.wasm)
set(GUEST_SHELL_DIR ${CMAKE_BINARY_DIR}/guests/shell)
set(GUEST_SHELL_FAILURE_TS ${GUEST_SHELL_DIR}/failure.ts)
add_executable(write_failure_ts ${CMAKE_SOURCE_DIR}/tools/write_failure_ts.cpp)
target_include_directories(write_failure_ts PRIVATE ${CMAKE_SOURCE_DIR}/src)
target_compile_options(write_failure_ts PRIVATE ${QUORVANE_WARNINGS})
add_custom_command(OUTPUT ${GUEST_SHELL_FAILURE_TS}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${GUEST_SHELL_DIR}
  COMMAND write_failure_ts ${GUEST_SHELL_FAILURE_TS}
  DEPENDS write_failure_ts
  COMMENT "failure.ts for the shell module" VERBATIM)
file(GLOB GUEST_SHELL_SOURCES CONFIGURE_DEPENDS ${GUEST_SRC}/shell/*.ts)
set(GUEST_SHELL_COPIES)
foreach(src ${GUEST_SHELL_SOURCES})
  get_filename_component(name ${src} NAME)
  add_custom_command(OUTPUT ${GUEST_SHELL_DIR}/${name}
    COMMAND ${CMAKE_COMMAND} -E copy_if_different ${src} ${GUEST_SHELL_DIR}/${name}
    DEPENDS ${src} VERBATIM)
  list(APPEND GUEST_SHELL_COPIES ${GUEST_SHELL_DIR}/${name})
endforeach()
add_custom_command(OUTPUT ${GUEST_SHELL_WASM}
  COMMAND ${GUEST_ASC} index.ts -o ${GUEST_SHELL_WASM}
          --runtime stub -O3 --memoryBase 65536 --initialMemory 256
  WORKING_DIRECTORY ${GUEST_SHELL_DIR}
  DEPENDS ${GUEST_SHELL_COPIES} ${GUEST_SHELL_FAILURE_TS} ${GUEST_ASC}
  COMMENT "asc guests/shell -> quorvane.wasm" VERBATIM)

# The mod's sources and env.ts meet in one folder of the build tree, as in a mod's own folder.
set(GUEST_CARDS_DIR ${CMAKE_BINARY_DIR}/guests/cards)
set(GUEST_CARDS_WASM ${CMAKE_BINARY_DIR}/mods/cards/build/cards.wasm)
set(GUEST_ENV_TS ${GUEST_CARDS_DIR}/env.ts)
# The declaration texts come from the host's guest interface table and the texts around it
# (env_ts.cmake), through a small program built from just those sources, so writing them needs
# none of the host's libraries.
add_executable(write_env_ts ${CMAKE_SOURCE_DIR}/tools/write_env_ts.cpp ${CMAKE_SOURCE_DIR}/src/host/env_ts.cpp
               ${CMAKE_SOURCE_DIR}/src/host/guest_interface.cpp ${ENV_TS_TEXTS})
target_include_directories(write_env_ts PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_BINARY_DIR}/generated)
target_compile_options(write_env_ts PRIVATE ${QUORVANE_WARNINGS})
add_custom_command(OUTPUT ${GUEST_ENV_TS}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${GUEST_CARDS_DIR}
  COMMAND write_env_ts mods ${GUEST_ENV_TS}
  DEPENDS write_env_ts
  COMMENT "env.ts for the bundled mods" VERBATIM)
file(GLOB GUEST_CARDS_SOURCES CONFIGURE_DEPENDS ${GUEST_SRC}/cards/*.ts)
set(GUEST_CARDS_COPIES)
foreach(src ${GUEST_CARDS_SOURCES})
  get_filename_component(name ${src} NAME)
  add_custom_command(OUTPUT ${GUEST_CARDS_DIR}/${name}
    COMMAND ${CMAKE_COMMAND} -E copy_if_different ${src} ${GUEST_CARDS_DIR}/${name}
    DEPENDS ${src} VERBATIM)
  list(APPEND GUEST_CARDS_COPIES ${GUEST_CARDS_DIR}/${name})
endforeach()
add_custom_command(OUTPUT ${GUEST_CARDS_WASM}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/mods/cards/build
  COMMAND ${GUEST_ASC} index.ts -o ${GUEST_CARDS_WASM} -O3 --importMemory --memoryBase 16777216 --initialMemory 272
  WORKING_DIRECTORY ${GUEST_CARDS_DIR}
  DEPENDS ${GUEST_CARDS_COPIES} ${GUEST_ENV_TS} ${GUEST_ASC}
  COMMENT "asc guests/cards -> mods/cards/build/cards.wasm" VERBATIM)

# The card game's flip sound, written by a script rather than shipped.
set(GUEST_CARDS_FLIP ${CMAKE_BINARY_DIR}/mods/cards/flip.wav)
add_custom_command(OUTPUT ${GUEST_CARDS_FLIP}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/mods/cards
  COMMAND python3 ${GUEST_SRC}/cards/make_flip_wav.py ${GUEST_CARDS_FLIP}
  DEPENDS ${GUEST_SRC}/cards/make_flip_wav.py
  COMMENT "guests/cards/make_flip_wav.py -> mods/cards/flip.wav" VERBATIM)

set(GUEST_CONFIG ${CMAKE_BINARY_DIR}/quorvane.toml)
add_custom_command(OUTPUT ${GUEST_CONFIG}
  COMMAND ${CMAKE_COMMAND} -E copy ${GUEST_SRC}/quorvane.toml ${GUEST_CONFIG}
  DEPENDS ${GUEST_SRC}/quorvane.toml VERBATIM)

add_custom_target(guests ALL DEPENDS ${GUEST_SHELL_WASM} ${GUEST_CARDS_WASM} ${GUEST_CARDS_FLIP} ${GUEST_CONFIG})

# The tests that run the built guests need them.
quorvane_test_needs(guests desktop/demo_e2e shell/guests desktop/serve_e2e)
