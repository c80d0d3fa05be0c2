// Outputs that appear whole or not at all. The data go to a temporary file
// beside the target: an unnamed one (O_TMPFILE) where the file system offers
// it, which vanishes by itself if the process dies, else a named one that an
// interrupt removes. Only a complete file is renamed over the target, so an
// interrupted or failed run leaves an existing file as it was.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "cli.h"

namespace celpkit::cli {

namespace {

// Named temporary files that exist right now, for the interrupt handler:
// the program's only process-wide record, because a signal handler has no
// other way to reach them.
constexpr int kSlots = 256;
std::array<std::atomic<const char*>, kSlots> temporaryNames{};
std::atomic<unsigned> temporaryCounter{0};

int registerName(const char* name) {
    for (int i = 0; i < kSlots; ++i) {
        const char* expected = nullptr;
        if (temporaryNames[i].compare_exchange_strong(expected, name)) return i;
    }
    return -1;
}

void unregisterName(int slot) {
    if (slot >= 0) temporaryNames[slot].store(nullptr);
}

extern "C" void removeTemporariesAndDie(int sig) {
    for (auto& slot : temporaryNames)
        if (const char* name = slot.load()) ::unlink(name);
    ::signal(sig, SIG_DFL);
    ::raise(sig);
}

std::string folderOf(const std::string& path) {
    const auto slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

std::string baseOf(const std::string& path) {
    const auto slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

[[noreturn]] void cannotWrite(const std::string& path, int error) {
    if (path == "-") throw Failure(std::string("cannot write to standard output: ") + std::strerror(error));
    throw Failure("cannot write output file " + quoted(path) + ": " + std::strerror(error));
}

mode_t currentUmask() {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return mask;
}

}  // namespace

void installInterruptCleanup() {
    struct sigaction action {};
    action.sa_handler = removeTemporariesAndDie;
    sigemptyset(&action.sa_mask);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(sig, &action, nullptr);
    // Past a file-size limit a write fails (EFBIG) like any other, with its
    // message, instead of the signal killing the program mid-file.
    ::signal(SIGXFSZ, SIG_IGN);
}

void refuseSameFile(const std::string& output, const std::vector<std::string>& inputs) {
    if (output == "-") return;
    struct stat out {};
    if (::stat(output.c_str(), &out) != 0) return;  // does not exist yet
    if (S_ISDIR(out.st_mode)) throw Failure("cannot write output file " + quoted(output) + ": is a folder");
    for (const std::string& input : inputs) {
        if (input == "-") continue;
        struct stat in {};
        if (::stat(input.c_str(), &in) == 0 && in.st_dev == out.st_dev && in.st_ino == out.st_ino)
            throw Failure("output " + quoted(output) + " is the same file as the input " + quoted(input) +
                          "; nothing written");
    }
}

void refuseTerminal(const std::string& output) {
    if (output == "-" && ::isatty(STDOUT_FILENO) == 1)
        throw Failure("standard output is a terminal; name an output file or redirect the output");
}

OutputFile::OutputFile(const std::string& path) : path_(path) {
    if (path == "-") {
        fd_ = STDOUT_FILENO;
        direct_ = true;
        return;
    }
    target_ = path;
    struct stat link {};
    if (::lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
        // Writing through a symbolic link replaces the file it points to.
        if (char* real = ::realpath(path.c_str(), nullptr)) {
            target_ = real;
            std::free(real);
        } else if (errno == ENOENT) {
            // A link to a file not there yet: the file is made where it
            // points, as a shell's redirection would, and the link stays.
            std::string pointed(static_cast<size_t>(link.st_size) + 1, '\0');
            const ssize_t n = ::readlink(path.c_str(), pointed.data(), pointed.size());
            if (n > 0 && static_cast<size_t>(n) < pointed.size()) {
                pointed.resize(static_cast<size_t>(n));
                target_ = pointed[0] == '/' ? pointed : folderOf(path) + "/" + pointed;
            }
        }
    }
    const std::string folder = folderOf(target_);
    mode_t mode = 0666 & ~currentUmask();
    struct stat existing {};
    if (::stat(target_.c_str(), &existing) == 0) {
        if (S_ISDIR(existing.st_mode)) cannotWrite(path, EISDIR);
        if (!S_ISREG(existing.st_mode)) {
            // /dev/null, /dev/stdout, a named pipe, a terminal: written in
            // place, never replaced by a file of the same name.
            fd_ = ::open(target_.c_str(), O_WRONLY | O_CLOEXEC);
            if (fd_ < 0) cannotWrite(path, errno);
            direct_ = true;
            return;
        }
        mode = existing.st_mode & 07777;
    }
    fd_ = ::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    if (fd_ >= 0) {
        anonymous_ = true;
    } else if (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL) {
        for (;;) {
            tempName_ = folder + "/." + baseOf(target_) + "." + std::to_string(::getpid()) + "-" +
                        std::to_string(temporaryCounter++) + ".part";
            slot_ = registerName(tempName_.c_str());
            fd_ = ::open(tempName_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
            if (fd_ >= 0) break;
            const int error = errno;
            unregisterName(slot_);
            slot_ = -1;
            if (error != EEXIST) cannotWrite(path, error);
        }
    } else {
        cannotWrite(path, errno);
    }
    if (::fchmod(fd_, mode) != 0) {
        const int error = errno;
        discard();
        cannotWrite(path, error);
    }
}

OutputFile::~OutputFile() {
    if (!committed_) discard();
}

void OutputFile::discard() noexcept {
    if (direct_) {
        if (fd_ >= 0 && fd_ != STDOUT_FILENO) ::close(fd_);
        fd_ = -1;
        return;
    }
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    if (!tempName_.empty()) ::unlink(tempName_.c_str());
    unregisterName(slot_);
    slot_ = -1;
    tempName_.clear();
}

void OutputFile::write(std::span<const unsigned char> bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) cannotWrite(path_, errno);
        done += static_cast<size_t>(n);
    }
}

void OutputFile::commit() {
    if (direct_) {
        const int closed = fd_ == STDOUT_FILENO ? 0 : ::close(fd_);
        const int error = errno;
        fd_ = -1;
        committed_ = true;
        if (closed != 0) cannotWrite(path_, error);
        return;
    }
    if (anonymous_) {
        const std::string proc = "/proc/self/fd/" + std::to_string(fd_);
        // A new file: the complete unnamed file gets the target's name in one step.
        if (::linkat(AT_FDCWD, proc.c_str(), AT_FDCWD, target_.c_str(), AT_SYMLINK_FOLLOW) == 0) {
            const int closed = ::close(fd_);
            const int error = errno;
            fd_ = -1;
            committed_ = true;
            if (closed != 0) {
                ::unlink(target_.c_str());
                cannotWrite(path_, error);
            }
            return;
        }
        // An existing file: give the unnamed file a temporary name, then
        // rename it over the target.
        const std::string folder = folderOf(target_);
        for (;;) {
            tempName_ = folder + "/." + baseOf(target_) + "." + std::to_string(::getpid()) + "-" +
                        std::to_string(temporaryCounter++) + ".part";
            slot_ = registerName(tempName_.c_str());
            if (::linkat(AT_FDCWD, proc.c_str(), AT_FDCWD, tempName_.c_str(), AT_SYMLINK_FOLLOW) == 0) break;
            const int error = errno;
            unregisterName(slot_);
            slot_ = -1;
            tempName_.clear();
            if (error != EEXIST) {
                discard();
                cannotWrite(path_, error);
            }
        }
    }
    if (::close(fd_) != 0) {
        const int error = errno;
        fd_ = -1;
        discard();
        cannotWrite(path_, error);
    }
    fd_ = -1;
    if (::rename(tempName_.c_str(), target_.c_str()) != 0) {
        const int error = errno;
        discard();
        cannotWrite(path_, error);
    }
    unregisterName(slot_);
    slot_ = -1;
    tempName_.clear();
    committed_ = true;
}

}  // namespace celpkit::cli
