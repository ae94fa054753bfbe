# Cross build for i686 Windows, posix thread model: the i686 test programs, which run in the
# emulated PC. GoogleTest needs its std::mutex; the deliverables keep the win32 model.
include(${CMAKE_CURRENT_LIST_DIR}/toolchain-mingw-i686.cmake)
set(CMAKE_C_COMPILER ${MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${MINGW_TRIPLE}-g++-posix)
