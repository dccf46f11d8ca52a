# The renderer's golden tests draw colour glyphs from the font fixtures.
if(TARGET fixtures_fonts)
  quorvane_test_needs(fixtures_fonts gpu/render_gpu)
endif()
