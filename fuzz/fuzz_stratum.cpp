// Feeds arbitrary pool lines to the line classifiers of both dialects, their
// reply rules and, when the lines are JSON, to the job decoders, the target
// decoder and the error renderer.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "pool/share_target.hpp"
#include "pool/stratum_codec.hpp"
#include "pool/stratum_messages.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view line(reinterpret_cast<const char*>(data), size);
    const auto classified = zol::classify_line(line);
    if (const auto* reply = std::get_if<zol::StratumResponse>(&classified)) {
        (void)zol::login_job_from_reply(*reply);
        (void)zol::check_submit_reply(*reply);
    }
    const zol::StratumCodec& standard = zol::codec_for(zol::PoolDialect::Cryptonote);
    const auto standard_line = standard.classify(line);
    if (const auto* reply = std::get_if<zol::StratumResponse>(&standard_line)) {
        (void)standard.login_reply(*reply);
        (void)standard.submit_reply(*reply);
        (void)zol::suggests_standard_dialect(*reply);
    }
    (void)zol::decode_share_target(line);
    const auto value = nlohmann::json::parse(line, nullptr, /*allow_exceptions=*/false);
    if (!value.is_discarded()) {
        (void)zol::parse_job(value);
        (void)zol::parse_standard_job(value);
        (void)zol::render_value(value);
    }
    return 0;
}
