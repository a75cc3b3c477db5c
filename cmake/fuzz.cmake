# libFuzzer targets (clang): each links the hub and one entry point.
file(GLOB _fuzzers CONFIGURE_DEPENDS fuzz/*_fuzz.cpp)
foreach(_f IN LISTS _fuzzers)
  get_filename_component(_name "${_f}" NAME_WE)
  add_executable(${_name} "${_f}")
  target_link_libraries(${_name} PRIVATE nimbrel_hub)
  target_link_options(${_name} PRIVATE -fsanitize=fuzzer)
endforeach()
