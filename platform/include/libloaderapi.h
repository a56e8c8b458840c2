// Modules: file names, handles, loading.
#pragma once

#include "winnt.h"
#include "winerror.h"
