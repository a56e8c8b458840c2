// Include in exactly one source file of a program that starts at wWinMain: supplies the process's main.
#pragma once

#include "qvwinmain.h"

int main(int argc, char** argv) {
    return qvp::RunWinMainOfProcess(&wWinMain, argc, argv);
}
