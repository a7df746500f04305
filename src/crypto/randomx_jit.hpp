#pragma once
// The RandomX program loop compiled to x86-64 machine code. The code area is
// one memory file mapped twice: the compiler writes through a read-write view
// and the machine runs a read-execute view of the same pages, so no page is
// ever writable and executable at once and no program needs a protection
// change. Where the file cannot be mapped twice, one area is switched
// between read-write and read-execute around each program.
//
// The generated code keeps the stack-pointer register for push, pop and call.

#include <cstddef>
#include <cstdint>
#include <memory>

#include "crypto/randomx_program.hpp"
#include "crypto/x86_emitter.hpp"

namespace zol::crypto::rx {

class ProgramJit {
  public:
    // Where the loop gets its dataset items: read from memory
    // (MachineFrame::dataset), or computed by MachineFrame::item_function.
    enum class Items { Memory, Computed };

    // nullptr when no code area can be had.
    static std::unique_ptr<ProgramJit> create(Items items);
    ~ProgramJit();
    ProgramJit(const ProgramJit&) = delete;
    ProgramJit& operator=(const ProgramJit&) = delete;

    // Compiles `program` (configured into a frame with configure()); false
    // when the code cannot be emitted or installed.
    bool compile(const Program& program);

    // Runs the compiled program's 2048 iterations over `frame` and the 2 MiB
    // `scratchpad` (64-byte aligned): r, f and e start from zero (r) and the
    // scratchpad (f, e), and are left in the frame.
    void run(MachineFrame& frame, std::uint8_t* scratchpad) const { entry_(&frame, scratchpad); }

    // Whether the code area is the dual mapping (else protection changes).
    bool dual_mapped() const { return rw_ != rx_; }
    // The executable view and the writable one (the same address when not
    // dual mapped), and their size.
    const void* code() const { return rx_; }
    const void* writable_view() const { return rw_; }
    static constexpr std::size_t kAreaSize = x86::Emitter::kCapacity;
    // Bytes of the last compiled program.
    std::size_t code_size() const { return emitter_->size(); }

  private:
    ProgramJit(Items items, void* rw, void* rx);

    using Entry = void (*)(MachineFrame*, std::uint8_t*);

    Items items_;
    void* rw_;
    void* rx_;
    Entry entry_;
    std::unique_ptr<x86::Emitter> emitter_;
};

}  // namespace zol::crypto::rx
