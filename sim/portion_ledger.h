// What the module delivered: the last kEntries portions QMX27_Recv passed
// on, each by a digest of its words with the configuration it was acquired
// with (Fs, Base), kept for the library's life across Inits, so that
// QMX27_ProcessData converts each portion at the Fs it was acquired with,
// or knows when that cannot be known. No heap: the entries are a ring.
#pragma once

#include <array>
#include <cstdint>

namespace qmx27sim {

class PortionLedger {
  public:
    static constexpr std::size_t kEntries = 4096;

    // The configuration a portion was acquired with.
    struct Acquired {
        double fs = 0.0;
        std::uint32_t base = 0;
        bool operator==(const Acquired&) const = default;
    };

    // Notes the portion of `count` words at `words`, delivered as acquired.
    void Delivered(const std::uint32_t* words, std::uint32_t count,
                   const Acquired& acquired) noexcept;

    enum class Known {
        Found,      // delivered, with one configuration: `acquired`
        Ambiguous,  // the same words were delivered with configurations of different Fs
        Unknown,    // not among those kept
    };
    Known Find(const std::uint32_t* words, std::uint32_t count, Acquired& acquired) const noexcept;

    // The configuration of the portion delivered last; false before any.
    bool Latest(Acquired& acquired) const noexcept;
    // Whether portions of a configuration other than `present` have been
    // forgotten (their entries taken by later ones): an unknown portion may
    // then be one of them.
    bool ForgotOtherThan(const Acquired& present) const noexcept;

  private:
    struct Entry {
        std::uint64_t digest = 0;
        std::uint32_t count = 0;  // 0: empty
        Acquired acquired;
    };
    static std::uint64_t Digest(const std::uint32_t* words, std::uint32_t count) noexcept;

    std::array<Entry, kEntries> entries_{};
    std::size_t next_ = 0;
    // Of the portions forgotten: one configuration, and whether there were others.
    bool forgot_ = false, forgot_several_ = false;
    Acquired forgotten_;
};

}  // namespace qmx27sim
