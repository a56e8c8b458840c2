// The program's start: the application object and, right after it, the single-instance mutex.
#include "Wattlen.h"

#include <qvprogram_main.h>

CWattlenApp theApp;
static CWattlenInstanceMutex s_instanceMutex(theApp);
