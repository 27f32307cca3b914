# rehearse: one real run of the upgrader on a sandboxed device, told as a
# story. Its parts as a library, plus a thin main. Included by
# tools/CMakeLists.txt once the sandbox library is known, so sources are
# named from this file's own directory.
set(dir ${CMAKE_CURRENT_LIST_DIR})
add_library(qv_rehearse
  ${dir}/byte_text.cpp
  ${dir}/demo_package.cpp
  ${dir}/device_setup.cpp
  ${dir}/rehearsal_options.cpp
  ${dir}/rehearsal_report.cpp
  ${dir}/rehearse.cpp
  ${dir}/tree_diff.cpp
)
target_include_directories(qv_rehearse PUBLIC ${PROJECT_SOURCE_DIR})
target_compile_definitions(qv_rehearse PRIVATE QV_DEFAULT_UPGRADER="$<TARGET_FILE:upgrader>")
target_link_libraries(qv_rehearse PUBLIC qv_sandbox qv_package qv_tool_cli PRIVATE qv_warnings)

add_executable(rehearse ${dir}/main.cpp)
set_target_properties(rehearse PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/tools/rehearse)
target_link_libraries(rehearse PRIVATE qv_rehearse qv_warnings)
# A rehearsal is only as good as the upgrader built with it.
add_dependencies(rehearse upgrader)

if(QV_BUILD_TESTS)
  qv_add_gtest(tree_diff_test SOURCES ${dir}/tree_diff_test.cpp LIBS qv_rehearse)
  # Runs the rehearse binary, which runs the sandbox: needs root.
  qv_add_gtest(rehearse_test SOURCES ${dir}/rehearse_test.cpp
    LIBS qv_tool_test_support qv_testsupport)
  target_compile_definitions(rehearse_test PRIVATE
    REHEARSE_PATH="$<TARGET_FILE:rehearse>" UPGRADER_PATH="$<TARGET_FILE:upgrader>")
  add_dependencies(rehearse_test rehearse upgrader)
endif()
