// The list and formatted layouts on arbitrary integers, reals, texts, widths
// and decimals.
//
// Input: a run of items, each a kind byte and its bytes (see nextItem); at
// most eight list items and eight formatted fields make one list line and
// one formatted line.
//
// What must hold, field by field:
//  - list layout: texts unchanged; integers right-aligned in exactly 11
//    characters, reals in exactly 15, with one extra blank before every number
//    but the first; an integer reads back as itself; a finite real shows its
//    seven correctly rounded significant digits in fixed-point form for
//    1 <= |x| < 10^7 (every position after the seventh digit 0) and in
//    exponent form otherwise;
//  - formatted layout: every number field exactly as wide as asked; an
//    integer or the rounded real right-aligned, without a leading zero before
//    the point, or a row of asterisks exactly when that text is too wide;
//  - writeListLine and writeFormattedLine write that line (the formatted one
//    without its first character) and a line end.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "console.h"
#include "fuzz_support.h"

using namespace celpkit;
using fuzzsupport::FuzzBytes;

namespace {

constexpr size_t kMaxItems = 8;

struct Items {
    std::vector<std::string> texts;  // storage the items' texts point into
    std::vector<ListItem> list;
    std::vector<FormatField> fields;
};

double scaledInteger(FuzzBytes& in) {
    const auto v = static_cast<int32_t>(in.uint32le());
    return v / std::pow(10.0, in.byte() % 12);
}

int smallInt(FuzzBytes& in, int low, int high) { return low + in.byte() % (high - low + 1); }

void nextItem(FuzzBytes& in, Items& items) {
    const uint8_t kind = in.byte() % 10;
    const bool listFull = items.list.size() >= kMaxItems;
    const bool fieldsFull = items.fields.size() >= kMaxItems;
    switch (kind) {
        case 0:
        case 1: {
            items.texts.push_back(in.bytes(in.byte() % 24));
            const std::string_view text = items.texts.back();
            if (kind == 0 && !listFull) items.list.emplace_back(text);
            if (kind == 1 && !fieldsFull) items.fields.push_back(FormatField::textField(text));
            break;
        }
        case 2:
            if (!listFull) items.list.emplace_back(static_cast<int32_t>(in.uint32le()));
            break;
        case 3: {  // any bit pattern: subnormals, infinities, NaNs
            const uint32_t bits = in.uint32le();
            float x;
            std::memcpy(&x, &bits, sizeof x);
            if (!listFull) items.list.emplace_back(x);
            break;
        }
        case 4:  // decimal-looking reals: ties and carries
            if (!listFull) items.list.emplace_back(static_cast<float>(scaledInteger(in)));
            break;
        case 5: {
            const auto v = static_cast<int64_t>(in.uint64le());
            const int width = smallInt(in, -2, 24);
            if (!fieldsFull) items.fields.push_back(FormatField::integerField(v, width));
            break;
        }
        case 6: {
            const auto v = static_cast<int64_t>(static_cast<int32_t>(in.uint32le()));
            const int width = smallInt(in, -2, 24);
            if (!fieldsFull) items.fields.push_back(FormatField::integerField(v, width));
            break;
        }
        case 7: {
            const uint64_t bits = in.uint64le();
            double x;
            std::memcpy(&x, &bits, sizeof x);
            const int width = smallInt(in, -2, 60);
            const int decimals = smallInt(in, -2, 45);
            if (!fieldsFull) items.fields.push_back(FormatField::realField(x, width, decimals));
            break;
        }
        default: {
            const double x = scaledInteger(in);
            const int width = smallInt(in, -2, 24);
            const int decimals = smallInt(in, -2, 12);
            if (!fieldsFull) items.fields.push_back(FormatField::realField(x, width, decimals));
            break;
        }
    }
}

// Calls f with an initializer list of the (at most kMaxItems) elements of v.
template <typename T, typename F>
std::string withList(const std::vector<T>& v, F f) {
    switch (v.size()) {
        case 0: return f({});
        case 1: return f({v[0]});
        case 2: return f({v[0], v[1]});
        case 3: return f({v[0], v[1], v[2]});
        case 4: return f({v[0], v[1], v[2], v[3]});
        case 5: return f({v[0], v[1], v[2], v[3], v[4]});
        case 6: return f({v[0], v[1], v[2], v[3], v[4], v[5]});
        case 7: return f({v[0], v[1], v[2], v[3], v[4], v[5], v[6]});
        default: return f({v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7]});
    }
}

