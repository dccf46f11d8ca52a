# The start-up end-to-end test runs the executable over shell modules assembled from the host
# fixtures (the window-mode test over one of the shell's), which its own folder's fixture target does not build. The test targets are defined
# after this file is included, so the dependency is added once the directory is processed.
function(quorvane_desktop_e2e_fixture_deps)
  if(TARGET test_desktop_startup_e2e AND TARGET fixtures_host)
    add_dependencies(test_desktop_startup_e2e fixtures_host)
  endif()
  # The hot-load runs drive the probe shell of the privileged fixtures.
  if(TARGET test_desktop_mod_reloads_e2e AND TARGET fixtures_privileged)
    add_dependencies(test_desktop_mod_reloads_e2e fixtures_privileged)
  endif()
  if(TARGET test_desktop_window_mode_window AND TARGET fixtures_shell)
    add_dependencies(test_desktop_window_mode_window fixtures_shell)
  endif()
endfunction()
cmake_language(DEFER CALL quorvane_desktop_e2e_fixture_deps)
