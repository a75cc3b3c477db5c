# GoogleTest is built from Debian's sources with the target's own compiler,
# so the same tests run natively and, cross-compiled, under Wine.
enable_testing()
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
set(gtest_disable_pthreads OFF CACHE BOOL "" FORCE)
add_subdirectory(/usr/src/googletest "${CMAKE_BINARY_DIR}/googletest" EXCLUDE_FROM_ALL SYSTEM)

# Platform-free logic, table-driven.
file(GLOB _unit_tests CONFIGURE_DEPENDS tests/unit/*_test.cpp)
add_executable(nimbrel_unit_tests ${_unit_tests})
target_link_libraries(nimbrel_unit_tests PRIVATE nimbrel_hub GTest::gtest_main)
add_test(NAME unit COMMAND nimbrel_unit_tests)

# The seam against the real OS, driving the fixture core.
file(GLOB _platform_tests CONFIGURE_DEPENDS tests/platform/*_test.cpp)
if(_platform_tests)
  add_executable(nimbrel_platform_tests ${_platform_tests})
  target_link_libraries(nimbrel_platform_tests PRIVATE nimbrel_hub GTest::gtest_main)
  target_compile_definitions(nimbrel_platform_tests PRIVATE
    NIMBREL_FIXTURE_CORE="$<TARGET_FILE_NAME:nimbrel-core>")
  add_dependencies(nimbrel_platform_tests nimbrel-core)
  add_test(NAME platform COMMAND nimbrel_platform_tests
           WORKING_DIRECTORY $<TARGET_FILE_DIR:nimbrel-core>)
endif()

if(NOT WIN32)
  # The built binary over real sockets.
  file(GLOB _e2e_tests CONFIGURE_DEPENDS tests/e2e/test_*.py)
  foreach(_t IN LISTS _e2e_tests)
    get_filename_component(_name "${_t}" NAME_WE)
    add_test(NAME e2e_${_name} COMMAND /usr/bin/python3 "${_t}"
             --helper $<TARGET_FILE:nimbrel-helper> --core $<TARGET_FILE:nimbrel-core>)
    set_tests_properties(e2e_${_name} PROPERTIES RESOURCE_LOCK port47890 TIMEOUT 600)
  endforeach()
endif()

if(WIN32)
  # The Windows executable as a real service under Wine's service manager,
  # driven from Linux; the control client is the suite's own Windows side.
  add_executable(nimbrel_control_client tests/wine/control_client.cpp)
  target_compile_definitions(nimbrel_control_client PRIVATE UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX)
  add_test(NAME wine_service COMMAND /usr/bin/python3 "${CMAKE_SOURCE_DIR}/tests/wine/service_suite.py"
           --helper $<TARGET_FILE:nimbrel-helper> --core $<TARGET_FILE:nimbrel-core>
           --client $<TARGET_FILE:nimbrel_control_client>
           --prefix "${CMAKE_BINARY_DIR}/wine-service-prefix")
  set_tests_properties(wine_service PROPERTIES RESOURCE_LOCK port47890 TIMEOUT 900)
endif()
