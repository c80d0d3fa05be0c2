// sigcompare: compares a test signal file with a reference signal file and
// reports the overall SNR, the segmental SNR over 256-sample blocks and the
// worst segment SNR for segment lengths 256 down to 4 samples.
#include "dialogue_programs.h"

int main(int argc, char** argv) { return celpkit::sigcompareMain(argc, argv); }
