// The common frame of the console programs: runs the program body, turns a
// FatalError into a one-line message on standard error and exit status 1, and
// makes sure that everything written to standard output has really been
// written before success is reported. SIGXFSZ is ignored, so that a write past
// a file-size limit fails (and is reported) like any other failed write.
#pragma once

#include <functional>

#include "blockfile.h"

namespace celpkit {

int runProgram(const char* programName, int argc, char** argv,
               const std::function<int(ProgramArguments&)>& body);

}  // namespace celpkit
