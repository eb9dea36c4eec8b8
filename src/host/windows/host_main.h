#pragma once

#include "host/windows/embedding.h"

#include <string>
#include <vector>

namespace kelto::win {

// The program from console to message loop; the process exit code: 0 after the window
// closed, 1 when it could not be created.
int hostMain(Embedding& embedding);

// Opens a console for a program that has none and points the standard streams at it.
void openConsole(Embedding& embedding);

// The program's arguments after its own name, as UTF-8; one that does not convert gives "".
std::vector<std::string> commandLineArguments();

}  // namespace kelto::win
