// `qmx27session table`: each recording read once through the summary's
// statistics; only the rows are kept, so that memory grows with the number
// of files, never with a recording's length.
#include "table.h"

#include <algorithm>
#include <array>
#include <cstdio>

#include "commands.h"
#include "export.h"
#include "output_file.h"
#include "record_reader.h"
#include "session_json.h"
#include "summary.h"
#include "text_out.h"

namespace qmx27session {
namespace {

struct Row {
    std::vector<std::string> cells;                // the fixed columns
    std::array<std::string, kMaxLChannels> means;  // empty: no reading
};

const char* const kColumns[] = {"file",    "started_local", "library", "serial", "firmware",
                                "fw_date", "calls",         "failed",  "ended",  "duration_s"};
constexpr std::size_t kFixed = std::size(kColumns);
// Right-aligned in the text: the numbers.
bool Numeric(std::size_t column) { return column >= 6 && column != 8; }

std::string FieldValue(const Identification& id, const char* name) {
    const FieldChange* field = id.Field(name);
    return field == nullptr ? std::string() : field->text;
}

bool ReadRow(const std::string& file, bool csv, Row& row, int& channels) {
    qmx27format::RecordReader reader(file);
    if (!reader.Open()) {
        Trouble(reader.verdict());
        return false;
    }
    if (ReplayVerdict(file) != kExitOk) return false;
    SessionSummary summary;
    Call call;
    while (reader.Next(call)) summary.Add(call);
    if (reader.failed()) {
        Trouble(reader.error());
        return false;
    }
    std::uint64_t failed = 0;
    for (std::size_t op = 0; op < kOpCount; ++op) failed += summary.op(static_cast<Op>(op)).failed;
    const Identification& id = summary.identification();
    // The header's words for the start; the column says it is local time.
    std::string started = reader.header().started;
    const std::string_view local = " local time";
    if (started.size() > local.size() && started.ends_with(local))
        started.resize(started.size() - local.size());
    row.cells = {file,
                 started,
                 reader.header().library,
                 FieldValue(id, "SerialNumber"),
                 FieldValue(id, "FirmwareVersion"),
                 FieldValue(id, "FirmwareDate"),
                 std::to_string(summary.calls()),
                 std::to_string(failed),
                 EndingKey(reader.end().ending),
                 Seconds(summary.end_us())};
    for (int ch = 0; ch < kMaxLChannels; ++ch) {
        const RunningMoments& moments = summary.channel(ch);
        if (moments.count() == 0) continue;
        std::string& mean = row.means[static_cast<std::size_t>(ch)];
        if (csv) {
            CsvReal(mean, moments.mean());
        } else {
            mean = Approx(moments.mean());
        }
        channels = std::max(channels, ch + 1);
    }
    return true;
}

}  // namespace

std::string TableText(const std::vector<std::string>& files, bool csv, bool& trouble) {
    std::vector<Row> rows;
    int channels = 0;
    trouble = false;
    for (const std::string& file : ExpandWildcards(files)) {
        Row row;
        if (ReadRow(file, csv, row, channels)) {
            rows.push_back(std::move(row));
        } else {
            trouble = true;
        }
    }
    std::vector<std::string> header(std::begin(kColumns), std::end(kColumns));
    for (int ch = 0; ch < channels; ++ch) header.push_back("mean_ch" + std::to_string(ch));
    const auto cells = [&](const Row& row) {
        std::vector<std::string> all = row.cells;
        all.insert(all.end(), row.means.begin(), row.means.begin() + channels);
        return all;
    };
    std::string out;
    if (csv) {
        const auto line = [&](const std::vector<std::string>& fields) {
            for (std::size_t i = 0; i < fields.size(); ++i) {
                if (i > 0) out += ',';
                CsvField(out, fields[i]);
            }
            out += kCsvLineEnd;
        };
        line(header);
        for (const Row& row : rows) line(cells(row));
    } else {
        std::vector<std::size_t> widths(header.size(), 0);
        std::vector<std::vector<std::string>> all = {header};
        for (const Row& row : rows) all.push_back(cells(row));
        for (const auto& fields : all) {
            for (std::size_t i = 0; i < fields.size(); ++i)
                widths[i] = std::max(widths[i], fields[i].size());
        }
        std::size_t width = 0;
        for (const std::size_t w : widths) width += w + 2;
        out.reserve(all.size() * (width + 1));
        std::string line;
        line.reserve(width + 1);
        for (const auto& fields : all) {
            line.clear();
            for (std::size_t i = 0; i < fields.size(); ++i) {
                if (i > 0) line += "  ";
                const std::string pad(widths[i] - fields[i].size(), ' ');
                const bool right = i >= kFixed || Numeric(i);
                line += right ? pad + fields[i] : fields[i] + pad;
            }
            while (!line.empty() && line.back() == ' ') line.pop_back();
            out += line + '\n';
        }
    }
    return out;
}

int Table(const std::vector<std::string>& files, bool csv) {
    bool trouble = false;
    const std::string out = TableText(files, csv, trouble);
    if (csv) {
        OutputFile file("-");
        file.Write(out);
        if (!file.Close()) return Trouble("cannot write to standard output: " + file.why());
    } else {
        std::string why;
        if (!WriteOut(out, why) || std::fflush(stdout) != 0)
            return Trouble("cannot write to standard output: " + why);
    }
    return trouble ? kExitTrouble : kExitOk;
}

}  // namespace qmx27session
