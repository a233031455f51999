# Common compile settings for every target of the project.

add_library(tessaline_options INTERFACE)
target_compile_options(tessaline_options INTERFACE
  -Wall -Wextra -Wno-unused-parameter -Wshadow=local -Wnon-virtual-dtor
  # Designated initialisers leave the members they omit at their defaults on purpose.
  -Wno-missing-field-initializers)
target_compile_definitions(tessaline_options INTERFACE
  QT_NO_KEYWORDS
  TESSALINE_VERSION_TEXT="V${PROJECT_VERSION}")

if(TESSALINE_SANITIZE STREQUAL "address")
  target_compile_options(tessaline_options INTERFACE -fsanitize=address,undefined -fno-omit-frame-pointer)
  target_link_options(tessaline_options INTERFACE -fsanitize=address,undefined)
elseif(TESSALINE_SANITIZE STREQUAL "thread")
  target_compile_options(tessaline_options INTERFACE -fsanitize=thread -fno-omit-frame-pointer)
  target_link_options(tessaline_options INTERFACE -fsanitize=thread)
elseif(TESSALINE_SANITIZE STREQUAL "undefined")
  # Undefined behaviour alone, every finding fatal, so that a run either passes or names the fault.
  target_compile_options(tessaline_options INTERFACE
    -fsanitize=undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  target_link_options(tessaline_options INTERFACE -fsanitize=undefined -fno-sanitize-recover=undefined)
elseif(NOT TESSALINE_SANITIZE STREQUAL "")
  message(FATAL_ERROR "TESSALINE_SANITIZE must be empty, address, thread or undefined")
endif()

# tessaline_add_library(<name> [DEPS ...]): one static library per folder under src/.
# Sources are the .cpp/.h files of the folder and its sub-folders, so adding a file needs no list edit.
function(tessaline_add_library name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE _sources CONFIGURE_DEPENDS
    ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.h)
  list(FILTER _sources INCLUDE REGEX "\\.(cpp|h)$")
  set(_has_cpp FALSE)
  foreach(_s IN LISTS _sources)
    if(_s MATCHES "\\.cpp$")
      set(_has_cpp TRUE)
    endif()
  endforeach()
  if(_has_cpp)
    add_library(${name} STATIC ${_sources})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${name} PUBLIC tessaline_options ${ARG_DEPS})
  else()
    # A layer whose code has not been written yet still takes part in the link order.
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${name} INTERFACE tessaline_options ${ARG_DEPS})
  endif()
endfunction()

# tessaline_add_test(<name> SOURCES ... DEPS ...): one Qt Test executable registered in CTest,
# run headless.
function(tessaline_add_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE tessaline_test_support ${ARG_DEPS})
  add_test(NAME ${name} COMMAND ${name})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  # Offscreen windows open on one 1920 × 1080 screen, the size the workbench is laid out for.
  set_tests_properties(${name} PROPERTIES
    TIMEOUT ${ARG_TIMEOUT}
    ENVIRONMENT "QT_QPA_PLATFORM=offscreen:configfile=${PROJECT_SOURCE_DIR}/tests/support/offscreen/screen_1920x1080.json;TESSALINE_SOURCE_DIR=${PROJECT_SOURCE_DIR};TESSALINE_LOOPBACK_ONLY=1")
endfunction()
