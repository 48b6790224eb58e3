#pragma once
// Errors cross module boundaries as texts: a value or the error's own text.
#include <expected>
#include <string>
#include <utility>

namespace wux {

template <class T>
using Result = std::expected<T, std::string>;

using Status = std::expected<void, std::string>;

inline std::unexpected<std::string> Err(std::string text) { return std::unexpected<std::string>(std::move(text)); }

inline Status Ok() { return {}; }

}  // namespace wux
