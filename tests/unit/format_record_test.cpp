// The session format's writer against its reader: every setting the record
// writer writes reads back, through the settings table, into the record of
// the call it belongs to, with the value it was given.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>

#include "record_writer.h"
#include "recording_stream.h"
#include "scenario_settings.h"

namespace {

using qmx27format::CallRecord;
using qmx27format::Interrupt;
using qmx27format::Op;
using qmx27format::RecordingSource;
using qmx27format::RecordingStream;
using qmx27format::RecordWriter;
using qmx27format::TextWriter;

void ToString(void* context, const char* data, std::size_t size) {
    static_cast<std::string*>(context)->append(data, size);
}

// The records of `text`, in file order.
std::vector<CallRecord> Records(const std::string& text) {
    RecordingSource source;
    source.text = text;
    RecordingStream stream;
    stream.Open(source);
    std::vector<CallRecord> records;
    CallRecord record;
    record.Reserve(64);
    while (stream.Next(record)) records.push_back(record);
    return records;
}

TEST(RecordWriter, EverySettingReadsBackIntoItsCallsRecord) {
    std::string text;
    char buffer[64];  // smaller than a line: the sink takes it in pieces
    TextWriter out(buffer, sizeof buffer, ToString, &text);
    RecordWriter w(out);
    w.Comment("made by the test");
    w.Replay();
    ModuleDescriptor desc{};
    desc.ConnAddr = 0x7F000001u;
    desc.Fs = -0.0;
    w.Result(Op::Init, 1, -7);
    w.Field(Op::Init, 1, qmx27format::kDescriptorFields[0], desc, false);
    w.Duration(Op::Init, 1, 12);
    w.LChannel(3, 0x00050002u);
    const std::uint32_t words[] = {0xC5000001u, 0, 0xFFFFFFFFu};
    w.Recv(2, 3);
    w.Words(2, words, 3);
    w.Raise(Op::Recv, 2, Interrupt::Term);
    w.Freq(4, 15, -std::nan(""));
    w.Freq(4, 0, 1e300);
    const std::int32_t n = 6;
    w.Text(-3, &n, nullptr);
    w.Text(17, &n, "not null");
    out.Flush();

    EXPECT_EQ(text.substr(0, 31), "# made by the test\nreplay = on\n");
    const std::vector<CallRecord> r = Records(text);
    ASSERT_EQ(r.size(), 5u);
    EXPECT_EQ(r[0].op, Op::Init);
    EXPECT_EQ(r[0].result_setting, -7);
    EXPECT_EQ(r[0].duration, 12u);
    ASSERT_EQ(r[0].field_count, 1u);
    EXPECT_EQ(r[0].fields[0].integer, 0x7F000001);
    EXPECT_EQ(r[1].op, Op::CreateLChannel);
    EXPECT_EQ(r[1].number, 3);
    EXPECT_EQ(r[1].lchannel, 0x00050002u);
    EXPECT_EQ(r[2].op, Op::Recv);
    EXPECT_EQ(r[2].number, 2);
    EXPECT_EQ(r[2].result_setting, 3);
    EXPECT_EQ(r[2].words, std::vector<std::uint32_t>(words, words + 3));
    EXPECT_EQ(r[2].interrupt, Interrupt::Term);
    EXPECT_EQ(r[3].op, Op::ProcessData);
    ASSERT_NE(r[3].FreqFor(15), nullptr);
    EXPECT_TRUE(std::isnan(*r[3].FreqFor(15)));
    EXPECT_TRUE(std::signbit(*r[3].FreqFor(15)));
    EXPECT_EQ(*r[3].FreqFor(0), 1e300);
    EXPECT_EQ(r[3].FreqFor(1), nullptr);
    EXPECT_EQ(r[4].op, Op::GetErrorString);
    EXPECT_EQ(r[4].number, 6);
    ASSERT_NE(r[4].TextFor(-3), nullptr);
    EXPECT_TRUE(r[4].TextFor(-3)->is_null);
    ASSERT_NE(r[4].TextFor(17), nullptr);
    EXPECT_STREQ(r[4].TextBytes(*r[4].TextFor(17)), "not null");
}

// A descriptor field as its own setting (crate.*, ident.*, config.*) or as
// desc.<Op>.<N>.<Field>, and the line ends a writer is given.
TEST(RecordWriter, FieldsAndLineEndsAreTheRecordingsForms) {
    ModuleDescriptor desc{};
    qmx27format::WriteField(desc.CrateId, sizeof desc.CrateId, "A\x01");
    desc.Fs = 100000.0;
    char buffer[256];
    TextWriter out(buffer);
    RecordWriter w(out, "\r\n");
    const auto& fields = qmx27format::kDescriptorFields;
    w.Field(Op::Init, 1, fields[2], desc, true);
    w.Field(Op::Config, 2, fields[5], desc, false);
    w.EndsEarly("cut");
    EXPECT_EQ(
        out.View(),
        "crate.CrateId = \"A\\x01\"\r\ndesc.Config.2.Fs = 100000\r\nends_early = \"cut\"\r\n");
}

}  // namespace

namespace {

// A descriptor field's own setting, as the writer writes it
// ("<setting>.<Field>"), is a key of the settings table, of its value's kind.
TEST(RecordWriter, EachFieldsOwnSettingIsAKeyOfTheTable) {
    const auto settings = qmx27format::scenario_syntax::Settings();
    for (const qmx27format::DescriptorField& field : qmx27format::kDescriptorFields) {
        if (field.setting.empty()) continue;
        const std::string key = std::string(field.setting) + "." + std::string(field.name);
        std::size_t rows = 0;
        for (const auto& setting : settings) rows += setting.pattern == key ? 1 : 0;
        EXPECT_EQ(rows, 1u) << key;
    }
}

}  // namespace
