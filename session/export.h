// `qmx27session export`: a recording's data in forms other tools read.
#pragma once

#include <string>
#include <string_view>

#include "session_record.h"

namespace qmx27session {

enum class ExportForm {
    Csv,    // one row per converted portion: place, time, a column per channel
    Jsonl,  // one JSON object per call, then one for how the session ended
};

// Writes `file`'s data in `form` to `out` ("-": standard output); the
// program's exit status.
int Export(const std::string& file, ExportForm form, const std::string& out);

// A CSV field (RFC 4180): as it is, or in double quotes, quotes doubled,
// when it holds a comma, a quote or a line end.
void CsvField(std::string& out, std::string_view text);
// A frequency in CSV: the shortest decimal that reads back as the value
// ('.' whatever the locale), NaN as "NaN" and the infinities as "inf" and
// "-inf", the forms pandas reads as those values and a spreadsheet keeps
// as text beside its numbers.
void CsvReal(std::string& out, double value);
// The line end of the CSV files the tool writes: CR LF on Windows.
#if defined(_WIN32)
inline constexpr std::string_view kCsvLineEnd = "\r\n";
#else
inline constexpr std::string_view kCsvLineEnd = "\n";
#endif

}  // namespace qmx27session
