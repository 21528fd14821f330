// Bring-up and closing: initialise the library, open and identify the
// module, and the one closing tail every path ends with.
#include <algorithm>
#include <cstddef>
#include <string_view>

#include "call_rule.h"
#include "console.h"
#include "run.h"

namespace sequence {
namespace {

// The crate slot that holds the module, and its firmware file, looked up by
// the library.
constexpr std::int32_t SlotNumber = 5;
constexpr const char* FirmwareFile = "qmx27.ttf";

// Writes one identification line: the label, then the field's text up to its
// terminator, never past the field's end (the library may leave none).
template <std::size_t Size>
void WriteIdentification(std::string_view label, const char (&field)[Size]) {
    const char* end = std::find(field, field + Size, '\0');
    console::Write(label);
    console::WriteLine({field, static_cast<std::size_t>(end - field)});
}

}  // namespace

bool BringUp(ModuleDescriptor& Descriptor) {
    QMX27_Result LastResult = 0;
    Called Outcome = Call(CallKind::Run, [&] { LastResult = QMX27_Init(&Descriptor); });
    if (Outcome != Called::Reported) return false;
    if (LastResult != 0) {
        ReportLibraryText(LastResult);
        return false;
    }
    console::WriteLine("Module initialization is successfully");

    Outcome = Call(CallKind::Run, [&] {
        LastResult = QMX27_Open(&Descriptor, Descriptor.ConnAddr, Descriptor.ConnPort,
                                Descriptor.CrateId, SlotNumber, FirmwareFile);
    });
    if (Outcome != Called::Reported) return false;
    if (LastResult != 0) {
        ReportLibraryText(LastResult);
        return false;
    }
    console::WriteLine("Module has opened successfully");
    console::WriteLine();

    WriteIdentification("Firmware version: ", Descriptor.FirmwareVersion);
    WriteIdentification("FPGA_Version: ", Descriptor.FPGA_Version);
    WriteIdentification("Firmware date: ", Descriptor.FirmwareDate);
    WriteIdentification("Serial number: ", Descriptor.SerialNumber);
    WriteIdentification("ModuleName: ", Descriptor.ModuleName);
    console::WriteLine();
    return true;
}

int ClosingTail(ModuleDescriptor& Descriptor) {
    console::WriteLine();
    console::WriteLine("Closing module");
    // Released in any state; there is nothing to do about a failure here.
    Call(CallKind::WindDown, [&] { QMX27_Close(&Descriptor); });
    console::ModuleReleased();
    // An interrupted run ends here, without the prompt and the wait.
    if (console::Interrupted()) console::EndInterrupted();
    console::WriteLine("Press any key to exit from application");
    console::WaitForLine();
    if (console::Interrupted()) console::EndInterrupted();
    return console::Finish();
}

}  // namespace sequence
