# The six built-in fonts are embedded in quorvane_gpu; three of them are built here from OFL
# sources by tools/make_fonts.py with fontTools. The same script makes the font fixtures of
# the tests (fixtures/fonts/ in the build tree).
find_program(QUORVANE_FONT_PYTHON python3 PATHS /usr/bin NO_DEFAULT_PATH REQUIRED)
execute_process(COMMAND ${QUORVANE_FONT_PYTHON} -c "import fontTools"
                RESULT_VARIABLE fonttools_missing OUTPUT_QUIET ERROR_QUIET)
if(fonttools_missing)
  message(FATAL_ERROR "fontTools is missing for ${QUORVANE_FONT_PYTHON}: run tools/setup.sh")
endif()

set(FONT_NPM ${CMAKE_SOURCE_DIR}/node_modules)
set(FONT_MONO ${FONT_NPM}/source-code-pro/OTF/SourceCodePro-Regular.otf)
set(FONT_CHUNKY ${FONT_NPM}/@expo-google-fonts/lilita-one/400Regular/LilitaOne_400Regular.ttf)
set(FONT_BODY ${FONT_NPM}/@expo-google-fonts/atkinson-hyperlegible/400Regular/AtkinsonHyperlegible_400Regular.ttf)
set(FONT_DISPLAY_A ${FONT_NPM}/@expo-google-fonts/bangers/400Regular/Bangers_400Regular.ttf)
set(FONT_DISPLAY_B ${FONT_NPM}/@expo-google-fonts/bungee/400Regular/Bungee_400Regular.ttf)
set(FONT_DISPLAY_COLOUR ${FONT_NPM}/@expo-google-fonts/titan-one/400Regular/TitanOne_400Regular.ttf)
foreach(font ${FONT_MONO} ${FONT_CHUNKY} ${FONT_BODY} ${FONT_DISPLAY_A} ${FONT_DISPLAY_B} ${FONT_DISPLAY_COLOUR})
  if(NOT EXISTS ${font})
    message(FATAL_ERROR "font ${font} is missing: run tools/setup.sh")
  endif()
endforeach()

set(FONT_OUT ${CMAKE_BINARY_DIR}/fonts)
set(FONT_EMBED_C ${FONT_OUT}/builtin_fonts_data.c)
add_custom_command(
  OUTPUT ${FONT_EMBED_C} ${FONT_OUT}/display_a.otf ${FONT_OUT}/display_b.otf ${FONT_OUT}/display_colour.ttf
  COMMAND ${QUORVANE_FONT_PYTHON} ${CMAKE_SOURCE_DIR}/tools/make_fonts.py builtin
          --out-dir ${FONT_OUT} --c-file ${FONT_EMBED_C}
          --mono ${FONT_MONO} --chunky ${FONT_CHUNKY} --body ${FONT_BODY}
          --display-a ${FONT_DISPLAY_A} --display-b ${FONT_DISPLAY_B} --display-colour ${FONT_DISPLAY_COLOUR}
  DEPENDS ${CMAKE_SOURCE_DIR}/tools/make_fonts.py ${FONT_MONO} ${FONT_CHUNKY} ${FONT_BODY}
          ${FONT_DISPLAY_A} ${FONT_DISPLAY_B} ${FONT_DISPLAY_COLOUR}
  COMMENT "building the built-in fonts" VERBATIM)
if(TARGET quorvane_gpu)
  get_target_property(gpu_kind quorvane_gpu TYPE)
  if(gpu_kind STREQUAL "STATIC_LIBRARY")
    target_sources(quorvane_gpu PRIVATE ${FONT_EMBED_C})
    # .incbin reads the fonts when the file is assembled: rebuild it when one changes.
    set_source_files_properties(${FONT_EMBED_C} PROPERTIES GENERATED TRUE
      OBJECT_DEPENDS "${FONT_MONO};${FONT_CHUNKY};${FONT_BODY};${FONT_OUT}/display_a.otf;${FONT_OUT}/display_b.otf;${FONT_OUT}/display_colour.ttf")
  endif()
endif()

set(FONT_FIXTURES ${CMAKE_BINARY_DIR}/fixtures/fonts)
set(FONT_FIXTURE_FILES ${FONT_FIXTURES}/colr.ttf ${FONT_FIXTURES}/svg_gzip.ttf ${FONT_FIXTURES}/svg_gzip_a.svg
    ${FONT_FIXTURES}/plain.ttf ${FONT_FIXTURES}/collection.ttc ${FONT_FIXTURES}/svg_hostile.ttf
    ${FONT_FIXTURES}/svg_shapes.ttf ${FONT_FIXTURES}/colr_layers.ttf ${FONT_FIXTURES}/cmap_every.ttf
    ${FONT_FIXTURES}/many_glyphs.ttf ${FONT_FIXTURES}/colr_heavy.ttf ${FONT_FIXTURES}/svg_many.ttf
    ${FONT_FIXTURES}/svg_shared_big.ttf ${FONT_FIXTURES}/svg_shared_broken.ttf)
add_custom_command(
  OUTPUT ${FONT_FIXTURE_FILES}
  COMMAND ${QUORVANE_FONT_PYTHON} ${CMAKE_SOURCE_DIR}/tools/make_fonts.py fixtures
          --out-dir ${FONT_FIXTURES} --source ${FONT_DISPLAY_COLOUR}
  DEPENDS ${CMAKE_SOURCE_DIR}/tools/make_fonts.py ${FONT_DISPLAY_COLOUR}
  COMMENT "building the font fixtures" VERBATIM)
add_custom_target(fixtures_fonts DEPENDS ${FONT_FIXTURE_FILES})

# The font tests read the fixtures.
quorvane_test_needs(fixtures_fonts gpu/font_table gpu/colr_table gpu/svg_table gpu/glyph_atlas
  gpu/glyph_outline gpu/glyph_advance gpu/builtin_fonts gpu/text_draw host/font_functions desktop/text_e2e)

