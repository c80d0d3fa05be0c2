// The block loops of the two comparison programs, sigcompare and cwcompare,
// run as the real programs on arbitrary pairs of files.
//
// Input: mode byte (bit 0: cwcompare instead of sigcompare; bit 1: the test
// file is the reference plus a tiled run of differences taken from the test
// bytes, so that identical and nearly identical files come up), reference
// blocks byte, test blocks byte (1..7 tiles the bytes to that many 512-byte
// blocks, 0 takes them as they are), two bytes of reference length, the
// reference bytes, then the test bytes.
//
// What must hold: each program compares exactly the values of the complete
// blocks that both files have, and prints exactly the report that the
// comparison arithmetic gives for them (every number field at its width, no
// asterisks, no non-finite value); it exits 0 with nothing on standard error.
#include <cmath>
#include <cstdio>

#include "fuzz_support.h"

#include "console.h"
#include "dialogue_programs.h"

using fuzzsupport::FuzzBytes;

namespace harness {

std::string filePart(const std::string& bytes, uint8_t blocks) {
    blocks &= 7;
    return blocks == 0 ? bytes : fuzzsupport::tile(bytes, 512u * blocks);
}

std::string listInteger(const char* text, int32_t value, bool textFirst) {
    char field[16];
    std::snprintf(field, sizeof field, "%11d", value);
    return textFirst ? std::string(text) + field : std::string(field) + text;
}

std::string expectedCwcompare(const std::vector<int32_t>& reference, const std::vector<int32_t>& test) {
    const size_t pairs = std::min(reference.size(), test.size());
    int32_t differences = 0;
    size_t first = 0;
    for (size_t k = 0; k < pairs; ++k)
        if (reference[k] != test[k] && differences++ == 0) first = k + 1;
    std::string out = listInteger(" codewords compared", static_cast<int32_t>(pairs), false) + "\n" +
                      listInteger(" different codewords found", differences, false) + "\n";
    if (differences > 0) out += listInteger("First error position: ", static_cast<int32_t>(first), true) + "\n";
    return out;
}

// Mean powers of reference x and error e over samples [first, first + length).
void powers(const double* x, const double* e, int first, int length, double& p, double& q) {
    double sx = 0.0, se = 0.0;
    for (int i = first; i < first + length; ++i) {
        sx += x[i] * x[i];
        se += e[i] * e[i];
    }
    p = sx / length;
    q = se / length;
}

std::string expectedSigcompare(const std::vector<int32_t>& reference, const std::vector<int32_t>& test) {
    const size_t blocks = std::min(reference.size(), test.size()) / 256;
    double signalPower = 0.0, errorPower = 0.0, globalSnr = 0.0, segSum = 0.0, segSnr = 0.0;
    int32_t active = 0, inactive = 0;
    double minSnr[7] = {200, 200, 200, 200, 200, 200, 200};
    int32_t minBlock[7] = {};
    for (size_t b = 0; b < blocks; ++b) {
        double x[256], e[256];
        for (int i = 0; i < 256; ++i) {
            x[i] = reference[256 * b + i];
            e[i] = static_cast<double>(test[256 * b + i]) - reference[256 * b + i];
        }
        for (int i = 0; i < 256; ++i) {
            signalPower += x[i] * x[i] / 256;
            errorPower += e[i] * e[i] / 256;
        }
        globalSnr = !(signalPower > 0.0)  ? -1.0
                    : !(errorPower > 0.0) ? -2.0
                                          : 10.0 * std::log10(signalPower / errorPower);
        double p, q;
        powers(x, e, 0, 256, p, q);
        if (p > 10000.0) {
            ++active;
            segSum += q > 0.0 ? 10.0 * std::log10(p / q) : 200.0;
            segSnr = segSum / active;
        } else {
            ++inactive;
        }
        for (int j = 0; j < 7; ++j) {
            const int length = 256 >> j;
            for (int k = 0; k < (1 << j); ++k) {
                powers(x, e, k * length, length, p, q);
                if (!(p > 10000.0)) continue;
                const double s = q > 0.0 ? 10.0 * std::log10(p / q) : 200.0;
                FUZZ_CHECK(std::isfinite(s), "segment SNR");
                if (minSnr[j] > s) {
                    minSnr[j] = s;
                    minBlock[j] = static_cast<int32_t>(b + 1);
                }
            }
        }
    }
    FUZZ_CHECK(std::isfinite(globalSnr) && std::isfinite(segSnr), "SNR not finite");

    std::string out = "\n";
    if (globalSnr == -1.0) {
        out += "Zero input signal\n";
    } else if (globalSnr == -2.0) {
        out += "Files are identical\n";
    } else {
        out += "  SEG256  GLOB    MIN256  MIN128  MIN64   MIN32   MIN16   MIN8    MIN4  \n";
        const double values[9] = {segSnr,    globalSnr, minSnr[0], minSnr[1], minSnr[2],
                                  minSnr[3], minSnr[4], minSnr[5], minSnr[6]};
        std::string line;
        for (double v : values) {
            const std::string field =
                celpkit::formatFormattedLine({celpkit::FormatField::realField(v, 8, 2)});
            FUZZ_CHECK(field.size() == 8 && field.find('*') == std::string::npos, "value field \"" + field + "\"");
            line += field;
        }
        out += line.substr(1) + "\n";
        std::string blocksLine = "  Min. segment:";
        for (int32_t b : minBlock) {
            char field[16];
            std::snprintf(field, sizeof field, "%8d", b);
            blocksLine += field;
        }
        out += blocksLine.substr(1) + "\n";
    }
    out += '\n';
    out += listInteger("Active segments :", active, true);
    out += '\n';
    out += listInteger("Total segments  :", active + inactive, true);
    out += '\n';
    FUZZ_CHECK(static_cast<size_t>(active + inactive) == blocks, "block counts");
    return out;
}

}  // namespace harness

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzBytes in(data, size);
    const uint8_t mode = in.byte();
    const bool codewords = (mode & 1) != 0;
    const bool derived = (mode & 2) != 0;
    const uint8_t referenceBlocks = in.byte();
    const uint8_t testBlocks = in.byte();
    const size_t referenceLength = (in.byte() | (in.byte() << 8)) % (in.remaining() + 1);
    const std::string referenceBytes = harness::filePart(in.bytes(referenceLength), referenceBlocks);
    std::string testBytes = harness::filePart(in.rest(), testBlocks);
    if (derived) {
        // Reference plus differences, the same length as the reference.
        const std::string differences = testBytes.empty() ? std::string() : fuzzsupport::tile(testBytes, referenceBytes.size());
        testBytes = referenceBytes;
        for (size_t k = 0; k + 1 < testBytes.size() && !differences.empty(); k += 2) {
            const int sum = (static_cast<uint8_t>(testBytes[k]) | (static_cast<uint8_t>(testBytes[k + 1]) << 8)) +
                            (static_cast<uint8_t>(differences[k]) | (static_cast<uint8_t>(differences[k + 1]) << 8));
            testBytes[k] = static_cast<char>(sum & 0xFF);
            testBytes[k + 1] = static_cast<char>((sum >> 8) & 0xFF);
        }
    }

    const std::string referencePath = fuzzsupport::scratchPath("reference");
    const std::string testPath = fuzzsupport::scratchPath("test");
    fuzzsupport::writeBytes(referencePath, referenceBytes);
    fuzzsupport::writeBytes(testPath, testBytes);
    // Only the values of complete blocks count.
    const auto wholeBlocks = [](const std::string& bytes) {
        return fuzzsupport::values16(bytes.substr(0, bytes.size() / 512 * 512));
    };
    const std::vector<int32_t> reference = wholeBlocks(referenceBytes);
    const std::vector<int32_t> test = wholeBlocks(testBytes);

    const std::string answers = referencePath + "\n" + testPath + "\n";
    const fuzzsupport::ProgramRun run = fuzzsupport::runMain(codewords ? celpkit::cwcompareMain : celpkit::sigcompareMain, answers);
    const std::string expected =
        codewords ? "Reference codewords file name: \nTest codewords file name: \n" +
                        harness::expectedCwcompare(reference, test)
                  : "Reference signal file name: \nTest signal file name: \n" +
                        harness::expectedSigcompare(reference, test);
    const char* program = codewords ? "cwcompare" : "sigcompare";
    FUZZ_CHECK(run.status == 0, std::string(program) + " exit status " + std::to_string(run.status) + ": " + run.err);
    FUZZ_CHECK(fuzzsupport::onlyAudioWarnings(run.err, {&referenceBytes, &testBytes}),
               std::string(program) + " wrote to standard error: " + run.err);
    FUZZ_CHECK(run.out == expected, std::string(program) + " printed\n" + run.out + "expected\n" + expected);
    return 0;
}
