// The C library's Windows extensions for wide file streams and paths.
#pragma once

#include "winnt.h"
#include "winerror.h"
