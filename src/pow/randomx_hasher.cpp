/*
 * Runs RandomX for one hashing thread, on either the project's own machine or the library's. Each
 * call enters the context's gate with its seed, creates the machine or points it at rebuilt
 * memory, hashes, and leaves the gate on return. The machine and the work buffer are kept between
 * calls, so one hasher must not be used by two threads at once.
 */
#include "pow/randomx_hasher.hpp"

#include <randomx.h>

#include <cfenv>

#include "pow/randomx_vm.hpp"

namespace zol {

namespace {

// Holds a hashing thread's pass through the context's gate for one call.
class Pass {
  public:
    // `leave` is private to the context and only RandomXHasher is its friend, so the hasher passes
    // in the member pointer.
    explicit Pass(RandomXContext& context, void (RandomXContext::*leave)())
        : context_(context), leave_(leave) {}
    // Runs on every return after a successful enter, errors included; a pass never given back
    // would keep the context counting an active hasher.
    ~Pass() { (context_.*leave_)(); }
    Pass(const Pass&) = delete;
    Pass& operator=(const Pass&) = delete;

  private:
    RandomXContext& context_;
    void (RandomXContext::*leave_)();
};

// The library may change the rounding mode of the thread that hashes.
class KeepRounding {
  public:
    KeepRounding() : mode_(std::fegetround()) {}
    ~KeepRounding() { std::fesetround(mode_); }
    KeepRounding(const KeepRounding&) = delete;
    KeepRounding& operator=(const KeepRounding&) = delete;

