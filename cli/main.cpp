// celpkit: the command line. Subcommands encode, decode, rate, compare,
// cwcompare (and report, handed to the Python package); usage errors give a
// one-line message and the usage on standard error and exit status 2,
// failures a one-line message naming the file and exit status 1.
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <string>

#include "cli.h"

using namespace celpkit::cli;

namespace {

// Declares the options of each subcommand with CLI11, parses the command line into option structs
// and passes the chosen struct to its run function. A report call leaves before any of this and
// replaces the process. Otherwise the first word is checked by hand, CLI11 parses the rest, and
// selected() names the subcommand for both the error messages and the dispatch. Parse errors and
// exceptions from the run functions are turned into messages and exit statuses here, so the code
// below main can simply throw.
const std::map<std::string, std::string> kUsage = {
    {"", "usage: celpkit [--help] [--version] encode|decode|rate|compare|cwcompare|report ..."},
    {"encode", "usage: celpkit encode [options] INPUT OUTPUT\n       celpkit encode [options] -d OUTDIR INPUT..."},
    {"decode", "usage: celpkit decode [--postfilter] [--rate HZ] [options] INPUT OUTPUT\n"
               "       celpkit decode [--postfilter] [--rate HZ] [options] -d OUTDIR INPUT...\n"
               "       celpkit decode [--loss FILE | --loss-rate P [--burst N] [--seed S]] [--packet-ms MS] ..."},
    {"rate", "usage: celpkit rate [--json] [options] SIGNAL CODEWORDS [SIGNAL CODEWORDS ...]"},
    {"compare", "usage: celpkit compare [--json] [options] REFERENCE TEST"},
    {"cwcompare", "usage: celpkit cwcompare [--json] [options] REFERENCE TEST"},
};

// Prints the message with the usage of one subcommand and returns the exit status, so callers can
// return its result directly. An empty sub means the program itself: the prefix is then "celpkit:"
// instead of, say, "celpkit rate:". The lookup with at() throws for a name that has no entry in
// kUsage, so a new subcommand needs one.
int usageError(const std::string& sub, const std::string& message) {
    std::fprintf(stderr, "celpkit%s%s: %s\n%s\nRun 'celpkit%s%s --help' for the options.\n", sub.empty() ? "" : " ",
                 sub.c_str(), message.c_str(), kUsage.at(sub).c_str(), sub.empty() ? "" : " ", sub.c_str());
    return 2;
}

const std::vector<std::string> kInputTypes = {"auto", "raw", "wav", "flac", "ogg"};
const std::vector<std::string> kOutputTypes = {"auto", "wav", "flac", "raw"};
const std::vector<std::string> kFormats = {"auto", "cw", "bit"};
const std::vector<std::string> kBitOrders = {"msb", "lsb"};

// Adds the two options that describe a codeword file, worded alike for each subcommand that takes
// one. CLI11 keeps references to both strings and writes them while parsing, so they must outlive
// the parse. The defaults shown in the help are the values the strings hold at this call.
void addCodewordOptions(CLI::App* sub, std::string& format, std::string& bitOrder, const char* what) {
    sub->add_option("-f,--format", format, std::string(what) + ": cw (16-bit words), bit (packed) or auto (by extension: .bit packed, else cw)")
        ->check(CLI::IsMember(kFormats))
        ->capture_default_str();
    sub->add_option("--bit-order", bitOrder, "bit order of packed files: msb (first codeword in the top bits) or lsb")
        ->check(CLI::IsMember(kBitOrders))
        ->capture_default_str();
}

// The options that encode and decode share for running over many files. As above, common is bound
// by reference and filled during the parse.
void addCommonCoding(CLI::App* sub, CommonOptions& common, const char* inputs) {
    sub->add_option("-d,--output-dir", common.outDir, "code many files into this folder (names from the inputs)");
    sub->add_option("-j,--jobs", common.jobs, "threads for many files (default: one per core)")
        ->check(CLI::Range(1u, 4096u));
    sub->add_flag("-q,--quiet", common.quiet, "no progress bar, no summary lines");
    sub->add_option("files", common.files, inputs);  // how many is checked with the mode (one pair, or -d with the inputs)
}

// `celpkit report ...` belongs to the Python package: it runs
// `python3 -m celpkit.report ARGS...` with Debian's /usr/bin/python3, or with
// the interpreter that CELPKIT_PYTHON names (a virtual environment's, say).
// The interpreter is named by its full path in argv[0] too, so that it finds
// its own installation and not another python3 that comes first on PATH.
int runReport(int argc, char** argv) {
    const char* env = std::getenv("CELPKIT_PYTHON");
    // An empty variable counts as unset. execv does not search PATH, so the value has to be a
    // path; a bare name would be looked up in the current directory.
    const std::string python = env != nullptr && *env != '\0' ? env : "/usr/bin/python3";
    // execv takes pointers to non-const char but does not change the strings, hence the casts. The
    // first pointer refers into python, which must stay alive and unchanged until the call.
    std::vector<char*> args = {const_cast<char*>(python.c_str()), const_cast<char*>("-m"),
                               const_cast<char*>("celpkit.report")};
    // Skips "celpkit" and "report": `celpkit report a b` becomes `python3 -m celpkit.report a b`.
    for (int i = 2; i < argc; ++i) args.push_back(argv[i]);
    // execv finds the end of the arguments by this null pointer.
    args.push_back(nullptr);
    ::execv(python.c_str(), args.data());
    // Reached only if execv failed, since on success it does not return; errno still holds its
    // reason.
    std::fprintf(stderr, "celpkit report: cannot run \"%s\": %s\n", python.c_str(), std::strerror(errno));
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    // Must come before CLI11 sees the arguments: the options after "report" belong to the Python
    // program and would be refused here as unknown.
    if (argc >= 2 && std::string(argv[1]) == "report") return runReport(argc, argv);
    installInterruptCleanup();

    CLI::App app{"celpkit: code, decode, rate and compare speech with the 16 kbit/s low-delay CELP codec "
                 "(8000 samples a second, one 10-bit codeword per five samples).",
                 "celpkit"};
    app.set_version_flag("--version", std::string("celpkit ") + celpkit_version());
    app.require_subcommand(1);

    // The option structs live in main because CLI11 writes into them during app.parse and the run
    // functions read them afterwards.
    EncodeOptions encode;
    CLI::App* enc = app.add_subcommand("encode", "code audio (any file libsndfile reads, or raw 8 kHz) into codewords");
    enc->add_option("-t,--type", encode.type, "input type: auto (by content; .raw/.pcm/.s16 headerless) or raw")
        ->check(CLI::IsMember(kInputTypes))
        ->capture_default_str();
    addCodewordOptions(enc, encode.format, encode.bitOrder, "output codeword format");
    enc->add_flag("--whole-blocks", encode.wholeBlocks,
                  "code and keep whole 256-value blocks only, as cwencode does (its file exactly)");
    addCommonCoding(enc, encode.common, "INPUT OUTPUT, or with -d the inputs ('-': standard input/output)");

    // decode: options that change how codewords become samples (loss and
    // concealment, ...) are added here and carried in DecodeOptions.
    DecodeOptions decode;
    CLI::App* dec = app.add_subcommand("decode", "decode codewords into audio (WAV, FLAC or raw by extension)");
    dec->add_flag("-p,--postfilter", decode.postfilter, "pass the speech through the adaptive postfilter");
    dec->add_option("-r,--rate", decode.rate, "output sample rate in Hz (default 8000)")
        ->check(CLI::Range(1000, 384000));
    dec->add_option("-t,--type", decode.type, "output type: auto (by extension: .flac, .raw/.pcm/.s16, else WAV), wav, flac, raw")
        ->check(CLI::IsMember(kOutputTypes))
        ->capture_default_str();
    addCodewordOptions(dec, decode.format, decode.bitOrder, "input codeword format");
    dec->add_flag("--whole-blocks", decode.wholeBlocks,
                  "decode whole 256-codeword blocks only, as cwdecode does (its samples exactly)");
    dec->add_option("--loss", decode.lossFile,
                    "loss pattern file: one 0 (received) or 1 (lost) per packet, whitespace ignored, repeated; "
                    "lost vectors are concealed");
    // The range applies to a value the user gives, so a negative rate remains free to mean "not
    // given". A given 0 does count as asking for losses, and then excludes --loss.
    dec->add_option("--loss-rate", decode.lossRate, "simulate losses: the fraction of packets lost (0.05 for 5 %)")
        ->check(CLI::Range(0.0, 1.0));
    // The option pointers are kept because the value alone cannot tell a default from the same
    // value typed by the user; their counts are read after the parse.
    CLI::Option* burstOption = dec->add_option("--burst", decode.burst,
                                               "simulated losses in bursts of this mean length in packets "
                                               "(two-state Markov model; default 0: independent)");
    CLI::Option* seedOption = dec->add_option("--seed", decode.seed, "seed of the simulated losses (default 1)");
    CLI::Option* packetOption = dec->add_option("--packet-ms", decode.packetMs,
                                                "packet length in ms: 2.5, 5, 10 (default), 20, 30 ...");
    addCommonCoding(dec, decode.common, "INPUT OUTPUT, or with -d the inputs ('-': standard input/output)");

    MeasureOptions rate, compare, cwcompare;
    CLI::App* rat = app.add_subcommand("rate", "WSNR of codewords against the signal they were made from (wsnrmeter)");
    rat->add_flag("--json", rate.json, "one JSON object: vectors, counted, wsnr");
    rat->add_option("-t,--type", rate.type, "signal type: auto or raw")->check(CLI::IsMember(kInputTypes))->capture_default_str();
    addCodewordOptions(rat, rate.format, rate.bitOrder, "codeword format");
    rat->add_flag("--whole-blocks", rate.wholeBlocks, "read whole 256-value blocks only, as wsnrmeter does");
    // Positional words are filled in the order of these declarations. `rate a.wav a.cw b.wav b.cw`
    // puts the first two into first and second and the others into more.
    rat->add_option("SIGNAL", rate.first, "the original signal")->required();
    rat->add_option("CODEWORDS", rate.second, "its codewords")->required();
    rat->add_option("MORE", rate.more,
                    "more SIGNAL CODEWORDS pairs: rated up to 16 side by side on each thread, a report each in order");
    rat->add_option("-j,--jobs", rate.jobs, "threads for several pairs (default: one per core)")
        ->check(CLI::Range(1u, 4096u));

    CLI::App* cmp = app.add_subcommand("compare", "SNR figures of a test signal against a reference (sigcompare)");
    cmp->add_flag("--json", compare.json, "one JSON object with the figures");
    cmp->add_option("-t,--type", compare.type, "signal type: auto or raw")->check(CLI::IsMember(kInputTypes))->capture_default_str();
    cmp->add_option("REFERENCE", compare.first, "the reference signal")->required();
    cmp->add_option("TEST", compare.second, "the test signal")->required();

    CLI::App* cwc = app.add_subcommand("cwcompare", "compare two codeword files (cwcompare)");
    cwc->add_flag("--json", cwcompare.json, "one JSON object: compared, different, first_difference, lengths");
    addCodewordOptions(cwc, cwcompare.format, cwcompare.bitOrder, "codeword format");
    cwc->add_flag("--whole-blocks", cwcompare.wholeBlocks, "compare whole 256-value blocks only, as cwcompare does");
    cwc->add_option("REFERENCE", cwcompare.first, "the reference codewords")->required();
    cwc->add_option("TEST", cwcompare.second, "the test codewords")->required();

    // Registered so that the top-level help lists it; a real report call has already left at the
    // top of main.
    app.add_subcommand("report", "reports of the Python package (python3 -m celpkit.report ARGS...)");

    // Name of the subcommand that was parsed, or "" for none, which is also the key of the general
    // usage in kUsage. It serves failed parses as well as good ones. A new subcommand has to be
    // added to this list, to the two similar lists below and to the dispatch at the end.
    auto selected = [&]() -> std::string {
        for (CLI::App* sub : {enc, dec, rat, cmp, cwc})
            if (sub->parsed()) return sub->get_name();
        return "";
    };
    // A first word that is neither a subcommand nor a top-level option is
    // named as such (CLI11 would only say that a subcommand is required).
    if (argc >= 2) {
        const std::string first = argv[1];
        // The top-level options that may stand first. With no argument at all this check is
        // skipped, and require_subcommand makes the parse fail instead.
        bool known = first == "-h" || first == "--help" || first == "--version";
        for (CLI::App* sub : {enc, dec, rat, cmp, cwc}) known = known || first == sub->get_name();
        // rfind with position 0 tests for a leading dash: "-x" is reported as an unknown option,
        // "foo" as an unknown subcommand.
        if (!known)
            return usageError("", (first.rfind('-', 0) == 0 ? "unknown option " : "unknown subcommand ") + quoted(first));
    }
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // CLI11 also reports help and version requests by throwing, with exit code 0; app.exit
        // prints their text.
        if (e.get_exit_code() == 0) {  // --help, --version
            const int status = app.exit(e);
            // Output is buffered, so a full disk or closed pipe may show up only at the flush.
            // Without this check such a call would lose its text and still exit with 0.
            std::cout.flush();
            if (!std::cout || std::fflush(stdout) != 0) {
                std::fprintf(stderr, "celpkit: cannot write to standard output: %s\n", std::strerror(errno));
                return 1;
            }
            return status;
        }
        // An unknown option is named as such, also where CLI11 would first
        // complain of a missing argument (`rate --bogus`).
        const std::string sub = selected();
        // These two errors can hide an unknown option. The words CLI11 could not place are in
        // remaining(), and the first that looks like an option is named; a lone "-" is passed over
        // because it stands for standard input or output.
        if (dynamic_cast<const CLI::RequiredError*>(&e) != nullptr || dynamic_cast<const CLI::ExtrasError*>(&e) != nullptr)
            for (CLI::App* s : {enc, dec, rat, cmp, cwc})
                if (s->get_name() == sub)
                    for (const std::string& word : s->remaining())
                        if (word.size() > 1 && word[0] == '-') return usageError(sub, "unknown option " + quoted(word));
        return usageError(sub, e.what());
    }

