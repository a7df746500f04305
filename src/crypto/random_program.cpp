// CryptoNight-R program generator and interpreter.
//
// The generator simulates a small out-of-order processor (3 ALUs, one of them
// able to multiply) and keeps appending random instructions until every
// variable register has a dependency chain of 45 cycles, then pads the program
// with ROR/MUL/MUL until a wide ASIC would also need 45 cycles for one of them.
// Every rule here is part of the proof of work: a single difference in the
// random stream or in a placement decision changes the hash.

#include "crypto/random_program.hpp"

#include <cstring>
#include <utility>

#include "crypto/final_hashes.hpp"

namespace zol::crypto {
namespace {

constexpr int kOpcodeCount = 6;  // MUL..XOR
constexpr int kTotalLatency = 45;
constexpr int kMinInstructions = 60;
constexpr int kMaxInstructions = 70;
constexpr int kMaxRejected = 64;
constexpr int kMaxAttempts = 256;
constexpr int kAluCount = 3;
constexpr int kMulAluCount = 1;
constexpr int kMaxIdleCycles = 7;

constexpr int kLatency[kOpcodeCount] = {3, 2, 1, 2, 2, 1};
constexpr int kAsicLatency[kOpcodeCount] = {3, 1, 1, 1, 1, 1};
constexpr int kAlus[kOpcodeCount] = {kMulAluCount, kAluCount, kAluCount,
                                     kAluCount,    kAluCount, kAluCount};

static_assert(kRandomProgramSize == kMaxInstructions + 1);

// The generator's random bytes: a 32-byte buffer that is replaced by its own
// BLAKE-256 digest whenever a read would run past its end.
class RandomBytes {
  public:
    explicit RandomBytes(std::uint64_t height) {
        for (int i = 0; i < 8; ++i)
            data_[i] = static_cast<std::uint8_t>(height >> (8 * i));
        data_[20] = 0xDA;
    }

    std::uint8_t byte() {
        refill_for(1);
        return data_[pos_++];
    }

    std::uint32_t word() {
        refill_for(4);
        std::uint32_t v = static_cast<std::uint32_t>(data_[pos_]) |
                          static_cast<std::uint32_t>(data_[pos_ + 1]) << 8 |
                          static_cast<std::uint32_t>(data_[pos_ + 2]) << 16 |
                          static_cast<std::uint32_t>(data_[pos_ + 3]) << 24;
        pos_ += 4;
        return v;
    }

  private:
    void refill_for(std::size_t n) {
        if (pos_ + n > sizeof(data_)) {
            std::uint8_t digest[32];
            hash_extra_blake(data_, sizeof(data_), digest);
            std::memcpy(data_, digest, sizeof(data_));
            pos_ = 0;
        }
    }

