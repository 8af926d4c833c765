# pikora_add_test(name source...): one QtTest executable, run by CTest on the offscreen platform,
# whose screen is a desktop's 1920 x 1200 (Qt's own 800 x 800 is smaller than the design size).
function(pikora_add_test name)
  add_executable(${name} ${ARGN} ${PROJECT_SOURCE_DIR}/tests/common/isolated_cache.cpp)
  target_link_libraries(${name} PRIVATE pikorabuildinfo Qt6::Test)
  if(TARGET pikora-metafile)
    add_dependencies(${name} pikora-metafile)
  endif()
  target_compile_definitions(${name} PRIVATE
    PIKORA_CORPUS_DIR="${PIKORA_CORPUS_DIR}"
    PIKORA_TEST_DATA_DIR="${CMAKE_CURRENT_SOURCE_DIR}/data"
    PIKORA_BINARY_DIR="${CMAKE_BINARY_DIR}")
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES
    ENVIRONMENT "QT_QPA_PLATFORM=offscreen:configfile=${PROJECT_SOURCE_DIR}/tests/offscreen_screen.json;LC_ALL=C.UTF-8;QT_QPA_FONTDIR=/usr/share/fonts/truetype/dejavu"
    TIMEOUT 600)
endfunction()
