/*
 * Runs built programs as child processes and captures what they print, moves whole files and
 * 16-bit samples to and from disk, and makes repeatable input signals. Sample reading and writing
 * sit on the whole-file functions, and the speech signals are cut from a fixture read the same
 * way. Failures to set up a pipe, process, file or folder are thrown as runtime_error, while a
 * failed run shows up in the returned exit status.
 */
#include "test_support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

namespace fs = std::filesystem;

namespace testsupport {

// The checks are non-fatal, so a bad run reports its output, error text and status together.
void expectCleanRun(const RunResult& result, const std::string& out) {
    EXPECT_EQ(result.out, out);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.exitStatus, 0);
}

std::string programPath(const std::string& program) { return std::string(CELPKIT_BIN_DIR) + "/" + program; }

fs::path fixture(const std::string& name) { return fs::path(CELPKIT_FIXTURES) / name; }

RunResult runProgram(const std::string& program, const std::string& input, const std::vector<std::string>& args,
                     const fs::path& cwd) {
    int inPipe[2], outPipe[2], errPipe[2];
    if (pipe(inPipe) || pipe(outPipe) || pipe(errPipe)) throw std::runtime_error("pipe failed");
    std::string path = programPath(program);
    pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        dup2(inPipe[0], 0);
        dup2(outPipe[1], 1);
        dup2(errPipe[1], 2);
        // The child must drop its copy of the input pipe's write end too, or it would never see
        // end of file on its own standard input.
        for (int fd : {inPipe[0], inPipe[1], outPipe[0], outPipe[1], errPipe[0], errPipe[1]}) close(fd);
        // Status 126 marks a failed chdir and 127 below a failed execv; _exit skips the exit
        // handlers and stream flushing inherited from the test process.
        if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(path.c_str()));
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(path.c_str(), argv.data());
        _exit(127);
    }
    // With the parent's copies of these write ends open, the reads below would never return 0 and
    // the loop would not end.
    close(inPipe[0]);
    close(outPipe[1]);
    close(errPipe[1]);
    RunResult result;
    size_t written = 0;
    int inFd = inPipe[1];
    if (input.empty()) {
        close(inFd);
        inFd = -1;
    }
    fcntl(outPipe[0], F_SETFL, O_NONBLOCK);
    fcntl(errPipe[0], F_SETFL, O_NONBLOCK);
    bool outOpen = true, errOpen = true;
    // The loop ends when both outputs reach end of file, whether or not the input was fully sent.
    while (outOpen || errOpen) {
        pollfd fds[3];
        int n = 0;
        if (outOpen) fds[n++] = {outPipe[0], POLLIN, 0};
        if (errOpen) fds[n++] = {errPipe[0], POLLIN, 0};
        if (inFd >= 0) fds[n++] = {inFd, POLLOUT, 0};
        if (poll(fds, n, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int i = 0; i < n; ++i) {
            // Any event counts, including a hang-up without data, since the read that follows is
            // what detects the end.
            if (!fds[i].revents) continue;
            if (fds[i].fd == inFd) {
                ssize_t w = write(inFd, input.data() + written, input.size() - written);
                if (w > 0) written += static_cast<size_t>(w);
                // Closing after the last byte gives the program its end of file; a failed write
                // just stops the sending.
                if (w < 0 || written == input.size()) {
                    close(inFd);
                    inFd = -1;
                }
                continue;
            }
            char buf[65536];
            ssize_t r = read(fds[i].fd, buf, sizeof buf);
            std::string& target = fds[i].fd == outPipe[0] ? result.out : result.err;
            if (r > 0) {
                // EAGAIN and EINTR leave the stream open for the next poll; end of file or another
                // error closes it.
                target.append(buf, static_cast<size_t>(r));
            } else if (r == 0 || (errno != EAGAIN && errno != EINTR)) {
                if (fds[i].fd == outPipe[0]) outOpen = false; else errOpen = false;
            }
        }
    }
    if (inFd >= 0) close(inFd);
    close(outPipe[0]);
    close(errPipe[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    // A program killed by signal 6, for example, gives 134.
    result.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

std::string readFile(const fs::path& path) {
    std::ifstream f(path, std::ios::binary);
    if (!f) throw std::runtime_error("cannot read " + path.string());
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

void writeFile(const fs::path& path, const std::string& bytes) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!f) throw std::runtime_error("cannot write " + path.string());
}

// Samples are little-endian, and an odd last byte is dropped. The uint8_t casts stop a negative
// char from sign-extending over the other byte: 0x34 0xFF becomes 0xFF34, which is -204.
std::vector<int16_t> readSamples(const fs::path& path) {
    std::string bytes = readFile(path);
    std::vector<int16_t> v(bytes.size() / 2);
    for (size_t i = 0; i < v.size(); ++i)
        v[i] = static_cast<int16_t>(static_cast<uint8_t>(bytes[2 * i]) | (static_cast<uint8_t>(bytes[2 * i + 1]) << 8));
    return v;
}

void writeSamples(const fs::path& path, const std::vector<int16_t>& values) {
    std::string bytes(values.size() * 2, '\0');
    for (size_t i = 0; i < values.size(); ++i) {
        // Going through unsigned makes the shift well defined for negatives: -2 is 0xFFFE, stored
        // as FE FF.
        auto u = static_cast<uint16_t>(values[i]);
        bytes[2 * i] = static_cast<char>(u & 0xFF);
        bytes[2 * i + 1] = static_cast<char>(u >> 8);
    }
    writeFile(path, bytes);
}

TempDir::TempDir() {
    std::string pattern = (fs::temp_directory_path() / "celpkit-test-XXXXXX").string();
    // mkdtemp overwrites the X characters in place, so pattern holds the real name afterwards.
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ec;
    // Restores owner access in case a test took it away from the folder, which would block the
    // removal; the error codes keep the destructor from throwing.
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path_, ec);
}

std::vector<int16_t> testSignal(int kind, size_t samples) {
    std::vector<int16_t> x(samples);
    if (kind <= 1) {
        // Read once per process, on first use.
        static const auto speech = readSamples(fixture("speech.raw"));
        for (size_t i = 0; i < samples; ++i) {
            // Kind 1 starts 1234 samples further on, and both wrap at the fixture's end. A sample
            // of 5000 becomes 40000 and is clipped to 32767.
            const int v = speech[(i + 1234 * static_cast<size_t>(kind)) % speech.size()];
            x[i] = static_cast<int16_t>(kind == 1 ? std::max(-32768, std::min(32767, v * 8)) : v);
        }
    } else if (kind == 2) {
        // silence (x stays zero)
    } else if (kind == 3) {
        for (size_t i = 0; i < samples; ++i) x[i] = (i / 20) % 2 == 0 ? 32767 : -32768;
    } else {
        // Seeding with the kind makes repeated calls return the same noise.
        std::mt19937 rng(static_cast<uint32_t>(kind));
        std::uniform_int_distribution<int> d(-32768, 32767);
        for (auto& v : x) v = static_cast<int16_t>(d(rng));
    }
    return x;
}

}  // namespace testsupport
