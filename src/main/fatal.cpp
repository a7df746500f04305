/*
 * Ends the process through fatal_exit, with ExitStatus::Fatal as the status.
 */
#include "main/fatal.hpp"

#include "utils/fatal.hpp"

namespace zol {

void fatal(std::string_view message) {
    fatal_exit(message, ExitStatus::Fatal);
}

}  // namespace zol
