// Environment variables and the command line.
#pragma once

#include "winnt.h"
#include "winerror.h"
