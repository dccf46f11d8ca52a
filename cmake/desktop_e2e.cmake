# The start-up end-to-end test runs the executable over shell modules assembled from the host
# fixtures (the window-mode test over one of the shell's, the hot-load runs over the probe shell
# of the privileged fixtures), which its own folder's fixture target does not build.
if(TARGET fixtures_host)
  quorvane_test_needs(fixtures_host desktop/startup_e2e)
endif()
if(TARGET fixtures_privileged)
  quorvane_test_needs(fixtures_privileged desktop/mod_reloads_e2e)
endif()
if(TARGET fixtures_shell)
  quorvane_test_needs(fixtures_shell desktop/window_mode_window)
endif()
