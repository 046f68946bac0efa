# The part every Linux cross toolchain file shares. The including file sets VARTAP_TRIPLE (the
# Debian cross compiler's prefix, g++-VARTAP_TRIPLE) and CMAKE_SYSTEM_PROCESSOR first. Programs are
# linked statically, so they run on the host's kernel or under qemu-user without a target root.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${VARTAP_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${VARTAP_TRIPLE}-g++)
set(CMAKE_FIND_ROOT_PATH /usr/${VARTAP_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
