# Precompiled headers shared by many targets. Each set is compiled once, by a
# donor target of its own, and reused by every target of the same kind (the
# compiler accepts a precompiled header only under the flags it was made
# with: the libraries are built with -fPIC, the programs with -fPIE).
#   tavix_pch_library: the standard library, fmt and nlohmann-json, for the
#     libraries of src/ that name no precompiled header of their own.
#   tavix_pch_program: the same and GoogleTest, for the tests, their helper
#     programs and the benchmarks.
# A header that is precompiled is parsed once per set instead of once per
# file; with TAVIX_PCH off (to check that every file includes what it uses)
# each file parses its own includes again.
option(TAVIX_PCH "Compile the headers most files include once, as shared precompiled headers" ON)

set(TAVIX_PCH_COMMON
  <algorithm> <atomic> <chrono> <condition_variable> <cstdint> <cstring> <functional> <map>
  <memory> <mutex> <optional> <set> <string> <string_view> <thread> <unordered_map> <utility>
  <vector> <expected> <fmt/format.h> <nlohmann/json.hpp>)

function(tavix_pch_donor name kind)
  set(src "${CMAKE_BINARY_DIR}/${name}.cpp")
  if(kind STREQUAL "EXECUTABLE")
    file(CONFIGURE OUTPUT "${src}" CONTENT "int main() { return 0; }\n")
    add_executable(${name} "${src}")
  else()
    file(CONFIGURE OUTPUT "${src}" CONTENT "// The donor of a shared precompiled header.\n")
    add_library(${name} ${kind} "${src}")
    # The compiler refuses a precompiled header made under a macro that the
    # file using it lacks, such as a shared library's <target>_EXPORTS.
    set_target_properties(${name} PROPERTIES DEFINE_SYMBOL "")
  endif()
  target_compile_options(${name} PRIVATE ${TAVIX_WARNINGS})
  target_link_libraries(${name} PRIVATE fmt::fmt nlohmann_json::nlohmann_json)
  target_precompile_headers(${name} PRIVATE ${ARGN})
endfunction()

# Makes `target` use the precompiled headers of `donor` (and the libraries
# whose macros they were made with).
function(tavix_use_pch target donor)
  if(TAVIX_PCH AND TARGET ${donor})
    target_link_libraries(${target} PRIVATE fmt::fmt nlohmann_json::nlohmann_json)
    target_precompile_headers(${target} REUSE_FROM ${donor})
  endif()
endfunction()

if(TAVIX_PCH)
  tavix_pch_donor(tavix_pch_library ${TAVIX_LIBRARY_KIND} ${TAVIX_PCH_COMMON})
endif()
