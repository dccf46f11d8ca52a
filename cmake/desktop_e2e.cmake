# The start-up end-to-end test runs the executable over shell modules assembled from the host
# fixtures, which its own folder's fixture target does not build. The test targets are defined
# after this file is included, so the dependency is added once the directory is processed.
function(quorvane_desktop_e2e_fixture_deps)
  if(TARGET test_desktop_startup_e2e AND TARGET fixtures_host)
    add_dependencies(test_desktop_startup_e2e fixtures_host)
  endif()
endfunction()
cmake_language(DEFER CALL quorvane_desktop_e2e_fixture_deps)
