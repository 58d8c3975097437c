# CMake generated Testfile for 
# Source directory: /work/wt-channels
# Build directory: /work/wt-channels/build-asan
# 
# This file includes the relevant testing commands required for 
# testing this directory and lists subdirectories to be tested as well.
subdirs("tests")
