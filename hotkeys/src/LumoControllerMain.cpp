// The process entry of LumoController.
#include <qvprogram_main.h>
