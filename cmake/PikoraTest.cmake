# pikora_add_test(name source...): one QtTest executable, run by CTest on the offscreen platform.
function(pikora_add_test name)
  add_executable(${name} ${ARGN})
  target_link_libraries(${name} PRIVATE pikoralib Qt6::Test)
  target_compile_definitions(${name} PRIVATE
    PIKORA_CORPUS_DIR="${PIKORA_CORPUS_DIR}"
    PIKORA_TEST_DATA_DIR="${CMAKE_CURRENT_SOURCE_DIR}/data"
    PIKORA_BINARY_DIR="${CMAKE_BINARY_DIR}")
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES
    ENVIRONMENT "QT_QPA_PLATFORM=offscreen;LC_ALL=C.UTF-8;QT_QPA_FONTDIR=/usr/share/fonts/truetype/dejavu"
    TIMEOUT 600)
endfunction()
