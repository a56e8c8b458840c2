// Shell light-weight text helpers.
#pragma once

#include "winnt.h"
#include "winerror.h"
