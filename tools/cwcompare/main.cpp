// cwcompare: checks a test codeword file against a reference codeword file
// value by value and reports how many were compared, how many differ and where
// the first difference lies.
#include "dialogue_programs.h"

int main(int argc, char** argv) { return celpkit::cwcompareMain(argc, argv); }
