// Signals for the program: files and standard input, through the audio layer.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "cli.h"

namespace celpkit::cli {

// Turns a file name, or "-" for standard input, into plain bytes or into a signal for the codec.
// readSignal() chooses between raw samples and detection by content, then leaves the reading to
// readSignalOnly(), which takes standard input through readAllBytes() and hands named files
// straight to the audio layer. Errors thrown by the audio layer leave readSignal() as Failure,
// with a message meant for the user.
std::string quoted(const std::string& name) { return name == "-" ? std::string("standard input/output") : "\"" + name + "\""; }

AudioType parseAudioType(const std::string& text) {
    if (text == "auto" || text == "ogg") return AudioType::Auto;  // read by content
    if (text == "raw") return AudioType::Raw;
    if (text == "wav") return AudioType::Wav;
    if (text == "flac") return AudioType::Flac;
    throw UsageError("unknown audio type \"" + text + "\" (auto, raw, wav or flac)");
}

std::vector<unsigned char> readAllBytes(const std::string& name) {
    const bool standardInput = name == "-";
    const int fd = standardInput ? STDIN_FILENO : ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
    const std::string shown = standardInput ? "standard input" : quoted(name);
    if (fd < 0) throw Failure(shown + ": cannot open: " + std::strerror(errno));
    std::vector<unsigned char> bytes;
    const int error = audio::readToEnd(fd, bytes);
    // The read error is already held in a local, so closing cannot disturb it. Standard input was
    // not opened here and stays open.
    if (!standardInput) ::close(fd);
    if (error != 0) throw Failure(shown + ": cannot read: " + std::strerror(error));
    return bytes;
}

namespace {

audio::CodecInput readSignalOnly(const std::string& name, audio::InputType how, Progress* progress) {
    if (name == "-") return audio::readAudioBytes(readAllBytes(name), "standard input", how);
    if (progress == nullptr || !progress->enabled()) return audio::readAudioFile(name, how);
    progress->restart("reading " + name, 0);
    uint64_t shown = 0;
    return audio::readAudioFile(name, how, [&](uint64_t done, uint64_t total) {
        progress->setTotal(total);
        // The callback receives running totals while add() takes increments: calls with 4096 and
        // then 10000 add 4096 and 5904.
        progress->add(done - shown);
        shown = done;
    });
}

}  // namespace

audio::CodecInput readSignal(const std::string& name, AudioType type, Progress* progress) {
    // Wav and Flac are read like Auto, by content; Raw alone turns detection off.
    const audio::InputType how = type == AudioType::Raw ? audio::InputType::Raw : audio::InputType::Detect;
    try {
        audio::CodecInput input = readSignalOnly(name, how, progress);
        if (input.oddByte != 0) {
            // Half a sample cannot be coded; say so rather than lose it unseen.
            const std::string said = "celpkit: " + (name == "-" ? std::string("standard input") : quoted(name)) +
                                     ": odd length, the last byte (half a sample) left out";
            if (progress != nullptr)
                progress->message(said);
            else
                std::fprintf(stderr, "%s\n", said.c_str());
        }
        return input;
    } catch (const std::invalid_argument& e) {
        throw Failure(quoted(name) + ": " + e.what());
    } catch (const Failure&) {
        // Failure derives from runtime_error, so it has to be caught ahead of that handler to pass
        // on unchanged.
        throw;
    } catch (const std::runtime_error& e) {
        throw Failure(e.what());
    }
}

}  // namespace celpkit::cli
