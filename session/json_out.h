// JSON texts for the session tool's machine-readable output (export
// --jsonl, --json): strings that are valid JSON for any bytes, and numbers
// that read back as the recorded double.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace qmx27session {

// A JSON string of `bytes`. A library text is bytes in the system's code
// page, not UTF-8: each byte from 0x80 up is written as the code point of
// the same number (\u0080..\u00FF), control bytes, '"' and '\' escaped, so
// that the text's code points, taken as Latin-1, give the bytes back.
void JsonString(std::string& out, std::string_view bytes);
// The shortest decimal that reads back as `value`; NaN and the infinities,
// which JSON lacks, as the strings "NaN", "Infinity" and "-Infinity".
void JsonReal(std::string& out, double value);

// Builds one JSON object, keys in the order they are added.
class JsonObject {
  public:
    explicit JsonObject(std::string& out) : out_(out) { out_ += '{'; }
    JsonObject& Key(std::string_view key);  // the key and ':'; its value follows
    JsonObject& Int(std::string_view key, std::int64_t value);
    JsonObject& UInt(std::string_view key, std::uint64_t value);
    JsonObject& Bool(std::string_view key, bool value);
    JsonObject& Real(std::string_view key, double value);
    JsonObject& String(std::string_view key, std::string_view bytes);
    JsonObject& Null(std::string_view key);
    // A value already in JSON's form (an object or array).
    JsonObject& Raw(std::string_view key, std::string_view json);
    void End() { out_ += '}'; }

  private:
    std::string& out_;
    bool first_ = true;
};

}  // namespace qmx27session
