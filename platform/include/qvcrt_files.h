// The C library's Windows extensions for wide file streams and paths.
// Streams answered by _wfopen are ordinary FILE streams (fclose, fflush, fputws, fgetws, fseek ... work on
// them). Narrow text mode translates "\n" to CR LF when writing and CR LF to "\n" when reading. With
// ",ccs=UTF-8" the stream is wide and UTF-8 encoded; a new or empty file opened for writing starts with
// the UTF-8 byte-order mark, and the stream starts after it. Wide streams keep LF line ends (the host C
// library cannot translate them); readers accept both.
#pragma once

#include "winnt.h"
#include "winerror.h"

#include <cstdio>

#ifndef _ERRNO_T_DEFINED
#define _ERRNO_T_DEFINED
typedef int errno_t;
#endif

#define _MAX_PATH 260
#define _MAX_DRIVE 3
#define _MAX_DIR 256
#define _MAX_FNAME 256
#define _MAX_EXT 256

extern "C" {
FILE* __cdecl _wfopen(const wchar_t* filename, const wchar_t* mode);
errno_t __cdecl _wfopen_s(FILE** pFile, const wchar_t* filename, const wchar_t* mode);
errno_t __cdecl _wsplitpath_s(const wchar_t* path, wchar_t* drive, size_t driveNumberOfElements, wchar_t* dir,
                              size_t dirNumberOfElements, wchar_t* fname, size_t nameNumberOfElements,
                              wchar_t* ext, size_t extNumberOfElements);
}
