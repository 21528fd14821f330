// The simulated QMX27 module: its whole lifecycle in one record. Its stages
// (initialised, open, configured, running, closed), the logical channels
// issued, the checks on what the caller hands it, the configuration it
// accepted, the acquisition with its portions, and their decoding. Every
// operation returns a Status (or the operation's own result), which the
// exports turn into a result code and a text.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <optional>

#include "background_thread.h"
#include "comparator_engine.h"
#include "pacing.h"
#include "portion_ledger.h"
#include "qmx27api.h"
#include "scenario.h"
#include "signal_synthesis.h"
#include "status.h"
#include "word_format.h"

namespace qmx27sim {

// What the module shares with a thread that acquires in the background
// (Module::AcquireAhead): the lock that guards the module's state, and the
// wake-up the module gives whenever there is work for the thread.
// A call that wants the lock says so in `calls`; the thread then leaves it
// to the call (a lock need not be fair).
struct Background {
    platform::Lock lock;
    platform::WakeUp work;
    std::atomic<int> calls{0};
};

class Module {
  public:
    // `timing`: the clock that paces the portions (tests simulate one).
    explicit Module(PortionPacer::Timing timing = PortionPacer::SystemTiming()) noexcept
        : pacer_(timing) {}

    // Forgets everything: channels, configuration, acquisition. The module
    // then stands as `setup` describes it (crate, identification, inputs),
    // and `desc` is the descriptor the present QMX27_Init was given. The
    // portions it delivers go into `ledger`, which outlives the session
    // (null: none is kept, and every portion converts at the present Fs).
    // With `background`, the module's calls take its lock and a thread
    // calls AcquireAhead when woken; without, every portion is computed
    // in the calls.
    void Reset(const Scenario& setup, const ModuleDescriptor* desc, PortionLedger* ledger = nullptr,
               Background* background = nullptr) noexcept;

    // The background's work: computes about a millisecond more of the
    // portions ahead of the caller, up to kAhead of them; false when there
    // is nothing to do until the module wakes the thread again.
    bool AcquireAhead() noexcept;
    // Portions computed ahead of the caller at most.
    static constexpr int kAhead = 32;

    // The descriptor given to the present QMX27_Init (null if none).
    const ModuleDescriptor* descriptor() const noexcept { return desc_; }

    Status Init(ModuleDescriptor* desc) noexcept;
    Status Open(ModuleDescriptor* desc, std::uint32_t conn_addr, std::uint16_t conn_port,
                const char* crate_id, std::int32_t slot, const char* firmware) noexcept;
    // The logical-channel word; the levels are written back in converter steps.
    std::uint32_t CreateChannel(std::int32_t phys, double* high, double* low, std::int32_t option1,
                                std::int32_t option2) noexcept;
    // Reads the configuration from `desc`; on success sets its Fs and TbaseQnt.
    Status Configure(ModuleDescriptor* desc) noexcept;
    Status Start(const ModuleDescriptor* desc) noexcept;
    // QMX27_Recv's result, for its call number `call`. With `claimed` (from
    // 0), that many words are placed (at most `wanted`; zeros past the
    // portion's words) and the claimed count is returned. After
    // kRecvPortionsLost, recv_status() says what was lost.
    std::int32_t Receive(const ModuleDescriptor* desc, std::uint32_t* buffer,
                         const std::uint32_t* second, std::uint32_t wanted, std::int32_t timeout_ms,
                         std::optional<std::int32_t> claimed, std::int32_t call) noexcept;
    const Status& recv_status() const noexcept { return recv_status_; }
    // Decodes one portion; on success sets *word_count to the portion's size.
    Status Process(const ModuleDescriptor* desc, const std::uint32_t* source, std::uint32_t* dest,
                   double* frequency, std::uint32_t* word_count) noexcept;
    Status Stop(const ModuleDescriptor* desc) noexcept;
    Status Close(const ModuleDescriptor* desc) noexcept;

    // Logical channels of the accepted configuration (0 before one).
    int lchannel_count() const noexcept { return lchannel_count_; }

    // Channels the module keeps between Inits.
    static constexpr int kMaxIssued = 256;

  private:
    class Held;
    enum class Stage : std::uint8_t { None, Initialised, Open, Configured, Running, Closed };
    struct Issued {
        int input;  // 0-based
        double high, low;
    };

