#pragma once
// Jobs and engines for tests of the hashing threads: blobs of a chosen size,
// major version and tag byte, and an engine that knows its version only.

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "pow/pow_engine.hpp"

namespace zol::test {

// `size` bytes (at least 43): byte 0 the major version, byte 1 `tag`, the
// rest zero.
inline HashingBlob hashing_blob(std::uint8_t major, std::uint8_t tag = 0, std::size_t size = 76) {
    std::vector<std::uint8_t> bytes(size, 0);
    bytes[0] = major;
    bytes[1] = tag;
    return HashingBlob::from_bytes(std::move(bytes)).value();
}

// An engine of a major version whose own hashers refuse every batch with
// `refusal`; tests that hash give the threads their own hashers.
class StubEngine final : public PowEngine {
  public:
    explicit StubEngine(std::uint8_t major_version, std::string refusal = "Stub engine")
        : PowEngine(major_version), refusal_(std::move(refusal)) {}

    std::unique_ptr<PowHasher> make_hasher(std::uint32_t,
                                           std::unique_ptr<PowHasher>) const override {
        struct Refusing final : PowHasher {
            std::string refusal;
            Result<void> hash_batch(const HashingBlob&, std::uint32_t, std::uint32_t,
                                    std::span<Hash>, std::uint64_t) override {
                return make_error(refusal);
            }
        };
        auto hasher = std::make_unique<Refusing>();
        hasher->refusal = refusal_;
        return hasher;
    }
    Result<Hash> hash_blob(HashingBlob&, std::uint32_t, std::uint64_t) const override {
        return make_error(refusal_);
    }

  private:
    std::string refusal_;
};

}  // namespace zol::test
