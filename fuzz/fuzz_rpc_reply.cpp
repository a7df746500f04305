// Node replies are untrusted input: every decoder must return a value or an
// error for any bytes, never crash or hang.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "rpc/rpc_codec.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view body(reinterpret_cast<const char*>(data), size);

    auto info = zol::decode_get_info_reply(body);
    if (info.ok())
        (void)zol::network_hashrate_khs(info->difficulty);

    auto tmpl = zol::decode_get_block_template_reply(body);
    if (tmpl.ok()) {
        (void)tmpl->major_version();
        (void)tmpl->requires_randomx();
    }

    (void)zol::decode_submit_block_reply(body);
    (void)zol::decode_rpc_reply_raw(body);
    return 0;
}
