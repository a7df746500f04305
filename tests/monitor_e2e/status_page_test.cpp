// The status page in a real headless Chromium: it loads without console
// errors, shows the hash rate from the summary and draws the chart. The
// screenshots stay in the build folder for a person to look at.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string_view>

#include "rig.hpp"
#include "support/poll_until.hpp"

namespace zol::test {
namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;

std::string chromium(const TempFolder& profile, const std::vector<std::string>& extra,
                     const std::string& url, int& status) {
    std::string command =
        "timeout 60 /usr/bin/chromium --headless --no-sandbox --disable-gpu --disable-quic "
        "--no-first-run --disable-background-networking --disable-component-update "
        "--disable-sync --hide-scrollbars --enable-logging=stderr --v=0 "
        "--virtual-time-budget=4000 --user-data-dir=" +
        profile.path().string();
    for (const std::string& arg : extra)
        command += " " + arg;
    const Ran ran = run_shell(command + " " + url);
    status = ran.status;
    return ran.output;
}

// The text after `marker` up to `end`, or nothing.
std::string text_after(const std::string& dom, std::string_view marker, char end) {
    const auto at = dom.find(marker);
    if (at == std::string::npos)
        return {};
    const auto from = at + marker.size();
    return dom.substr(from, dom.find(end, from) - from);
}

TEST(StatusPage, ShowsTheSummaryAndDrawsTheChartInABrowser) {
    ASSERT_TRUE(std::filesystem::exists("/usr/bin/chromium"))
        << "Chromium is missing (Debian package chromium)";
    auto pool = start_pool(50);
    const std::uint16_t http_port = free_port();
    auto miner = start_miner(pool->port(), {"--http-port", std::to_string(http_port)});
    // The chart draws 10-s windows: wait for the first one.
    ASSERT_TRUE(poll_until(
        [&] {
            const auto s =
                nlohmann::json::parse(http_get(http_port, "/api/summary").body, nullptr, false);
            return !s.is_discarded() && !s["history"].empty() &&
                   s["history"].back()["hashrate"].get<double>() > 0;
        },
        kWait, 250ms))
        << miner->err();

    const std::string url = "http://127.0.0.1:" + std::to_string(http_port) + "/";
    TempFolder profile("chromium");
    int status = -1;
    const std::string dom = chromium(profile, {"--dump-dom"}, url, status);
    ASSERT_EQ(status, 0) << dom;
    EXPECT_THAT(dom, testing::Not(HasSubstr(":CONSOLE"))) << "the page logged to its console";

    // The 10-s rate as the page shows it, and as the summary has it now.
    const std::string shown = text_after(dom, "id=\"rate10\">", '<');
    ASSERT_TRUE(shown.ends_with(" H/s")) << dom;
    const double page_rate = std::stod(shown);
    const auto s = nlohmann::json::parse(http_get(http_port, "/api/summary").body);
    const double rate = s["hashrate"]["10s"].get<double>();
    EXPECT_GT(page_rate, 0);
    EXPECT_NEAR(page_rate, rate, rate * 0.5 + 1) << "the page shows the summary's rate";
    EXPECT_THAT(dom, HasSubstr("connected: stratum+tcp://127.0.0.1:"));
    const std::string line = text_after(dom, "<path id=\"line\" d=\"", '"');
    EXPECT_TRUE(line.starts_with("M") && line.find(',') != std::string::npos)
        << "the chart has its line: " << line;

    // Screenshots for people: a desktop and a phone.
    for (const auto& [name, size] : {std::pair{"desktop", "1280,900"}, {"phone", "390,844"}}) {
        const std::string png = std::string(ZOL_BIN_DIR) + "/../status_page_" + name + ".png";
        std::filesystem::remove(png);
        chromium(profile, {"--window-size=" + std::string(size), "--screenshot=" + png}, url,
                 status);
        EXPECT_EQ(status, 0);
        EXPECT_GT(std::filesystem::exists(png) ? std::filesystem::file_size(png) : 0, 10'000u)
            << png;
    }

    miner->interrupt();
    EXPECT_EQ(miner->wait_exit(kWait), 0) << miner->err();
}

}  // namespace
}  // namespace zol::test
