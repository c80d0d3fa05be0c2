// The frame every console program runs in: failures become one line on
// standard error and exit status 1, a file-size limit makes a write fail
// instead of killing the program, and success is only reported once standard
// output has really taken everything written to it.
#include "program.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <exception>
#include <new>
#include <string>

namespace celpkit {

namespace {

int fail(const char* programName, const std::string& message) {
    std::fflush(stdout);
    std::fprintf(stderr, "%s: %s\n", programName, message.c_str());
    std::fflush(stderr);
    return 1;
}

// Pushes out what is still buffered for standard output; returns an empty text
// on success, else the reason of the failure.
std::string finishStandardOutput() {
    errno = 0;
    if (std::fflush(stdout) != 0) {
        int error = errno;
        return std::string("cannot write standard output: ") +
               (error != 0 ? std::strerror(error) : "write error");
    }
    if (std::ferror(stdout)) return "cannot write standard output: write error";
    return {};
}

}  // namespace

int runProgram(const char* programName, int argc, char** argv,
               const std::function<int(ProgramArguments&)>& body) {
    // Over a file-size limit, a write is to fail like any other (the output
    // keeps its whole blocks and a message names the file and the cause)
    // rather than end the program by a signal in the middle of a block.
    std::signal(SIGXFSZ, SIG_IGN);
    int status = 0;
    try {
        ProgramArguments arguments(argc, argv);
        status = body(arguments);
    } catch (const FatalError& error) {
        return fail(programName, error.what());
    } catch (const std::bad_alloc&) {
        return fail(programName, "out of memory");
    } catch (const std::exception& error) {
        return fail(programName, error.what());
    }
    std::string outputFailure = finishStandardOutput();
    if (!outputFailure.empty()) return fail(programName, outputFailure);
    return status;
}

}  // namespace celpkit
