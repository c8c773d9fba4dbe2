# tavix_library(<name> [DEPS <targets>...] [PCH <headers>...] [APART <files>...])
# Builds one library (static, or shared under TAVIX_SHARED_LIBS) from every .cpp file of the calling folder and its
# sub-folders (except those that are libraries of their own); headers are included from src/ ("lib/errors/error.h").
# PCH names heavy headers most of its files include, compiled once for the library; without it
# the library reuses the precompiled headers every library shares (cmake/TavixPch.cmake).
# APART names files (relative to the folder) compiled on their own instead of
# in a unity batch, because a file-local name of theirs repeats another file's
# or because their batch costs the optimiser far more than its files apart.
option(TAVIX_UNITY "Compile the libraries of src/ and the test programs as unity builds" ON)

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
  cmake_parse_arguments(ARG "" "" "DEPS;PCH;APART" ${ARGN})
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
    # A unity build compiles the library's files in batches, so the templates
    # they share (fmt, nlohmann-json, the standard library) are instantiated
    # and optimised once per batch instead of once per file.
    set_target_properties(${name} PROPERTIES UNITY_BUILD ${TAVIX_UNITY} UNITY_BUILD_BATCH_SIZE 8)
    foreach(apart IN LISTS ARG_APART)
      set_source_files_properties("${CMAKE_CURRENT_SOURCE_DIR}/${apart}" TARGET_DIRECTORY ${name}
                                  PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
    endforeach()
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
