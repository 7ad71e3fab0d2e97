#pragma once

// Declarations for record headers: enough to declare `decode`/`encode` members
// without pulling in the whole JSON library. Record .cpp files include
// "KestovyCore/JSON.hpp" instead.

#include <nlohmann/json_fwd.hpp>

namespace kestovy {

using JSON = nlohmann::json;

struct CodingPathNode;
class JSONDocument;
class JSONView;
class ObjectReader;
class ObjectWriter;

}  // namespace kestovy
