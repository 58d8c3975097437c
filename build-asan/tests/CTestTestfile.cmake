# CMake generated Testfile for 
# Source directory: /work/wt-channels/tests
# Build directory: /work/wt-channels/build-asan/tests
# 
# This file includes the relevant testing commands required for 
# testing this directory and lists subdirectories to be tested as well.
include("/work/wt-channels/build-asan/tests/unit_tests[1]_include.cmake")
include("/work/wt-channels/build-asan/tests/integration_tests[1]_include.cmake")
include("/work/wt-channels/build-asan/tests/e2e_tests[1]_include.cmake")
add_test([=[engine_smoke]=] "/work/wt-channels/tools/engine/smoke-test")
set_tests_properties([=[engine_smoke]=] PROPERTIES  LABELS "integration" TIMEOUT "300" _BACKTRACE_TRIPLES "/work/wt-channels/tests/CMakeLists.txt;38;add_test;/work/wt-channels/tests/CMakeLists.txt;0;")
