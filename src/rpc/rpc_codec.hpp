#pragma once
// The JSON-RPC envelope on the wire: encoding requests and decoding replies.
// Pure functions, no I/O; used by RpcClient and by the tests and fuzz target.
//
// Reply decoding rules: objects are matched by key in any order, unknown keys
// are skipped, a repeated key is an error, a missing required key is an error
// that names it, unsigned 64-bit fields take only plain non-negative JSON
// integers in range (no sign, fraction or exponent), booleans only true/false,
// texts only strings, and the envelope's `id` must be a string.

#include <string>
#include <string_view>

#include "rpc/node_records.hpp"
#include "utils/result.hpp"

namespace zol {

// Prefix of every reply decoding error.
inline constexpr std::string_view kDecodeErrorPrefix = "error decoding response body: ";

// Compact request envelope with keys in the order jsonrpc, id, method, params.
// `params_json` must already be compact JSON text; it is inserted verbatim.
std::string encode_rpc_request(std::string_view id, std::string_view method,
                               std::string_view params_json);

// Parameter values of the three node methods.
std::string get_info_params();  // {}
std::string get_block_template_params(
    std::string_view wallet);  // {"wallet_address":..,"reserve_size":60}
std::string submit_block_params(std::string_view block_blob_hex);  // ["<hex>"]

// Decodes a reply envelope and applies the JSON-RPC checks: decoding errors
// (prefixed with kDecodeErrorPrefix), then "RPC error <code>: <message>" when
// `error` is present, then "No result in RPC response" when `result` is absent
// or null. Returns the compact JSON text of `result`.
Result<std::string> decode_rpc_reply_raw(std::string_view body);

// The same with `result` decoded into the record of the method.
Result<NodeInfo> decode_get_info_reply(std::string_view body);
Result<BlockTemplate> decode_get_block_template_reply(std::string_view body);
Result<SubmitBlockResponse> decode_submit_block_reply(std::string_view body);

// "404 Not Found"; codes without a standard reason phrase get
// "<unknown status code>".
std::string http_status_text(long status);

}  // namespace zol
