#pragma once
// A check that lets stored JSON text be handed on as it is: a text that the writer
// produced reads back and writes out to the very same bytes, so a reader that only
// passes text along can skip building the value.
#include <cstddef>
#include <string_view>

#include "base/json.h"

namespace wux {

// True when dump_compact(parse_json(text, max_depth)) is `text` itself, byte for byte:
// no white space, the keys of every object in ascending byte order without repeats,
// strings in the writer's own escapes and valid UTF-8, numbers as the writer prints
// them, nesting within `max_depth`. False means only "not known to be so": the caller
// then parses and writes the value as before.
bool json_is_canonical(std::string_view text, std::size_t max_depth = kJsonMaxDepth);

}  // namespace wux
