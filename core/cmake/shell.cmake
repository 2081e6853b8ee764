# The window shell: GTK 3 + WebKitGTK, linked only into the application and its window
# tests, so the core library and the headless tool stay free of the toolkit.
pkg_check_modules(SHELL_GUI REQUIRED IMPORTED_TARGET gtk+-3.0 webkit2gtk-4.1)

get_target_property(_vernair_core_sources vernair_core SOURCES)
list(FILTER _vernair_core_sources EXCLUDE REGEX "/src/shell/shell[^/]*\\.cpp$")
set_property(TARGET vernair_core PROPERTY SOURCES ${_vernair_core_sources})

# The built interface is embedded when it exists; otherwise a small boot page, so the core
# builds without npm. Globbing web/dist too makes its first build trigger a reconfigure.
set(_vernair_dist ${CMAKE_SOURCE_DIR}/web/dist)
file(GLOB_RECURSE _vernair_dist_files CONFIGURE_DEPENDS ${_vernair_dist}/*)
if(EXISTS ${_vernair_dist}/index.html)
  set(_vernair_ui_root ${_vernair_dist})
  set(_vernair_ui_files ${_vernair_dist_files})
else()
  set(_vernair_ui_root ${CMAKE_CURRENT_SOURCE_DIR}/ui-fallback)
  file(GLOB_RECURSE _vernair_ui_files CONFIGURE_DEPENDS ${_vernair_ui_root}/*)
endif()
set(_vernair_ui_gen ${CMAKE_CURRENT_BINARY_DIR}/generated/ui_files.cpp)
add_custom_command(OUTPUT ${_vernair_ui_gen}
  COMMAND ${CMAKE_COMMAND} -DROOT=${_vernair_ui_root} -DOUT=${_vernair_ui_gen}
          -P ${CMAKE_CURRENT_SOURCE_DIR}/cmake/scripts/embed_ui.cmake
  DEPENDS ${_vernair_ui_files} ${CMAKE_CURRENT_SOURCE_DIR}/cmake/scripts/embed_ui.cmake
  COMMENT "Embedding the interface files from ${_vernair_ui_root}")
set_source_files_properties(${_vernair_ui_gen} PROPERTIES OBJECT_DEPENDS "${_vernair_ui_files}")
add_library(vernair_ui STATIC ${_vernair_ui_gen})
target_link_libraries(vernair_ui PUBLIC vernair_core)

file(GLOB _vernair_shell_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/shell/shell*.cpp)
add_library(vernair_shell STATIC ${_vernair_shell_sources})
target_compile_options(vernair_shell PRIVATE -Wall -Wextra)
target_link_libraries(vernair_shell PUBLIC vernair_core vernair_ui PkgConfig::SHELL_GUI)

# The executable is declared after the optional pieces are read.
cmake_language(DEFER CALL target_link_libraries vernair PRIVATE vernair_shell)

if(VERNAIR_BUILD_TESTS)
  find_package(GTest REQUIRED)
  pkg_check_modules(SHELL_HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
  include(GoogleTest)
  file(GLOB _vernair_window_tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/window/*_test.cpp)
  file(GLOB _vernair_test_support CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/support/*.cpp)
  add_executable(vernair_window_tests ${_vernair_window_tests} ${_vernair_test_support})
  target_compile_options(vernair_window_tests PRIVATE -Wall -Wextra)
  target_include_directories(vernair_window_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/tests)
  target_compile_definitions(vernair_window_tests PRIVATE
    VERNAIR_FIXTURES="${CMAKE_CURRENT_SOURCE_DIR}/tests/fixtures"
    VERNAIR_BIN="$<TARGET_FILE:vernair>")
  target_link_libraries(vernair_window_tests PRIVATE vernair_shell GTest::gtest_main PkgConfig::SHELL_HTTPLIB)
  add_dependencies(vernair_window_tests vernair)
  # Window tests take ports of the interface's range; one at a time keeps them apart.
  gtest_discover_tests(vernair_window_tests DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT 120 RESOURCE_LOCK vernair_ui_ports)
endif()

# Start-up figures (bench/startup.sh runs it).
add_executable(vernair_startup_bench ${CMAKE_SOURCE_DIR}/bench/window_startup.cpp)
target_compile_options(vernair_startup_bench PRIVATE -Wall -Wextra)
target_link_libraries(vernair_startup_bench PRIVATE vernair_shell)
