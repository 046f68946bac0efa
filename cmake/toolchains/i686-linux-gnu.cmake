# 32-bit x86 Linux (g++-i686-linux-gnu); static programs run on an x86-64 kernel as they are.
set(VARTAP_TRIPLE i686-linux-gnu)
set(CMAKE_SYSTEM_PROCESSOR x86)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
