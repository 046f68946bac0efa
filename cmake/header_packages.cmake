# CLI11 and nlohmann-json for a cross build. Both are header-only, but Debian's CMake packages of
# them put /usr/include on the include path, ahead of the cross compiler's own C library headers.
# So each becomes a package in the build tree whose include directory holds links to that
# library's headers alone.
set(packages ${CMAKE_BINARY_DIR}/header-packages)
foreach(entry IN ITEMS CLI11=CLI11::CLI11=CLI nlohmann_json=nlohmann_json::nlohmann_json=nlohmann)
  string(REPLACE "=" ";" entry "${entry}")
  list(GET entry 0 name)
  list(GET entry 1 target)
  list(GET entry 2 headers)
  if(NOT EXISTS /usr/include/${headers})
    continue() # not installed: find_package says so where it is asked for
  endif()
  set(dir ${packages}/${name})
  file(MAKE_DIRECTORY ${dir}/include)
  file(CREATE_LINK /usr/include/${headers} ${dir}/include/${headers} SYMBOLIC)
  file(WRITE ${dir}/${name}Config.cmake
       "if(NOT TARGET ${target})\n"
       "  add_library(${target} INTERFACE IMPORTED)\n"
       "  set_target_properties(${target} PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${dir}/include)\n"
       "endif()\n")
  # Any version asked for: the headers are Debian's, whatever it ships.
  file(WRITE ${dir}/${name}ConfigVersion.cmake
       "set(PACKAGE_VERSION_COMPATIBLE TRUE)\nset(PACKAGE_VERSION_EXACT FALSE)\n")
  set(${name}_DIR ${dir} CACHE PATH "The ${name} package of this cross build" FORCE)
endforeach()
