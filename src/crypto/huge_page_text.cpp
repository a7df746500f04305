/*
 * Words the huge page report as one line, counting reserved and transparent pages together and
 * warning only when there are none.
 */
#include "crypto/huge_page_text.hpp"

namespace zol::crypto {

HugePageLine huge_page_line(const HugePageReport& report, std::size_t configured_scratchpads) {
    const std::size_t total = report.total();
    const std::size_t huge = report.reserved + report.transparent;
    const std::string count =
        "Huge pages: " + std::to_string(huge) + "/" + std::to_string(total) + " scratchpads";
    if (huge == 0) {
        // The larger count wins, so a report on 4 scratchpads with 6 configured still suggests 6
        // pages.
        const std::size_t pages = configured_scratchpads > total ? configured_scratchpads : total;
        return {true, count + " (none); reserve them with: sysctl -w vm.nr_hugepages=" +
                          std::to_string(pages)};
    }
    std::string how;
    // At least one of the two counts is nonzero from here on.
    if (report.transparent == 0) {
        how = "reserved";
    } else if (report.reserved == 0) {
        how = "transparent";
    } else {
        how = std::to_string(report.reserved) + " reserved, " + std::to_string(report.transparent) +
              " transparent";
    }
    return {false, count + " (" + how + ")"};
}

}  // namespace zol::crypto