// A field right-aligned: leading blanks, then `content`, exactly `width` wide.
void checkRightAligned(const std::string& field, const std::string& content, size_t width, const std::string& what) {
    FUZZ_CHECK(field.size() == width, what + ": field \"" + field + "\" is not " + std::to_string(width) + " wide");
    FUZZ_CHECK(content.size() <= width, what + ": \"" + content + "\" is wider than its field");
    FUZZ_CHECK(field.substr(width - content.size()) == content && field.find_first_not_of(' ') == width - content.size(),
               what + ": field \"" + field + "\" should show \"" + content + "\"");
}

// The list-layout text of a finite real, built from its seven correctly
// rounded significant digits.
std::string expectedListReal(float value) {
    const double x = value;
    if (x == 0.0) return "0.000000E+00";
    char text[32];
    std::snprintf(text, sizeof text, "%.6e", std::fabs(x));  // d.dddddde+XX
    const std::string digits = std::string(1, text[0]) + std::string(text + 2, 6);
    const int exponent = std::atoi(text + 9);
    const std::string sign = x < 0 ? "-" : "";
    if (std::fabs(x) >= 1.0 && std::fabs(x) < 1e7) {
        // x * 10^6 = digits * 10^exponent: the digits, exponent zeros, and the
        // point before the last six.
        const std::string scaled = digits + std::string(static_cast<size_t>(exponent), '0');
        return sign + scaled.substr(0, scaled.size() - 6) + "." + scaled.substr(scaled.size() - 6);
    }
    char exponentText[16];
    std::snprintf(exponentText, sizeof exponentText, "%c%02d", exponent < 0 ? '-' : '+', std::abs(exponent));
    return sign + digits.substr(0, 1) + "." + digits.substr(1) + "E" + exponentText;
}

void checkListLine(const Items& items, const std::string& line) {
    size_t pos = 0;
    bool numberSeen = false;
    for (size_t i = 0; i < items.list.size(); ++i) {
        const ListItem& item = items.list[i];
        const std::string what = "list item " + std::to_string(i);
        if (item.kind == ListItem::Kind::Text) {
            FUZZ_CHECK(line.compare(pos, item.text.size(), item.text) == 0, what + ": text changed");
            pos += item.text.size();
            continue;
        }
        if (numberSeen) {
            FUZZ_CHECK(pos < line.size() && line[pos] == ' ', what + ": no extra blank before a later number");
            ++pos;
        }
        numberSeen = true;
        const size_t width = item.kind == ListItem::Kind::Integer ? 11 : 15;
        FUZZ_CHECK(pos + width <= line.size(), what + ": line too short: \"" + line + "\"");
        const std::string field = line.substr(pos, width);
        pos += width;
        if (item.kind == ListItem::Kind::Integer) {
            checkRightAligned(field, std::to_string(item.integer), width, what);
        } else if (std::isfinite(item.real)) {
            checkRightAligned(field, expectedListReal(item.real), width, what);
        } else {
            FUZZ_CHECK(field.find_first_not_of(' ') != std::string::npos && field.back() != ' ',
                       what + ": non-finite real shown as \"" + field + "\"");
        }
    }
    FUZZ_CHECK(pos == line.size(), "list line longer than its items: \"" + line + "\"");
}

// The rounded text of a real field before padding, or empty when the value
// has none (not finite).
std::string roundedText(double x, int decimals) {
    if (!std::isfinite(x)) return {};
    std::vector<char> buffer(400);
    std::snprintf(buffer.data(), buffer.size(), "%.*f", decimals, x);
    std::string text = buffer.data();
    const size_t digit = text[0] == '-' ? 1 : 0;
    if (text.compare(digit, 2, "0.") == 0) text.erase(digit, 1);
    return text;
}

