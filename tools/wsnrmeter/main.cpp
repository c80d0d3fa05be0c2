// wsnrmeter: rates a codeword file against the signal it was made from and
// prints the mean weighted SNR of the vectors loud enough to count.
#include "dialogue_programs.h"

int main(int argc, char** argv) { return celpkit::wsnrmeterMain(argc, argv); }
