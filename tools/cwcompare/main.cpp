// cwcompare: checks a test codeword file against a reference codeword file
// value by value and reports how many were compared, how many differ and where
// the first difference lies.
#include <cstdint>
#include <string>

#include "celpkit/blockfile.h"
#include "celpkit/console.h"
#include "celpkit/program.h"

namespace {

using namespace celpkit;

int compareCodewords(ProgramArguments& arguments) {
    std::string referenceName = askText("Reference codewords file name: ");
    std::string testName = askText("Test codewords file name: ");
    BlockFile reference;
    BlockFile test;
    openBlockFile(reference, 101, referenceName, kOpenRead, &arguments);
    openBlockFile(test, 102, testName, kOpenRead, &arguments);

    int32_t endFlag = 0;
    int32_t pairIndex = 1;  // number of the pair about to be compared
    int32_t diffCount = 0;
    int32_t noDiffYet = 1;
    int32_t firstDiffIndex = 0;
    for (;;) {
        int32_t referenceValue = 0;
        int32_t testValue = 0;
        readBlockValue(reference, referenceValue, endFlag);
        readBlockValue(test, testValue, endFlag);
        if (endFlag == 1) break;
        if (referenceValue != testValue) {
            ++diffCount;
            if (noDiffYet == 1) {
                noDiffYet = 0;
                firstDiffIndex = pairIndex;
            }
        }
        ++pairIndex;
    }

    closeBlockFile(reference);
    closeBlockFile(test);
    writeListLine({pairIndex - 1, " codewords compared"});
    writeListLine({diffCount, " different codewords found"});
    if (noDiffYet == 0) writeListLine({"First error position: ", firstDiffIndex});
    return 0;
}

}  // namespace

int main(int argc, char** argv) { return celpkit::runProgram("cwcompare", argc, argv, compareCodewords); }
