// cwdecode: decodes a codeword file into a signal file, optionally through
// the adaptive postfilter.
#include "dialogue_programs.h"

int main(int argc, char** argv) { return celpkit::cwdecodeMain(argc, argv); }
