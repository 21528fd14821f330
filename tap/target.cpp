#include "target.h"

#include <cstdlib>

#include "format/scenario_reader.h"
#include "tap.h"

namespace qmx27tap {
namespace {

template <class Fn>
bool Resolve(void* library, Fn& slot, const char* name, TextWriter& missing) noexcept {
    slot = reinterpret_cast<Fn>(platform::FindExport(library, name));
    if (slot == nullptr) {
        if (missing.View().size() > 0) missing.Text(", ");
        missing.Text(name);
    }
    return slot != nullptr;
}

std::int32_t Fail(Target& target, std::int32_t code) noexcept {
    UnloadTarget(target);
    return code;
}

}  // namespace

void UnloadTarget(Target& target) noexcept {
    if (target.library != nullptr) platform::UnloadLibrary(target.library);
    target = {};
}

bool InTarget(const Target& target, const void* address) noexcept {
    const auto at = reinterpret_cast<std::uintptr_t>(address);
    return at >= target.begin && at < target.end;
}

std::int32_t LoadTarget(const void* tap, Target& target, TextWriter& path,
                        TextWriter& text) noexcept {
    const char* variable = std::getenv("QMX27TAP_TARGET");
    const std::string_view named = qmx27format::UnquotedPath(variable != nullptr ? variable : "");
    if (!named.empty()) {
        char name_buffer[1024];
        TextWriter name(name_buffer);
        name.Text(named);
        if (!platform::HasDirectoryPart(name.View().data()))
            path.Text(platform::kCurrentDirectoryPrefix);
        path.Text(named);
    } else if (!platform::DirectoryOf(tap, path)) {
        text.Text("QMX27 tap: cannot load the device library ")
            .Text(platform::kDefaultTargetName)
            .Text(" (the tap's own directory is not known)");
        return code::kTargetNotLoaded;
    } else {
        path.Text(platform::kDefaultTargetName);
    }

    char why_buffer[1024];
    TextWriter why(why_buffer, sizeof why_buffer);
    target.library = platform::LoadLibraryFile(path.View().data(), why);
    if (target.library == nullptr) {
        text.Text("QMX27 tap: cannot load the device library ")
            .Text(path.View())
            .Text(" (")
            .Text(why.View())
            .Char(')');
        return Fail(target, code::kTargetNotLoaded);
    }
    why.Reset();
    void* const l = target.library;
    bool complete = Resolve(l, target.init, "QMX27_Init", why);
    complete &= Resolve(l, target.open, "QMX27_Open", why);
    complete &= Resolve(l, target.create_lchannel, "QMX27_CreateLChannel", why);
    complete &= Resolve(l, target.config, "QMX27_Config", why);
    complete &= Resolve(l, target.start, "QMX27_Start", why);
    complete &= Resolve(l, target.recv, "QMX27_Recv", why);
    complete &= Resolve(l, target.process_data, "QMX27_ProcessData", why);
    complete &= Resolve(l, target.stop, "QMX27_Stop", why);
    complete &= Resolve(l, target.close, "QMX27_Close", why);
    complete &= Resolve(l, target.get_error_string, "QMX27_GetErrorString", why);
    if (!complete) {
        text.Text("QMX27 tap: the device library ")
            .Text(path.View())
            .Text(" lacks ")
            .Text(why.View());
        return Fail(target, code::kTargetIncomplete);
    }
    // Named by a path that leads back to the tap: forwarding would never end.
    // (The tap's own address, not &QMX27_Init, which a preloaded library
    // may take the place of.)
    if (platform::SameModule(reinterpret_cast<const void*>(target.init), tap)) {
        text.Text("QMX27 tap: cannot load the device library ")
            .Text(path.View())
            .Text(" (it is the tap itself)");
        return Fail(target, code::kTargetNotLoaded);
    }
    if (!platform::ModuleSpan(reinterpret_cast<const void*>(target.init), target.begin,
                              target.end)) {
        text.Text("QMX27 tap: cannot load the device library ")
            .Text(path.View())
            .Text(" (where it was loaded is not known)");
        return Fail(target, code::kTargetNotLoaded);
    }
    return 0;
}

}  // namespace qmx27tap
