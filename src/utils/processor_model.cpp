#include "utils/processor_model.hpp"

#include <cpuid.h>

#include <array>
#include <cstring>

namespace zol {

std::string processor_model() {
    unsigned highest = __get_cpuid_max(0x80000000u, nullptr);
    if (highest < 0x80000004u)
        return "unknown processor";
    std::array<unsigned, 12> words{};
    for (unsigned i = 0; i < 3; ++i) {
        __get_cpuid(0x80000002u + i, &words[i * 4], &words[i * 4 + 1], &words[i * 4 + 2],
                    &words[i * 4 + 3]);
    }
    char text[sizeof words + 1] = {};
    std::memcpy(text, words.data(), sizeof words);
    std::string model(text);
    const auto first = model.find_first_not_of(' ');
    if (first == std::string::npos)
        return "unknown processor";
    model.erase(0, first);
    model.erase(model.find_last_not_of(' ') + 1);
    return model;
}

}  // namespace zol
