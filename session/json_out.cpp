#include "json_out.h"

#include <charconv>
#include <cmath>

#include "text_writer.h"

namespace qmx27session {

void JsonString(std::string& out, std::string_view bytes) {
    static constexpr char kHex[] = "0123456789abcdef";
    out += '"';
    std::size_t plain = 0;  // start of the bytes copied as they are
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const auto byte = static_cast<unsigned char>(bytes[i]);
        if (byte >= 0x20 && byte < 0x7F && byte != '"' && byte != '\\') continue;
        out.append(bytes.data() + plain, i - plain);
        plain = i + 1;
        switch (byte) {
            case '"':
                out += "\\\"";
                continue;
            case '\\':
                out += "\\\\";
                continue;
            case '\n':
                out += "\\n";
                continue;
            case '\r':
                out += "\\r";
                continue;
            case '\t':
                out += "\\t";
                continue;
            default:
                break;
        }
        const char escape[6] = {'\\', 'u', '0', '0', kHex[byte >> 4], kHex[byte & 0xF]};
        out.append(escape, sizeof escape);
    }
    out.append(bytes.data() + plain, bytes.size() - plain);
    out += '"';
}

void JsonReal(std::string& out, double value) {
    if (std::isnan(value)) {
        out += "\"NaN\"";
    } else if (std::isinf(value)) {
        out += value > 0 ? "\"Infinity\"" : "\"-Infinity\"";
    } else {
        char text[qmx27format::kRealTextSize];
        out.append(text, qmx27format::ShortestReal(value, text));
    }
}

JsonObject& JsonObject::Key(std::string_view key) {
    if (!first_) out_ += ',';
    first_ = false;
    JsonString(out_, key);
    out_ += ':';
    return *this;
}

JsonObject& JsonObject::Int(std::string_view key, std::int64_t value) {
    Key(key);
    char text[24];
    out_.append(
        text, static_cast<std::size_t>(std::to_chars(text, text + sizeof text, value).ptr - text));
    return *this;
}

JsonObject& JsonObject::UInt(std::string_view key, std::uint64_t value) {
    Key(key);
    char text[24];
    out_.append(
        text, static_cast<std::size_t>(std::to_chars(text, text + sizeof text, value).ptr - text));
    return *this;
}

JsonObject& JsonObject::Bool(std::string_view key, bool value) {
    Key(key);
    out_ += value ? "true" : "false";
    return *this;
}

JsonObject& JsonObject::Real(std::string_view key, double value) {
    Key(key);
    JsonReal(out_, value);
    return *this;
}

JsonObject& JsonObject::String(std::string_view key, std::string_view bytes) {
    Key(key);
    JsonString(out_, bytes);
    return *this;
}

JsonObject& JsonObject::Null(std::string_view key) {
    Key(key);
    out_ += "null";
    return *this;
}

JsonObject& JsonObject::Raw(std::string_view key, std::string_view json) {
    Key(key);
    out_ += json;
    return *this;
}

}  // namespace qmx27session
