// Helpers shared by the tests: running the real programs with answers on
// standard input, temporary folders, and whole-file reads and writes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace testsupport {

struct RunResult {
    int exitStatus = -1;    // exit status, or 128 + signal number
    std::string out;        // everything written to standard output
    std::string err;        // everything written to standard error
};

// Runs build/tools/<program> with `input` on standard input (closed after it)
// and the given command-line arguments, in working directory `cwd` (or the
// current one when empty).
RunResult runProgram(const std::string& program, const std::string& input,
                     const std::vector<std::string>& args = {}, const std::filesystem::path& cwd = {});

// Expects a normal end of a run: exactly `out` on standard output, nothing on
// standard error, exit status 0.
void expectCleanRun(const RunResult& result, const std::string& out);

std::string programPath(const std::string& program);
std::filesystem::path fixture(const std::string& name);

std::string readFile(const std::filesystem::path& path);
void writeFile(const std::filesystem::path& path, const std::string& bytes);
std::vector<int16_t> readSamples(const std::filesystem::path& path);
void writeSamples(const std::filesystem::path& path, const std::vector<int16_t>& values);

// Test signals of `samples` samples for the encoders: kind 0 the speech
// fixture from a place of its own, 1 the same eight times louder (clipped),
// 2 silence, 3 a full-scale square (20 samples a half period), 4 and above
// full-scale noise (a different one for each kind).
std::vector<int16_t> testSignal(int kind, size_t samples);

// A fresh empty folder, removed when the object goes away.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

}  // namespace testsupport
