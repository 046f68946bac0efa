# 32-bit ARM Linux (g++-arm-linux-gnueabihf), where char is unsigned; run under qemu-arm.
set(VARTAP_TRIPLE arm-linux-gnueabihf)
set(CMAKE_SYSTEM_PROCESSOR arm)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm)
