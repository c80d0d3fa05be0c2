// The dialogue programs as functions of the programs' library: each takes
// the program's command line, runs its dialogue on standard input and output
// and returns its exit status. Each program's main() is one call; tests and
// fuzz harnesses call them directly. The loops of the codec programs are
// also functions of their own (codec_programs.h).
#pragma once

namespace celpkit {

int cwdecodeMain(int argc, char** argv);
int cwencodeMain(int argc, char** argv);
int wsnrmeterMain(int argc, char** argv);
int sigcompareMain(int argc, char** argv);
int cwcompareMain(int argc, char** argv);

}  // namespace celpkit
