// COM: the runtime, GUIDs as text, automation types.
#pragma once

#include "unknwn.h"
#include "wtypes.h"
#include "oaidl.h"
#include "objidl.h"
#include "ocidl.h"
#include "qvguid.h"
#include "combaseapi.h"
