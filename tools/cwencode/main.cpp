// cwencode: encodes a signal file into a codeword file with the fast search,
// which chooses exactly what the exhaustive search would.
#include "dialogue_programs.h"

int main(int argc, char** argv) { return celpkit::cwencodeMain(argc, argv); }