    std::uint8_t data_[32] = {};
    std::size_t pos_ = sizeof(data_);  // the first read hashes the seed
};

bool is_rotation(int op) {
    return op == ROR || op == ROL;
}

// One generation try. Returns the instruction count and whether r8 was read.
int generate_once(random_instruction* program, RandomBytes& rnd, bool& uses_r8) {
    int ready[9] = {};
    int asic_ready[9] = {};
    // Per register: byte 0 the index of the instruction that last wrote it,
    // byte 1 that instruction's opcode, byte 2 the low byte of the source's
    // own entry. r4..r8 never change and all look alike.
    std::uint32_t last_op[9] = {0, 1, 2, 3, 0xFFFFFF, 0xFFFFFF, 0xFFFFFF, 0xFFFFFF, 0xFFFFFF};
    bool alu_busy[kTotalLatency + 1][kAluCount] = {};
    bool rotated_last[4] = {};
    int rotations = 0;
    int rejected = 0;
    int attempts = 0;
    int count = 0;
    uses_r8 = false;

    auto below_target = [&] {
        return ready[0] < kTotalLatency || ready[1] < kTotalLatency || ready[2] < kTotalLatency ||
               ready[3] < kTotalLatency;
    };

    while (below_target() && rejected < kMaxRejected) {
        if (++attempts > kMaxAttempts)
            break;

        const std::uint8_t b = rnd.byte();
        int op = b & 7;
        if (op == 5) {
            op = static_cast<std::int8_t>(rnd.byte()) >= 0 ? ROR : ROL;
        } else if (op >= 6) {
            op = XOR;
        } else {
            op = op <= 2 ? MUL : op - 2;
        }
        const int dst = (b >> 3) & 3;
        int src = b >> 5;

        // x op= x is either zero or a doubling; take r8 instead.
        if ((op == ADD || op == SUB || op == XOR) && src == dst)
            src = 8;

        // Two rotations of one register in a row fold into one.
        if (is_rotation(op) && rotated_last[dst])
            continue;

        // The same non-MUL operation with the same source value twice folds too.
        if (op != MUL && (last_op[dst] & 0xFFFF00) == (static_cast<std::uint32_t>(op) << 8) +
                                                          ((last_op[src] & 0xFF) << 16)) {
            continue;
        }

        int t = ready[dst] > ready[src] ? ready[dst] : ready[src];
        int alu = -1;
        while (t < kTotalLatency) {
            for (int i = kAlus[op] - 1; i >= 0; --i) {
                if (alu_busy[t][i])
                    continue;
                if (op == ADD && alu_busy[t + 1][i])
                    continue;  // ADD takes two issue slots
                if (is_rotation(op) && t < rotations * kLatency[op])
                    continue;
                alu = i;
                break;
            }
            if (alu >= 0)
                break;
            ++t;
        }

        if (t > ready[dst] + kMaxIdleCycles)
            continue;

        if (t + kLatency[op] > kTotalLatency) {
            ++rejected;
            continue;
        }

        if (is_rotation(op))
            ++rotations;
        alu_busy[t][alu] = true;
        if (op == ADD)
            alu_busy[t + 1][alu] = true;
        ready[dst] = t + kLatency[op];
        asic_ready[dst] = (asic_ready[dst] > asic_ready[src] ? asic_ready[dst] : asic_ready[src]) +
                          kAsicLatency[op];
        rotated_last[dst] = is_rotation(op);
        last_op[dst] = static_cast<std::uint32_t>(count) + (static_cast<std::uint32_t>(op) << 8) +
                       ((last_op[src] & 0xFF) << 16);

        random_instruction& ins = program[count];
        ins.opcode = static_cast<std::uint8_t>(op);
        ins.dst = static_cast<std::uint8_t>(dst);
        ins.src = static_cast<std::uint8_t>(src);
        ins.c = 0;
        if (src == 8)
            uses_r8 = true;
        if (op == ADD)
            ins.c = rnd.word();

        if (++count >= kMinInstructions)
            break;
    }

    // Lengthen the longest chain until a machine with unlimited ALUs also
    // needs the full latency for at least one register.
    const int first = count;
    while (count < kMaxInstructions && asic_ready[0] < kTotalLatency &&
           asic_ready[1] < kTotalLatency && asic_ready[2] < kTotalLatency &&
           asic_ready[3] < kTotalLatency) {
        int lo = 0;
        int hi = 0;
        for (int i = 1; i < 4; ++i) {
            if (asic_ready[i] < asic_ready[lo])
                lo = i;
            if (asic_ready[i] > asic_ready[hi])
                hi = i;
        }
        static constexpr int kPattern[3] = {ROR, MUL, MUL};
        const int op = kPattern[(count - first) % 3];
        ready[lo] = ready[hi] + kLatency[op];
        asic_ready[lo] = asic_ready[hi] + kAsicLatency[op];

        random_instruction& ins = program[count];
        ins.opcode = static_cast<std::uint8_t>(op);
        ins.dst = static_cast<std::uint8_t>(lo);
        ins.src = static_cast<std::uint8_t>(hi);
        ins.c = 0;
        ++count;
    }
    return count;
}

inline std::uint32_t rotr(std::uint32_t x, std::uint32_t n) {
    n &= 31;
    return (x >> n) | (x << ((32 - n) & 31));
}

inline std::uint32_t rotl(std::uint32_t x, std::uint32_t n) {
    n &= 31;
    return (x << n) | (x >> ((32 - n) & 31));
}

// Executes one instruction; false at RET (or any unknown opcode).
[[gnu::always_inline]] inline bool step(const random_instruction& ins, std::uint32_t* r) {
    const std::uint32_t s = r[ins.src];
    std::uint32_t& d = r[ins.dst];
    switch (ins.opcode) {
        case MUL:
            d *= s;
            return true;
        case ADD:
            d += s + ins.c;
            return true;
        case SUB:
            d -= s;
            return true;
        case ROR:
            d = rotr(d, s);
            return true;
        case ROL:
            d = rotl(d, s);
            return true;
        case XOR:
            d ^= s;
            return true;
        default:
            return false;
    }
}

template <std::size_t... I>
[[gnu::always_inline]] inline void run_unrolled(const random_instruction* program, std::uint32_t* r,
                                                std::index_sequence<I...>) {
    // The fold stops at the first step that returns false.
    (void)(step(program[I], r) && ...);
}

}  // namespace

int random_program_generate(random_instruction program[kRandomProgramSize], std::uint64_t height) {
    RandomBytes rnd(height);
    int count = 0;
    bool uses_r8 = false;
    do {
        count = generate_once(program, rnd, uses_r8);
    } while (!uses_r8 || count < kMinInstructions || count > kMaxInstructions);

    program[count] = random_instruction{RET, 0, 0, 0};
    return count;
}

void random_program_run(const random_instruction program[kRandomProgramSize], std::uint32_t r[9]) {
    run_unrolled(program, r, std::make_index_sequence<kMaxInstructions>{});
}

}  // namespace zol::crypto
