// Result-line layouts: list layout (fixed fields for integers and reals) and
// formatted layout (fields of given widths and decimals).
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "console.h"

namespace celpkit {

namespace {

constexpr int kListIntegerWidth = 11;
constexpr int kListRealWidth = 15;
constexpr int kMaxDecimals = 40;

std::string padLeft(std::string text, int width) {
    if (static_cast<int>(text.size()) < width) text.insert(0, static_cast<size_t>(width) - text.size(), ' ');
    return text;
}

// Fixed-point list form of x (1 <= |x| < 10^7 before rounding): the seven
// significant digits of the correctly rounded x, placed around the point by
// their decimal exponent, every further position up to six decimals written
// as 0. A rounding carry (a value just below a power of ten) keeps this form.
std::string fixedListReal(double x) {
    char text[32];
    std::snprintf(text, sizeof text, "%.6e", std::fabs(x));  // d.dddddde+XX
    std::string digits;
    digits += text[0];
    digits.append(text + 2, 6);
    int exponent = std::atoi(text + 9);  // 0 .. 7
    size_t integerDigits = static_cast<size_t>(exponent) + 1;
    std::string integerPart = digits.substr(0, std::min(integerDigits, digits.size()));
    if (integerDigits > digits.size()) integerPart.append(integerDigits - digits.size(), '0');
    std::string fraction = integerDigits < digits.size() ? digits.substr(integerDigits) : std::string();
    fraction.resize(6, '0');
    return (x < 0 ? "-" : "") + integerPart + "." + fraction;
}

std::string listItemText(const ListItem& item, bool& numberSeen) {
    if (item.kind == ListItem::Kind::Text) return std::string(item.text);
    std::string separator = numberSeen ? " " : "";
    numberSeen = true;
    if (item.kind == ListItem::Kind::Integer) {
        char text[32];
        std::snprintf(text, sizeof text, "%*lld", kListIntegerWidth, static_cast<long long>(item.integer));
        return separator + text;
    }
    return separator + padLeft(formatListReal(item.real), kListRealWidth);
}

std::string asterisks(int width) { return std::string(static_cast<size_t>(width > 0 ? width : 0), '*'); }

std::string formattedFieldText(const FormatField& field) {
    switch (field.kind) {
        case FormatField::Kind::Text:
            return std::string(field.text);
        case FormatField::Kind::Integer: {
            std::string text = std::to_string(field.integer);
            if (static_cast<int>(text.size()) > field.width) return asterisks(field.width);
            return padLeft(text, field.width);
        }
        case FormatField::Kind::Real: {
            if (!std::isfinite(field.real)) return asterisks(field.width);
            // Any finite double with up to kMaxDecimals decimals fits the buffer
            // (at most 309 integer digits, sign, point and decimals).
            char buffer[400];
            int decimals = std::clamp(field.decimals, 0, kMaxDecimals);
            std::snprintf(buffer, sizeof buffer, "%.*f", decimals, field.real);
            std::string text = buffer;
            // No leading zero before the point, judged on the rounded text.
            size_t zero = text[0] == '-' ? 1 : 0;
            if (text.size() > zero + 1 && text[zero] == '0' && text[zero + 1] == '.') text.erase(zero, 1);
            if (static_cast<int>(text.size()) > field.width) return asterisks(field.width);
            return padLeft(text, field.width);
        }
    }
    return {};
}

}  // namespace

std::string formatListReal(float value) {
    double x = value;
    if (std::isnan(x)) return "NaN";
    if (std::isinf(x)) return x < 0 ? "-Infinity" : "Infinity";
    if (x == 0.0) return "0.000000E+00";  // also -0.0
    double magnitude = std::fabs(x);
    if (magnitude >= 1.0 && magnitude < 1e7) return fixedListReal(x);
    char text[32];
    std::snprintf(text, sizeof text, "%.6E", x);
    return text;
}

std::string formatListLine(std::initializer_list<ListItem> items) {
    std::string line;
    bool numberSeen = false;
    for (const ListItem& item : items) line += listItemText(item, numberSeen);
    return line;
}

std::string formatFormattedLine(std::initializer_list<FormatField> fields) {
    std::string line;
    for (const FormatField& field : fields) line += formattedFieldText(field);
    return line;
}

void writeListLine(std::initializer_list<ListItem> items, std::FILE* out) { writeLine(formatListLine(items), out); }

void writeFormattedLine(std::initializer_list<FormatField> fields, std::FILE* out) {
    std::string line = formatFormattedLine(fields);
    writeLine(line.empty() ? std::string_view() : std::string_view(line).substr(1), out);
}

}  // namespace celpkit
