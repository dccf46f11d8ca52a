# The renderer's golden tests draw colour glyphs from the font fixtures.
function(quorvane_render_fixture_deps)
  if(TARGET test_gpu_render_gpu AND TARGET fixtures_fonts)
    add_dependencies(test_gpu_render_gpu fixtures_fonts)
  endif()
endfunction()
cmake_language(DEFER CALL quorvane_render_fixture_deps)
