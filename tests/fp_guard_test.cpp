// Guards for bit-exactness. The codec's results are defined bit for bit, so
// the compiler must evaluate every expression as written: no fused
// multiply-add (contraction, which GCC does by default in C++ as soon as the
// target has FMA, for example with -march=native) and no reassociation (which
// -ffast-math or -fassociative-math allow, for example to vectorise a sum at
// -O3). These tests fail when a flag lets either happen:
//  - the kernels of fp_guard_kernel.cpp, built like every other target, must
//    give the correctly rounded results on inputs where a fused or reordered
//    evaluation gives another value (shown here with std::fma and a reordered
//    sum);
//  - every compile command of the build must end up with -ffp-contract=off
//    and carry none of the flags that allow reassociation.
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace fpguard {
double productSum(double c, const double* a, const double* b, size_t n);
double sequentialSum(const double* x, size_t n);
}  // namespace fpguard

namespace {

// Inputs that the optimiser cannot see through.
double opaque(double x) {
    volatile double v = x;
    return v;
}

}  // namespace

TEST(FpGuard, ProductSumIsNotContracted) {
    // (1 + 2^-30)(1 - 2^-30) = 1 - 2^-60, which rounds to 1.0; a fused
    // multiply-add keeps the -2^-60.
    const double eps = std::ldexp(1.0, -30);
    const double a[] = {opaque(1.0), opaque(1.0 + eps), opaque(3.0)};
    const double b[] = {opaque(-1.0), opaque(1.0 - eps), opaque(0.0)};
    const double c = opaque(0.0);

    // Correctly ordered: 0 + (-1) = -1, -1 + 1 = 0, 0 + 0 = 0.
    double fused = c;
    for (size_t i = 0; i < 3; ++i) fused = std::fma(a[i], b[i], fused);
    ASSERT_EQ(fused, -std::ldexp(1.0, -60)) << "the inputs no longer tell fused from unfused";

    EXPECT_EQ(fpguard::productSum(c, a, b, 3), 0.0)
        << "a*b+c was contracted into a fused multiply-add: the project is compiled without -ffp-contract=off";
}

TEST(FpGuard, SumIsNotReassociated) {
    // 2^53, 1, -2^53, 1 four times over: added in order, each 1 after 2^53
    // is lost to rounding and the sum ends at 1; any grouping into partial
    // sums (two or four lanes, pairwise) gives 4 or 8.
    const double big = std::ldexp(1.0, 53);
    std::vector<double> x;
    for (int r = 0; r < 4; ++r)
        for (double v : {big, 1.0, -big, 1.0}) x.push_back(opaque(v));

    double lanes[4] = {0.0, 0.0, 0.0, 0.0};
    for (size_t i = 0; i < x.size(); ++i) lanes[i % 4] = lanes[i % 4] + x[i];
    ASSERT_NE((lanes[0] + lanes[1]) + (lanes[2] + lanes[3]), 1.0) << "the inputs no longer tell the orders apart";

    EXPECT_EQ(fpguard::sequentialSum(x.data(), x.size()), 1.0)
        << "a sum was reassociated: the project is compiled with -ffast-math or -fassociative-math";
}

#ifdef CELPKIT_COMPILE_COMMANDS
namespace {

// The "command" (or "arguments") texts of compile_commands.json, one per
// compiled source file, with their JSON escapes undone.
std::vector<std::string> compileCommands(const std::string& json) {
    std::vector<std::string> commands;
    for (const std::string key : {"\"command\"", "\"arguments\""}) {
        size_t at = 0;
        while ((at = json.find(key, at)) != std::string::npos) {
            at = json.find_first_of("\"[", json.find(':', at) + 1);
            const char close = json[at] == '[' ? ']' : '"';
            std::string text;
            size_t i = at + 1;
            if (close == ']') {
                // The arguments list: keep strings, joined with blanks.
                for (; i < json.size() && json[i] != ']'; ++i) {
                    if (json[i] != '"') continue;
                    for (++i; i < json.size() && json[i] != '"'; ++i) text += json[i] == '\\' ? json[++i] : json[i];
                    text += ' ';
                }
            } else {
                for (; i < json.size() && json[i] != '"'; ++i) text += json[i] == '\\' ? json[++i] : json[i];
            }
            commands.push_back(text);
            at = i;
        }
    }
    return commands;
}

std::vector<std::string> words(const std::string& command) {
    std::istringstream in(command);
    std::vector<std::string> out;
    for (std::string w; in >> w;) out.push_back(w);
    return out;
}

}  // namespace

TEST(FpGuard, EveryCompileCommandTurnsContractionOff) {
    std::ifstream in(CELPKIT_COMPILE_COMMANDS);
    ASSERT_TRUE(in) << "cannot read " << CELPKIT_COMPILE_COMMANDS;
    std::stringstream text;
    text << in.rdbuf();
    const std::vector<std::string> commands = compileCommands(text.str());
    ASSERT_FALSE(commands.empty()) << "no compile command in " << CELPKIT_COMPILE_COMMANDS;

    const std::string forbidden[] = {"-ffast-math", "-Ofast", "-fassociative-math", "-funsafe-math-optimizations",
                                     "-freciprocal-math"};
    for (const std::string& command : commands) {
        std::string contract;  // the last -ffp-contract= wins
        for (const std::string& w : words(command)) {
            if (w.rfind("-ffp-contract=", 0) == 0) contract = w;
            for (const std::string& f : forbidden) EXPECT_NE(w, f) << command;
        }
        EXPECT_EQ(contract, "-ffp-contract=off") << command;
    }
}
#endif
