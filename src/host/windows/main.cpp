/*
 * Windows entry point that hands the toolkit's embedding to hostMain and returns its exit code.
 */
#include "host/windows/host_main.h"

#include <windows.h>

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) { return kelto::win::hostMain(kelto::win::toolkitEmbedding()); }
