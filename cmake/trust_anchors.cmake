# The roots wss servers are verified against: the bundle of Debian's ca-certificates, compiled
# into the executable, so nothing on the machine or in the environment can add to them.
set(QUORVANE_TRUST_BUNDLE /etc/ssl/certs/ca-certificates.crt)
if(NOT EXISTS ${QUORVANE_TRUST_BUNDLE})
  message(FATAL_ERROR "${QUORVANE_TRUST_BUNDLE} is missing: run tools/setup.sh (ca-certificates)")
endif()
file(READ ${QUORVANE_TRUST_BUNDLE} QUORVANE_TRUST_PEM)
file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/generated/host/trust_anchor_bundle.inc
     CONTENT "R\"pem(@QUORVANE_TRUST_PEM@)pem\"\n" @ONLY)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${QUORVANE_TRUST_BUNDLE})
target_include_directories(quorvane_host PRIVATE ${CMAKE_BINARY_DIR}/generated)
