// The dialogue programs as functions of the programs' library: each takes
// the program's command line, runs its dialogue on standard input and output
// and returns its exit status. Each program's main() is one call; tests and
// fuzz harnesses call them directly.
#pragma once

namespace celpkit {

int sigcompareMain(int argc, char** argv);
int cwcompareMain(int argc, char** argv);

}  // namespace celpkit