void checkFormattedLine(const Items& items, const std::string& line) {
    size_t pos = 0;
    for (size_t i = 0; i < items.fields.size(); ++i) {
        const FormatField& field = items.fields[i];
        const std::string what = "formatted field " + std::to_string(i);
        if (field.kind == FormatField::Kind::Text) {
            FUZZ_CHECK(line.compare(pos, field.text.size(), field.text) == 0, what + ": text changed");
            pos += field.text.size();
            continue;
        }
        const size_t width = field.width > 0 ? static_cast<size_t>(field.width) : 0;
        FUZZ_CHECK(pos + width <= line.size(), what + ": line too short: \"" + line + "\"");
        const std::string shown = line.substr(pos, width);
        pos += width;
        std::string content;
        if (field.kind == FormatField::Kind::Integer) {
            content = std::to_string(field.integer);
        } else {
            const int decimals = field.decimals < 0 ? 0 : field.decimals > 40 ? 40 : field.decimals;
            content = roundedText(field.real, decimals);
            if (!content.empty() && field.decimals >= 0 && field.decimals <= 40 && std::fabs(field.real) < 1e15) {
                // The text reads back as the value, to half a unit of its
                // last decimal.
                const size_t point = content.find('.');
                FUZZ_CHECK(decimals == 0 ? point == std::string::npos : content.size() - point - 1 == size_t(decimals),
                           what + ": \"" + content + "\" has the wrong number of decimals");
                const double back = std::strtod(content.c_str(), nullptr);
                FUZZ_CHECK(std::fabs(back - field.real) <=
                               0.5 * std::pow(10.0, -decimals) * (1 + 1e-9) + std::fabs(field.real) * 1e-15,
                           what + ": \"" + content + "\" is not " + std::to_string(field.real) + " rounded");
            }
        }
        if (content.empty() || content.size() > width)
            FUZZ_CHECK(shown == std::string(width, '*'), what + ": \"" + shown + "\" should be asterisks");
        else
            checkRightAligned(shown, content, width, what);
    }
    FUZZ_CHECK(pos == line.size(), "formatted line longer than its fields: \"" + line + "\"");
}

// What a write function puts on its stream.
template <typename F>
std::string written(F write) {
    char* data = nullptr;
    size_t size = 0;
    std::FILE* out = open_memstream(&data, &size);
    write(out);
    std::fclose(out);
    std::string s(data, size);
    std::free(data);
    return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzBytes in(data, size);
    Items items;
    items.texts.reserve(4 * kMaxItems + 8);
    while (in.remaining() > 0 && items.texts.size() < 4 * kMaxItems &&
           (items.list.size() < kMaxItems || items.fields.size() < kMaxItems))
        nextItem(in, items);

    const std::string listLine =
        withList(items.list, [](std::initializer_list<ListItem> l) { return formatListLine(l); });
    checkListLine(items, listLine);
    const std::string listWritten = written([&](std::FILE* out) {
        withList(items.list, [out](std::initializer_list<ListItem> l) {
            writeListLine(l, out);
            return std::string();
        });
    });
    FUZZ_CHECK(listWritten == listLine + "\n", "writeListLine wrote \"" + listWritten + "\"");

    const std::string formattedLine =
        withList(items.fields, [](std::initializer_list<FormatField> l) { return formatFormattedLine(l); });
    checkFormattedLine(items, formattedLine);
    const std::string formattedWritten = written([&](std::FILE* out) {
        withList(items.fields, [out](std::initializer_list<FormatField> l) {
            writeFormattedLine(l, out);
            return std::string();
        });
    });
    FUZZ_CHECK(formattedWritten == (formattedLine.empty() ? "" : formattedLine.substr(1)) + "\n",
               "writeFormattedLine wrote \"" + formattedWritten + "\"");
    return 0;
}
