# The AssemblyScript compiler the executable runs for mod and service builds: two launchers
# beside it, `asc` (compiles its arguments once) and `asc-daemon` (a resident compiler answering
# one JSON line per request line), both over src/toolchain/asc_runner.mjs and the pinned
# compiler in node_modules. Paths are absolute and fixed at configure time, so the launchers
# work from any working folder and under an emptied environment. The build cache hashes the
# `asc` launcher, so the compiler version and a digest of the runner are written into it: a new
# compiler or runner invalidates every cached build.
find_program(NODE_EXECUTABLE node REQUIRED)
set(ASC_RUNNER ${CMAKE_SOURCE_DIR}/src/toolchain/asc_runner.mjs)
set(ASC_MODULE ${CMAKE_SOURCE_DIR}/node_modules/assemblyscript/dist/asc.js)
set(ASC_PACKAGE_JSON ${CMAKE_SOURCE_DIR}/node_modules/assemblyscript/package.json)
if(NOT EXISTS ${ASC_MODULE})
  message(FATAL_ERROR "assemblyscript is missing from node_modules: run tools/setup.sh")
endif()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${ASC_RUNNER} ${ASC_PACKAGE_JSON})
file(READ ${ASC_PACKAGE_JSON} asc_package)
string(JSON ASC_VERSION GET "${asc_package}" version)
file(SHA256 ${ASC_RUNNER} ASC_RUNNER_SHA256)
foreach(launcher asc asc-daemon)
  if(launcher STREQUAL "asc")
    set(mode "asc \"$@\"")
  else()
    set(mode "daemon")
  endif()
  set(staged ${CMAKE_BINARY_DIR}/launchers/${launcher})
  file(WRITE ${staged}
    "#!/bin/sh\n"
    "# assemblyscript ${ASC_VERSION}, runner sha256 ${ASC_RUNNER_SHA256}\n"
    "exec '${NODE_EXECUTABLE}' '${ASC_RUNNER}' '${ASC_MODULE}' ${mode}\n")
  file(COPY ${staged} DESTINATION ${CMAKE_BINARY_DIR}
    FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
endforeach()