  private:
    int mode_;
};

// Writes the nonce lowest byte first, whatever the host's byte order: 0x01020304 is stored as 04
// 03 02 01.
void write_nonce(std::vector<std::uint8_t>& blob, std::uint32_t nonce) {
    for (std::size_t i = 0; i < 4; ++i)
        blob[kNonceOffset + i] = static_cast<std::uint8_t>(nonce >> (8 * i));
}

}  // namespace

RandomXHasher::RandomXHasher(std::shared_ptr<RandomXContext> context,
                             std::optional<bool> secure_jit, std::optional<bool> own_machine)
    : context_(std::move(context)), secure_jit_(secure_jit), own_machine_(own_machine) {}

RandomXHasher::~RandomXHasher() {
    // Both machines go while `context_` still holds the cache or dataset they read, since members
    // are destroyed after this body.
    own_.reset();
    if (vm_ != nullptr)
        randomx_destroy_vm(vm_);
}

// Call only while holding a pass, which keeps a rebuild from changing the memory meanwhile. The
// machine is created here rather than in the constructor, because the first set_seed may still
// turn the JIT off or replace the cache.
Result<void> RandomXHasher::prepare_machine(std::uint64_t generation) {
    RandomXContext& c = *context_;
    if (vm_ == nullptr && own_ == nullptr) {
        int bits = c.vm_flags_.load();
        // The override only switches the secure bit of a running JIT; it cannot turn the JIT on.
        if (secure_jit_ && (bits & RANDOMX_FLAG_JIT) != 0)
            bits = *secure_jit_ ? bits | RANDOMX_FLAG_SECURE : bits & ~RANDOMX_FLAG_SECURE;
        if (c.own_machine_for(bits, own_machine_)) {
            // When this yields no machine, control falls through to the library's machine below.
            own_ = rx::RandomXVm::create(rx::RandomXVm::Items::Memory, c.options_.large_pages);
            if (own_ != nullptr) {
                // The dataset is rebuilt in place: this pointer stays valid.
                own_->set_dataset(
                    static_cast<const std::uint8_t*>(randomx_get_dataset_memory(c.dataset_)));
                c.count_allocation(own_->large_pages());
                vm_generation_ = generation;
                return {};
            }
        }
        const auto flags = static_cast<randomx_flags>(bits);
        // With a dataset the machine gets no cache, as it reads dataset items instead of computing
        // them.
        randomx_cache* cache = c.dataset_ != nullptr ? nullptr : c.cache_;
        if (c.options_.large_pages)
            vm_ = randomx_create_vm(flags | RANDOMX_FLAG_LARGE_PAGES, cache, c.dataset_);
        // Taken before the retry without large pages, so a machine that needed the retry is
        // counted once, as not granted.
        const bool large = vm_ != nullptr;
        if (vm_ == nullptr)
            vm_ = randomx_create_vm(flags, cache, c.dataset_);
        if (vm_ == nullptr)
            return make_error("Could not create a RandomX virtual machine");
        c.count_allocation(large);
    } else if (vm_generation_ != generation && vm_ != nullptr) {
        // Rebuilt in place: the same memory now holds the new seed's data.
        if (c.dataset_ != nullptr)
            randomx_vm_set_dataset(vm_, c.dataset_);
        else
            randomx_vm_set_cache(vm_, c.cache_);
    }
    // Not reached when creation fails; both pointers are then still null and the next call tries
    // again. Our own machine needs no re-pointing, so a new generation is merely noted.
    vm_generation_ = generation;
    return {};
}

Result<HashOutcome> RandomXHasher::hash_batch(std::span<const std::uint8_t> seed,
                                              std::span<const std::uint8_t> blob,
                                              std::uint32_t first_nonce, std::uint32_t stride,
                                              std::span<Hash> out) {
    // Checked before the gate, so a short blob is an error even if the seed is stale too.
    if (blob.size() < kMinBlobSize) {
        return make_error("Blob too short: " + std::to_string(blob.size()) +
                          " bytes, need at least " + std::to_string(kMinBlobSize));
    }
    const auto generation = context_->enter(seed);
    if (!generation)
        return HashOutcome::StaleSeed;
    Pass pass(*context_, &RandomXContext::leave);
    if (out.empty())
        return HashOutcome::Hashed;
    if (auto prepared = prepare_machine(*generation); !prepared)
        return prepared.take_error();

    // Declared after the pass, so the rounding mode is restored before the gate is left.
    KeepRounding rounding;
    work_blob_.assign(blob.begin(), blob.end());
    if (own_ != nullptr) {
        std::uint32_t nonce = first_nonce;
        write_nonce(work_blob_, nonce);
        own_->begin(work_blob_);
        // Results lag one step behind inputs. With first_nonce 10, stride 4 and three outputs,
        // begin takes 10, next takes 14 and fills out[0], next takes 18 and fills out[1], and
        // finish fills out[2]. The nonce wraps modulo 2^32.
        for (std::size_t i = 1; i < out.size(); ++i) {
            nonce += stride;
            write_nonce(work_blob_, nonce);
            own_->next(work_blob_, out[i - 1].data());
        }
        own_->finish(out.back().data());
        return HashOutcome::Hashed;
    }
    // Each call reads its input before it returns, so one buffer serves all
    // nonces: the next input is hashed while the previous hash finishes.
    std::uint32_t nonce = first_nonce;
    write_nonce(work_blob_, nonce);
    randomx_calculate_hash_first(vm_, work_blob_.data(), work_blob_.size());
    for (std::size_t i = 1; i < out.size(); ++i) {
        nonce += stride;
        write_nonce(work_blob_, nonce);
        randomx_calculate_hash_next(vm_, work_blob_.data(), work_blob_.size(), out[i - 1].data());
    }
    randomx_calculate_hash_last(vm_, out.back().data());
    return HashOutcome::Hashed;
}

Result<HashOutcome> RandomXHasher::hash(std::span<const std::uint8_t> seed,
                                        std::span<const std::uint8_t> input, Hash& out) {
    const auto generation = context_->enter(seed);
    if (!generation)
        return HashOutcome::StaleSeed;
    Pass pass(*context_, &RandomXContext::leave);
    if (auto prepared = prepare_machine(*generation); !prepared)
        return prepared.take_error();
    KeepRounding rounding;
    if (own_ != nullptr) {
        own_->hash(input, out.data());
        return HashOutcome::Hashed;
    }
    static constexpr std::uint8_t kNothing = 0;
    // An empty span may carry a null pointer, so the library gets a valid address with length 0.
    randomx_calculate_hash(vm_, input.empty() ? &kNothing : input.data(), input.size(), out.data());
    return HashOutcome::Hashed;
}

}  // namespace zol
