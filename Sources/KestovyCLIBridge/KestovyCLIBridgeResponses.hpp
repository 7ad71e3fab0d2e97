#pragma once

// How the bridge's handlers spell their responses (private to this module): one
// fresh compact encoder per response, the request's id on success and on the
// errors a handler maps itself, id 0 for whatever escapes.

#include "KestovyCLIWire/KestovyCLIJSONRPC.hpp"
#include "KestovyCLIWire/KestovyCLIWireCodec.hpp"
#include "KestovyCore/KestovyJSON.hpp"

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace host {
class Logger;
}

namespace kestovy::bridgeresponse {

// The whole request line as the method's request record.
template <class Params>
cli::KestovyCLIJSONRPCRequest<Params> decodeRequest(std::string_view line) {
    return cli::KestovyCLIWireCodec::decodeRequestLine<cli::KestovyCLIJSONRPCRequest<Params>>(line);
}

// The handlers' logger, category "CLI".
const host::Logger& bridgeLogger();

template <class Result>
std::string success(std::int64_t id, Result result) {
    return KestovyJSON::makeEncoder(false).encode(cli::KestovyCLIJSONRPCResponse<Result>{
        std::string(cli::kestovyCLIJSONRPCVersion), id, std::move(result), std::nullopt});
}

std::string failure(std::int64_t id, std::int64_t code, std::string message, std::string_view reason);

// -32000 "operation" with the failure's user-facing description.
std::string operationFailure(std::int64_t id, const std::exception& error);

// -32603 with id 0, reason "protocol" and the error's diagnostic form; the fixed
// "Internal error" object when even that cannot be encoded. Never throws.
std::string catchAll(const std::exception_ptr& error) noexcept;

// The diagnostic form of an error: case and payload for the bridge's and the
// store's errors, the description for everything else.
std::string diagnosticDescription(const std::exception_ptr& error);

}  // namespace kestovy::bridgeresponse
