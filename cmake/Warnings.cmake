# zolvin_warnings(target): the project's warning set, errors included.
add_library(zolvin_warnings INTERFACE)
target_compile_options(zolvin_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Werror
  -Wshadow -Wnon-virtual-dtor -Wcast-align -Woverloaded-virtual
  -Wimplicit-fallthrough -Wformat=2
  # Not -Wnull-dereference: at -O3 GCC 12 reports it inside the standard
  # library (std::vector<bool>) and Asio, where no pointer can be null.
  # GCC 12 reports false -Wrestrict overlaps inside std::string at -O3
  # (GCC bug 105329).
  $<$<CXX_COMPILER_ID:GNU>:-Wno-restrict>)
function(zolvin_target target)
  target_link_libraries(${target} PRIVATE zolvin_warnings)
endfunction()
