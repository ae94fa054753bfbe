// Host string layer: the only code that calls the host runtime's three string operations.
#pragma once
#include <cstdint>

// A string owned by the host runtime, named by an opaque 32-bit handle; 0 is no handle.
using HostString = std::uint32_t;

#if defined(_WIN32)
// Imported from cdlli15.dll by ordinal (the only place in C++ that numbers them); the runtime
// removes the arguments (callee-cleans). Sizes and lengths count the terminating NUL.
extern "C" {
int __stdcall HostStringCreate(HostString* handle, std::uint32_t size);       // @262: nonzero on success
char* __stdcall HostStringLock(HostString handle, std::int32_t* scratch);     // @38: the writable buffer
int __stdcall HostStringSetLength(HostString* handle, std::uint32_t length);  // @96: result ignored
}

// Sets *handle to 0, has the runtime create a string of `size` bytes in it and returns the
// string's locked buffer; nullptr, with nothing written, when the runtime cannot create it.
// A lock that gives no buffer (which the runtime never does for a string it has just created)
// also comes back as nullptr: the caller reports it as a failed create, and the string stays
// with the runtime.
char* HostStringNew(HostString* handle, std::uint32_t size) noexcept;

// The text-return pattern: a new string of length + 1 bytes holding the text and its NUL.
// Returns the handle, or 0 when the runtime cannot create the string.
HostString HostStringFromText(const char* text, std::uint32_t length) noexcept;

// The output pattern of the encryption bridge, where the handle variable is the caller's own:
// creates a string of `size` bytes in *handle as the variable stands (not cleared first) and
// returns its locked buffer; nullptr when the runtime cannot create it or the lock gives no
// buffer, as for HostStringNew.
char* HostStringNewInPlace(HostString* handle, std::uint32_t size) noexcept;

// Sets the string's length to that of the text in its buffer plus its NUL. The text is sought
// within `capacity` bytes only; a buffer without a NUL is cut to capacity - 1 bytes (capacity > 0).
void HostStringSetTextLength(HostString* handle, char* buffer, std::uint32_t capacity) noexcept;
#endif
