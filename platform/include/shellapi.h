// Shell: command-line parsing and starting programs.
#pragma once

#include "winnt.h"
#include "winerror.h"
#include "shellexecute.h"
