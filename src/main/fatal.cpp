#include "main/fatal.hpp"

#include <unistd.h>

#include <cstdlib>
#include <string>

namespace zol {

void fatal(std::string_view message) {
    std::string line(message);
    line.push_back('\n');
    std::string_view rest = line;
    while (!rest.empty()) {
        const ssize_t n = ::write(STDERR_FILENO, rest.data(), rest.size());
        if (n <= 0)
            break;
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
    std::abort();
}

}  // namespace zol
