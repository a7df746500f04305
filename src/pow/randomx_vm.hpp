#pragma once
// Our own RandomX machine: the 2 MiB scratchpad, the frame and the compiled
// program loop (crypto/randomx_jit.hpp) of one hashing thread. It reads the
// fast-mode dataset in memory, or computes the items it needs through a
// function (for checks against the library without a 2 GiB dataset).
// Needs AES-NI (crypto::rx::aes_ni_here()).

#include <cstdint>
#include <memory>
#include <span>

#include "crypto/randomx_jit.hpp"
#include "crypto/randomx_program.hpp"

namespace zol::rx {

class RandomXVm {
  public:
    using Items = crypto::rx::ProgramJit::Items;

    // nullptr when the scratchpad or the code area cannot be had.
    // `large_pages` tries a reserved huge page for the scratchpad first.
    static std::unique_ptr<RandomXVm> create(Items items, bool large_pages);
    ~RandomXVm();
    RandomXVm(const RandomXVm&) = delete;
    RandomXVm& operator=(const RandomXVm&) = delete;

    // Items::Memory: the dataset (randomx_get_dataset_memory's bytes).
    void set_dataset(const std::uint8_t* dataset) { dataset_ = dataset; }
    // Items::Computed: where the items come from.
    void set_item_function(crypto::rx::DatasetItemFunction function, void* context);

    // Whether the scratchpad got a reserved huge page.
    bool large_pages() const { return huge_tlb_; }

    // The hash of `input` (any length).
    void hash(std::span<const std::uint8_t> input, std::uint8_t out[32]);

    // Pipelined hashing: begin() takes the first input; each next() finishes
    // the hash of the input before and takes the next one (filling its
    // scratchpad in the same pass that fingerprints the finished one);
    // finish() completes the last. The inputs are read before the call returns.
    void begin(std::span<const std::uint8_t> input);
    void next(std::span<const std::uint8_t> input, std::uint8_t out[32]);
    void finish(std::uint8_t out[32]);

  private:
    RandomXVm(std::uint8_t* scratchpad, bool huge_tlb, bool mapped,
              std::unique_ptr<crypto::rx::ProgramJit> jit);

    // Runs the eight programs over the filled scratchpad (state_: the
    // 1-round generator's final state).
    void run_programs();
    // The result from the register file and the scratchpad's fingerprint
    // (already in the frame's a0-a3).
    void result(std::uint8_t out[32]) const;

    std::uint8_t* scratchpad_;
    bool huge_tlb_;
    bool mapped_;
    std::unique_ptr<crypto::rx::ProgramJit> jit_;
    std::unique_ptr<crypto::rx::MachineFrame> frame_;
    std::unique_ptr<crypto::rx::Program> program_;
    const std::uint8_t* dataset_ = nullptr;
    alignas(16) std::uint8_t state_[64] = {};
};

}  // namespace zol::rx
