// The dataset item loop, generic over a vector type V; included, inside an
// anonymous namespace, by each dataset_kernel_*.cpp after its target pragma.
//
// V provides: `using T` (the register), kLanes (64-bit lanes in T), load,
// store, set1, add, sub, xor_, mullo, mulhi_u, mulhi_s, rotr (by 1-63) and
// shl (by 0-3), all on T.
//
// kVectors of V's registers per item register give a batch of
// kVectors * kLanes items, computed side by side: while one program runs
// over the batch, the cache lines its items read next are being fetched.

template <class V, unsigned kVectors>
struct ItemLoop {
    static constexpr unsigned kBatch = V::kLanes * kVectors;
    using T = typename V::T;

    static void run(const SuperscalarInstruction* code, std::size_t size,
                    std::uint64_t (&r)[8][kBatch]) {
        for (std::size_t i = 0; i < size; ++i) {
            const SuperscalarInstruction in = code[i];
            std::uint64_t* d = r[in.dst];
            const std::uint64_t* s = r[in.src];
            switch (in.op) {
                case SuperscalarOp::SubR:
                    for (unsigned v = 0; v < kVectors; ++v)
                        V::store(d + v * V::kLanes,
                                 V::sub(V::load(d + v * V::kLanes), V::load(s + v * V::kLanes)));
                    break;
                case SuperscalarOp::XorR:
                    for (unsigned v = 0; v < kVectors; ++v)
                        V::store(d + v * V::kLanes,
                                 V::xor_(V::load(d + v * V::kLanes), V::load(s + v * V::kLanes)));
                    break;
                case SuperscalarOp::AddRs: {
                    const unsigned shift = static_cast<unsigned>(in.operand);
                    for (unsigned v = 0; v < kVectors; ++v)
                        V::store(d + v * V::kLanes,
                                 V::add(V::load(d + v * V::kLanes),
                                        V::shl(V::load(s + v * V::kLanes), shift)));
                    break;
                }
                case SuperscalarOp::MulR:
                    for (unsigned v = 0; v < kVectors; ++v)
                        V::store(d + v * V::kLanes,
                                 V::mullo(V::load(d + v * V::kLanes), V::load(s + v * V::kLanes)));
                    break;
                case SuperscalarOp::RorC: {
                    const unsigned count = static_cast<unsigned>(in.operand);
                    for (unsigned v = 0; v < kVectors; ++v)
                        V::store(d + v * V::kLanes, V::rotr(V::load(d + v * V::kLanes), count));
                    break;
                }
                case SuperscalarOp::AddC: {
                    const T c = V::set1(in.operand);
                    for (unsigned v = 0; v < kVectors; ++v)
                        V::store(d + v * V::kLanes, V::add(V::load(d + v * V::kLanes), c));
                    break;
                }
                case SuperscalarOp::XorC: {
                    const T c = V::set1(in.operand);
                    for (unsigned v = 0; v < kVectors; ++v)
                        V::store(d + v * V::kLanes, V::xor_(V::load(d + v * V::kLanes), c));
                    break;
                }
                case SuperscalarOp::MulhR:
                    for (unsigned v = 0; v < kVectors; ++v)
                        V::store(d + v * V::kLanes, V::mulhi_u(V::load(d + v * V::kLanes),
                                                               V::load(s + v * V::kLanes)));
                    break;
                case SuperscalarOp::SmulhR:
                    for (unsigned v = 0; v < kVectors; ++v)
                        V::store(d + v * V::kLanes, V::mulhi_s(V::load(d + v * V::kLanes),
                                                               V::load(s + v * V::kLanes)));
                    break;
                case SuperscalarOp::MulRcp: {
                    const T c = V::set1(in.operand);
                    for (unsigned v = 0; v < kVectors; ++v)
                        V::store(d + v * V::kLanes, V::mullo(V::load(d + v * V::kLanes), c));
                    break;
                }
            }
        }
    }

    static void build(const ItemWork& work) {
        alignas(64) std::uint64_t r[8][kBatch];
        std::uint64_t next_line[kBatch];
        const std::uint64_t* line[kBatch];
        const std::uint64_t end = work.first + work.count;
        for (std::uint64_t start = work.first; start < end; start += kBatch) {
            for (unsigned b = 0; b < kBatch; ++b) {
                const std::uint64_t item = start + b;
                const std::uint64_t r0 = (item + 1) * kItemMultiplier;
                for (unsigned k = 0; k < 8; ++k)
                    r[k][b] = r0 ^ kItemInit[k];
                next_line[b] = item;
            }
            for (unsigned p = 0; p < kSuperscalarPrograms; ++p) {
                for (unsigned b = 0; b < kBatch; ++b) {
                    line[b] = work.cache + (next_line[b] & kCacheLineMask) * 8;
                    __builtin_prefetch(line[b], 0, 3);
                }
                run(work.code[p], work.size[p], r);
                for (unsigned b = 0; b < kBatch; ++b) {
                    for (unsigned q = 0; q < 8; ++q)
                        r[q][b] ^= line[b][q];
                }
                const unsigned address = work.address_register[p];
                for (unsigned b = 0; b < kBatch; ++b)
                    next_line[b] = r[address][b];
            }
            const std::uint64_t valid = end - start < kBatch ? end - start : kBatch;
            std::uint64_t* out = work.out + (start - work.first) * 8;
            for (unsigned b = 0; b < valid; ++b) {
                for (unsigned q = 0; q < 8; ++q)
                    out[b * 8 + q] = r[q][b];
            }
        }
    }
};
