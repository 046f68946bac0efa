# The Windows programs' resources: one application icon, drawn as SVG and rendered at 16, 32, 48
# and 256 pixels (the largest kept as PNG), and an asInvoker manifest naming the program.
#   vartap_windows_resources(TARGET DESCRIPTION)
find_program(RSVG_CONVERT rsvg-convert REQUIRED)
find_program(ICOTOOL icotool REQUIRED)
set(svg ${CMAKE_CURRENT_LIST_DIR}/vartap-icon.svg)
set(icons ${CMAKE_BINARY_DIR}/windows-icon)
set(pngs)
foreach(size 16 32 48 256)
  set(png ${icons}/icon-${size}.png)
  list(APPEND pngs ${png})
endforeach()
set(VARTAP_ICON ${icons}/vartap.ico CACHE INTERNAL "the programs' icon")
add_custom_command(OUTPUT ${VARTAP_ICON}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${icons}
  COMMAND ${RSVG_CONVERT} -w 16 -h 16 -o ${icons}/icon-16.png ${svg}
  COMMAND ${RSVG_CONVERT} -w 32 -h 32 -o ${icons}/icon-32.png ${svg}
  COMMAND ${RSVG_CONVERT} -w 48 -h 48 -o ${icons}/icon-48.png ${svg}
  COMMAND ${RSVG_CONVERT} -w 256 -h 256 -o ${icons}/icon-256.png ${svg}
  COMMAND ${ICOTOOL} -c -o ${VARTAP_ICON} ${icons}/icon-16.png ${icons}/icon-32.png
          ${icons}/icon-48.png --raw=${icons}/icon-256.png
  DEPENDS ${svg} VERBATIM)
add_custom_target(vartap_windows_icon DEPENDS ${VARTAP_ICON})
if(CMAKE_SIZEOF_VOID_P EQUAL 8)
  set(VARTAP_MANIFEST_ARCH amd64 CACHE INTERNAL "")
else()
  set(VARTAP_MANIFEST_ARCH x86 CACHE INTERNAL "")
endif()
set(VARTAP_WINDOWS_RESOURCES_DIR ${CMAKE_CURRENT_LIST_DIR} CACHE INTERNAL "")

function(vartap_windows_resources target description)
  set(VARTAP_RESOURCE_NAME ${target})
  set(VARTAP_RESOURCE_DESCRIPTION ${description})
  set(dir ${CMAKE_CURRENT_BINARY_DIR}/${target}-resources)
  set(VARTAP_MANIFEST ${dir}/${target}.manifest)
  configure_file(${VARTAP_WINDOWS_RESOURCES_DIR}/program.manifest.in ${VARTAP_MANIFEST} @ONLY)
  configure_file(${VARTAP_WINDOWS_RESOURCES_DIR}/program.rc.in ${dir}/${target}.rc @ONLY)
  set_source_files_properties(${dir}/${target}.rc PROPERTIES
    OBJECT_DEPENDS "${VARTAP_ICON};${VARTAP_MANIFEST}")
  target_sources(${target} PRIVATE ${dir}/${target}.rc)
  add_dependencies(${target} vartap_windows_icon)
endfunction()
