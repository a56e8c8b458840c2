// The program's start: the C runtime's part that calls wWinMain with the process's command line.
#include <qvprogram_main.h>
