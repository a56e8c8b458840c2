// Starting programs and documents through the shell.
#pragma once

#include "winnt.h"
#include "winerror.h"
