// Measurement reports: readable text with units, or one JSON object whose
// numbers are written exactly as the dialogue programs print them (the same
// layout code, the same rounding).
#include <cstdio>

#include "console.h"  // the dialogue programs' result layout (io/)
#include "cli.h"

namespace celpkit::cli {

namespace {

// Turns measurement results into the text the commands print, either aligned lines for a reader or
// one JSON object on a line. Numbers first pass through the shared layout code and are mended only
// where that form does not suit, so both outputs show the same digits. The report functions return
// strings and write nothing, which leaves output and its errors to the caller.
std::string trim(const std::string& s) {
    const auto a = s.find_first_not_of(' ');
    if (a == std::string::npos) return "";
    return s.substr(a, s.find_last_not_of(' ') - a + 1);
}

// A sigcompare figure (8 characters, two decimals) as a JSON number: the
// printed digits, with the leading zero JSON needs (".54" is 0.54).
std::string figure(double v) {
    std::string text = trim(formatFormattedLine({FormatField::realField(v, 8, 2)}));
    // An asterisk marks a value too wide for the field: 123456.78 needs nine characters. It is
    // then printed at its full width, still with two decimals.
    if (text.find('*') != std::string::npos) {
        char buffer[64];
        std::snprintf(buffer, sizeof buffer, "%.2f", v);
        return buffer;
    }
    // The sign is taken off and put back before the zero: -.54 becomes -0.54.
    if (text.rfind("-.", 0) == 0) return "-0" + text.substr(1);
    if (text.rfind(".", 0) == 0) return "0" + text;
    return text;
}

// The WSNR as wsnrmeter prints it (12.500000, 5.000000E-01): valid JSON.
std::string wsnrText(float v) { return formatListReal(v); }

std::string u(uint64_t v) { return std::to_string(v); }

// Samples per segment, in the order of min_snr and min_snr_block. Keys and labels are built from
// this table, so index j must mean the same length in all three.
const int kSegmentLengths[CELPKIT_SEGMENT_LENGTHS] = {256, 128, 64, 32, 16, 8, 4};

}  // namespace

// The JSON form must begin with its brace: rateReportOfPair cuts off that one character to put the
// two names in front of the figures.
std::string rateReport(const celpkit_wsnr_result& r, bool json) {
    if (json)
        return "{\"vectors\": " + u(r.vectors) + ", \"counted\": " + u(r.counted) + ", \"wsnr\": " +
               wsnrText(r.wsnr_db) + "}\n";
    return "vectors scored           " + u(r.vectors) + "\nvectors above threshold  " + u(r.counted) +
           " (RMS level above 80)\nWSNR                     " + wsnrText(r.wsnr_db) + " dB\n";
}

namespace {

// A JSON string: quotes, backslashes and control characters escaped, other
// bytes as they are.
std::string jsonString(const std::string& text) {
    std::string out = "\"";
    for (const char c : text) {
        // Where char is signed, a byte of a UTF-8 sequence is negative and would pass the test for
        // control characters; the unsigned copy prevents that.
        const unsigned char b = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (b < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", b);
            out += escaped;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

}  // namespace

std::string rateReportOfPair(const celpkit_wsnr_result& r, const std::string& signal, const std::string& codewords,
                             bool json) {
    if (json)
        return "{\"signal\": " + jsonString(signal) + ", \"codewords\": " + jsonString(codewords) + ", " +
               rateReport(r, true).substr(1);
    return "signal " + quoted(signal) + ", codewords " + quoted(codewords) + "\n" + rateReport(r, false);
}

std::string compareReport(const celpkit_signal_comparison_result& r, SignalLengths lengths, bool json) {
    const bool differ = r.status == CELPKIT_SIGNALS_DIFFER;
    const char* status = r.status == CELPKIT_SIGNALS_IDENTICAL        ? "identical"
                         : r.status == CELPKIT_SIGNALS_ZERO_REFERENCE ? "zero_reference"
                                                                      : "differ";
    std::string out;
    if (json) {
        // The keys stay the same whatever the status; a figure is null unless the signals differ,
        // as there is no SNR to give for identical signals or a silent reference.
        auto value = [&](const std::string& number) { return differ ? number : std::string("null"); };
        out = "{\"status\": \"" + std::string(status) + "\", \"seg256\": " + value(figure(r.seg_snr)) +
              ", \"glob\": " + value(figure(r.global_snr));
        for (int j = 0; j < CELPKIT_SEGMENT_LENGTHS; ++j)
            out += ", \"min" + std::to_string(kSegmentLengths[j]) + "\": " + value(figure(r.min_snr[j]));
        for (int j = 0; j < CELPKIT_SEGMENT_LENGTHS; ++j)
            out += ", \"min" + std::to_string(kSegmentLengths[j]) + "_segment\": " + value(u(r.min_snr_block[j]));
        out += ", \"active_segments\": " + u(r.active_blocks) + ", \"total_segments\": " + u(r.total_blocks) +
               ", \"reference_samples\": " + u(lengths.reference) + ", \"test_samples\": " + u(lengths.test) + "}\n";
        return out;
    }
    if (r.status == CELPKIT_SIGNALS_IDENTICAL) {
        out += "the signals are identical (no error)\n";
    } else if (r.status == CELPKIT_SIGNALS_ZERO_REFERENCE) {
        out += "the reference is silent (zero input signal); no SNR\n";
    } else {
        out += "segmental SNR (SEG256)   " + figure(r.seg_snr) + " dB\n";
        out += "global SNR (GLOB)        " + figure(r.global_snr) + " dB\n";
        out += "worst segment SNR:\n";
        for (int j = 0; j < CELPKIT_SEGMENT_LENGTHS; ++j) {
            char line[160];
            // The temporary strings from figure and u live until the call ends, so their c_str()
            // pointers stay valid for it.
            std::snprintf(line, sizeof line, "  MIN%-4d %3d samples  %8s dB  in block %s\n", kSegmentLengths[j],
                          kSegmentLengths[j], figure(r.min_snr[j]).c_str(), u(r.min_snr_block[j]).c_str());
            out += line;
        }
    }
    out += "active blocks            " + u(r.active_blocks) + " of " + u(r.total_blocks) +
           " (blocks of 256 samples)\n";
    // Said only in the text form; the JSON object carries both lengths in any case.
    if (lengths.reference != lengths.test) {
        const uint64_t common = std::min(lengths.reference, lengths.test);
        out += "lengths differ: reference " + u(lengths.reference) + " samples, test " + u(lengths.test) +
               " samples; the first " + u(common) + " compared, in whole blocks\n";
    }
    return out;
}

std::string cwcompareReport(const celpkit_codeword_comparison_result& r, SignalLengths lengths, bool json) {
    if (json)
        return "{\"compared\": " + u(r.compared) + ", \"different\": " + u(r.different) +
               ", \"first_difference\": " + (r.first_difference == 0 ? std::string("null") : u(r.first_difference)) +
               ", \"reference_codewords\": " + u(lengths.reference) + ", \"test_codewords\": " + u(lengths.test) +
               "}\n";
    std::string out = "codewords compared       " + u(r.compared) + "\ndifferent codewords      " + u(r.different) + "\n";
    // Codewords are counted from 1, which leaves 0 free to mean that no difference was found; JSON
    // writes null for it and the text leaves out the line.
    if (r.first_difference != 0)
        out += "first difference at      codeword " + u(r.first_difference) + " (counted from 1)\n";
    // The count shown is r.compared, not the smaller length: runCwcompare takes the lengths before
    // cutting to whole blocks, so fewer codewords than either length may have been compared.
    if (lengths.reference != lengths.test)
        out += "lengths differ: reference " + u(lengths.reference) + " codewords, test " + u(lengths.test) +
               " codewords; the first " + u(r.compared) + " compared\n";
    return out;
}

}  // namespace celpkit::cli