    const std::string sub = selected();
    // Must be set after the parse and before checkLossOptions, which uses them to refuse options
    // that have no effect. `--burst 0` counts as given although 0 is the default.
    decode.burstGiven = burstOption->count() > 0;
    decode.seedGiven = seedOption->count() > 0;
    decode.packetMsGiven = packetOption->count() > 0;
    try {
        // Runs inside the try so that its UsageError is shown with the decode usage, and before
        // runDecode so that bad loss options stop the command before decoding starts.
        if (sub == "decode") checkLossOptions(decode);
        if (sub == "encode") return runEncode(encode);
        if (sub == "decode") return runDecode(decode);
        if (sub == "rate") return runRate(rate);
        if (sub == "compare") return runCompare(compare);
        if (sub == "cwcompare") return runCwcompare(cwcompare);
    } catch (const UsageError& e) {
        return usageError(sub, e.what());
    } catch (const Failure& e) {
        std::fprintf(stderr, "celpkit %s: %s\n", sub.c_str(), e.what());
        return 1;
    } catch (const std::exception& e) {
        // Takes whatever else derives from std::exception, such as a failed allocation. Handlers
        // are tried in order, so this general one has to stay last.
        std::fprintf(stderr, "celpkit %s: %s\n", sub.c_str(), e.what());
        return 1;
    }
    // All five names return above, so this is reached only when selected() gave "".
    return usageError("", "no subcommand");
}
