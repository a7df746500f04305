#include <bit>

#include "crypto/argon2_fill.hpp"
#include "crypto/dataset_item_loops.hpp"

namespace zol::crypto::rx {
namespace {

// One 64-bit lane: eight items side by side still keep several cache lines
// in flight and the multiplier busy.
struct Scalar {
    using T = std::uint64_t;
    static constexpr unsigned kLanes = 1;
    static T load(const std::uint64_t* p) { return *p; }
    static void store(std::uint64_t* p, T v) { *p = v; }
    static T set1(std::uint64_t v) { return v; }
    static T add(T a, T b) { return a + b; }
    static T sub(T a, T b) { return a - b; }
    static T xor_(T a, T b) { return a ^ b; }
    static T mullo(T a, T b) { return a * b; }
    static T mulhi_u(T a, T b) {
        return static_cast<T>((static_cast<unsigned __int128>(a) * b) >> 64);
    }
    static T mulhi_s(T a, T b) {
        const __int128 p =
            static_cast<__int128>(static_cast<std::int64_t>(a)) * static_cast<std::int64_t>(b);
        return static_cast<T>(static_cast<unsigned __int128>(p) >> 64);
    }
    static T rotr(T a, unsigned n) { return std::rotr(a, static_cast<int>(n)); }
    static T shl(T a, unsigned n) { return a << n; }
};

#include "crypto/dataset_kernel.inl"

}  // namespace

void build_items_portable(const ItemWork& work) {
    // A few items (a machine computing the ones it reads) need no batch.
    if (work.count < 8) {
        ItemLoop<Scalar, 1>::build(work);
        return;
    }
    ItemLoop<Scalar, 128>::build(work);
}

}  // namespace zol::crypto::rx
