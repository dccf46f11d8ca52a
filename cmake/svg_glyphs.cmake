# quorvane-svg-glyphs, the companion that draws SVG glyph documents in a process of its own
# (src/gpu/svg_glyphs_main.cpp). It sits beside the executable, where the runtime looks for it;
# the test programs, built into the same folder, find it there too.
add_executable(quorvane-svg-glyphs ${CMAKE_SOURCE_DIR}/src/gpu/svg_glyphs_main.cpp)
target_compile_options(quorvane-svg-glyphs PRIVATE ${QUORVANE_WARNINGS})
target_include_directories(quorvane-svg-glyphs PRIVATE ${CMAKE_SOURCE_DIR}/src)
target_link_libraries(quorvane-svg-glyphs PRIVATE PkgConfig::RSVG)
if(TARGET quorvane)
  add_dependencies(quorvane quorvane-svg-glyphs)
endif()

# Every test program may draw text in an SVG font: attach the helper once the whole directory
# has been read.
function(quorvane_svg_glyphs_deps)
  get_property(targets DIRECTORY ${CMAKE_SOURCE_DIR} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(t ${targets})
    if(t MATCHES "^test_")
      add_dependencies(${t} quorvane-svg-glyphs)
    endif()
  endforeach()
endfunction()
cmake_language(DEFER CALL quorvane_svg_glyphs_deps)
