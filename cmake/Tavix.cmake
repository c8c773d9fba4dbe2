# tavix_library(<name> [DEPS <targets>...] [PCH <headers>...])
# Builds one library (static, or shared under TAVIX_SHARED_LIBS) from every .cpp file of the calling folder and its
# sub-folders (except those that are libraries of their own); headers are included from src/ ("lib/errors/error.h").
# PCH names heavy headers most of its files include, compiled once for the library; without it
# the library reuses the precompiled headers every library shares (cmake/TavixPch.cmake).
set(TAVIX_WARNINGS -Wall -Wextra -Wpedantic -Wno-missing-field-initializers)
if(TAVIX_SANITIZE)
  # g++ 12 reports false "may be used uninitialized" in std::variant and
  # std::function under the sanitizers.
  list(APPEND TAVIX_WARNINGS -Wno-maybe-uninitialized)
endif()

# The test flavour links its 130-odd executables against shared libraries: a
# static sanitizer build copies up to 200 MB into each of them.
if(TAVIX_SHARED_LIBS)
  set(TAVIX_LIBRARY_KIND SHARED)
else()
  set(TAVIX_LIBRARY_KIND STATIC)
endif()

function(tavix_library name)
  cmake_parse_arguments(ARG "" "" "DEPS;PCH" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp")
  # A sub-folder with a CMakeLists.txt of its own is a library of its own.
  file(GLOB_RECURSE nested LIST_DIRECTORIES false CONFIGURE_DEPENDS
       "${CMAKE_CURRENT_SOURCE_DIR}/*/CMakeLists.txt")
  foreach(n IN LISTS nested)
    get_filename_component(ndir "${n}" DIRECTORY)
    list(FILTER srcs EXCLUDE REGEX "^${ndir}/")
  endforeach()
  if(srcs)
    add_library(${name} ${TAVIX_LIBRARY_KIND} ${srcs})
    target_include_directories(${name} PUBLIC "${CMAKE_SOURCE_DIR}/src")
    target_compile_options(${name} PRIVATE ${TAVIX_WARNINGS})
    target_link_libraries(${name} PUBLIC ${ARG_DEPS})
    if(ARG_PCH)
      target_precompile_headers(${name} PRIVATE ${ARG_PCH})
    else()
      tavix_use_pch(${name} tavix_pch_library)
    endif()
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE "${CMAKE_SOURCE_DIR}/src")
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
  endif()
  set_property(GLOBAL APPEND PROPERTY TAVIX_LIBRARIES ${name})
endfunction()