    bool IsOpen() const noexcept {
        return stage_ == Stage::Open || stage_ == Stage::Configured || stage_ == Stage::Running;
    }
    bool IsConfigured() const noexcept {
        return stage_ == Stage::Configured || stage_ == Stage::Running;
    }
    Status CheckDescriptor(const ModuleDescriptor* desc, const char* op) const noexcept;
    Status CheckInitialised(const char* op) const noexcept;
    Status CheckOpen(const ModuleDescriptor* desc, const char* op) const noexcept;
    std::uint32_t PortionWords() const noexcept;
    // The words of the next portion for Receive: kept in `words`/`available`,
    // or a result (0: none yet, negative: a failure).
    std::int32_t Fetch(std::uint32_t wanted, std::int32_t timeout_ms, std::int32_t call,
                       const std::uint32_t*& words, std::uint32_t& available, Held& held) noexcept;
    // Portions the buffer has lost by `t`, oldest first (not yet told).
    std::int32_t LostBy(PortionPacer::Clock::time_point t) const noexcept;
    // Says that the buffer overflowed by `t`, why, and what it lost; with
    // transfer.overflow = stop the acquisition is over.
    std::int32_t Overflowed(PortionPacer::Clock::time_point t) noexcept;
    // Measures portion `portion` (from 1; at most measured_ + 1), in parts,
    // until `until`: true once its words are in its slot of ahead_.
    bool Measure(std::int32_t portion, PortionPacer::Clock::time_point until) noexcept;
    std::uint32_t* Slot(std::int32_t portion) noexcept {
        return ahead_[static_cast<std::size_t>(portion % kAhead)];
    }
    // Gives the background thread its wake-up.
    void WakeBackground() noexcept {
        if (background_ != nullptr) background_->work.Give();
    }
    // Holds the background's lock while it lives (none without a background).
    class Held {
      public:
        // `call`: held for one of the module's calls, not for the thread.
        Held(Background* background, bool call) noexcept : background_(background), call_(call) {
            Acquire();
        }
        ~Held() { Release(); }
        Held(const Held&) = delete;
        Held& operator=(const Held&) = delete;
        void Acquire() noexcept {
            if (background_ != nullptr && !held_) {
                if (call_) background_->calls.fetch_add(1);
                background_->lock.Acquire();
                if (call_) background_->calls.fetch_sub(1);
            }
            held_ = true;
        }
        void Release() noexcept {
            if (background_ != nullptr && held_) background_->lock.Release();
            held_ = false;
        }

      private:
        Background* background_;
        bool call_;
        bool held_ = false;
    };

    const Scenario* setup_ = nullptr;
    const ModuleDescriptor* desc_ = nullptr;
    Stage stage_ = Stage::None;

    std::array<Issued, kMaxIssued> issued_{};
    int issued_count_ = 0;

    // The accepted configuration.
    int lchannel_count_ = 0;
    std::array<int, kMaxLChannels> comparator_of_{};  // logical channel -> comparator
    std::array<Comparator, kMaxLChannels> comparators_{};
    std::array<Issued, kMaxLChannels> comparator_channel_{};  // what each comparator watches
    int comparator_count_ = 0;
    std::array<InputWave, kPhysInputs> waves_{};
    // Where each input's samples at the present rate begin, and that rate
    // (0 before the session's first Config).
    std::array<InputEpoch, kPhysInputs> epochs_{};
    double sample_rate_ = 0.0;
    double fs_ = 0.0;
    std::uint32_t base_ = 0;
    std::int32_t tbase_qnt_ = 0;

    // The acquisition.
    PortionPacer pacer_;
    std::int32_t taken_ = 0;         // portions passed to the caller or lost since Start
    std::int32_t measured_ = 0;      // the last portion measured whole; kept in ahead_
    bool overflowed_ = false;        // with overflow = stop: the acquisition is over
    std::uint64_t next_origin_ = 0;  // first sample of the next acquisition
    std::uint32_t portion_[kMaxLChannels * kWordsPerChannel] = {};  // the one delivered last
    std::uint32_t portion_size_ = 0;
    // The portions measured, by portion % kAhead: those after taken_ up to
    // measured_ are still to come.
    std::uint32_t ahead_[kAhead][kMaxLChannels * kWordsPerChannel] = {};
    // The portion being measured: inputs before `input` are done, and its
    // samples before `at`.
    struct Work {
        std::int32_t portion = 0;  // 0: none
        int input = 0;
        std::uint32_t at = 0;
        GateCounts counts[kMaxLChannels];
    };
    Work work_;
    // A portion delivered short: its words from split_at_ on are still to come.
    std::uint32_t split_at_ = 0, split_left_ = 0;
    PortionLedger* ledger_ = nullptr;
    Background* background_ = nullptr;
    Status recv_status_;
};

}  // namespace qmx27sim
