# Header-only Boost.Beast and Boost.Asio; one io thread.
target_link_libraries(ZolvinTestServer PUBLIC Threads::Threads PRIVATE Boost::boost)
target_compile_definitions(ZolvinTestServer PRIVATE BOOST_ASIO_NO_DEPRECATED BOOST_BEAST_USE_STD_STRING_VIEW)
# Asio's inlined scheduler code trips g++ 12's flow-based null check, and its
# fences (harmless with the one io thread) trip the ThreadSanitizer warning.
# Source options come after the target's warning set on the command line.
set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/TestServer.cpp
  PROPERTIES COMPILE_OPTIONS "-Wno-null-dereference;-Wno-tsan")
