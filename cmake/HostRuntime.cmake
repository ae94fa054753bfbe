# HostRuntime.cmake: the host runtime's three string operations (cdlli15.dll), the one place in the
# build that numbers them.
#
# include(HostRuntime) defines HOST_STRING_OPERATIONS_DEF, the EXPORTS lines of a module-definition
# file for the three operations by ordinal alone. brixel's import library and the stand-in runtime
# (platform/cdlli15) take it into their .def templates as @HOST_STRING_OPERATIONS_DEF@.
# Variables belong to the including directory, so each including directory runs this anew.

# The operations remove their two 32-bit arguments themselves (stdcall): on i686 their symbols
# carry the argument bytes, as the compiler decorates the calls; x86_64 has one convention only.
if(CMAKE_SIZEOF_VOID_P EQUAL 4)
  set(_host_runtime_decoration "@8")
else()
  set(_host_runtime_decoration "")
endif()

set(HOST_STRING_OPERATIONS_DEF
"    HostStringLock${_host_runtime_decoration}        @38  NONAME
    HostStringSetLength${_host_runtime_decoration}   @96  NONAME
    HostStringCreate${_host_runtime_decoration}      @262 NONAME")
