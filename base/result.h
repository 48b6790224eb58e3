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

// Passing an error up, the one way the project does it. `WUX_TRY(r);` returns the error text of
// `r` (an expected value: a Result, a Status, named or an expression) from the enclosing function when it holds
// one. `WUX_TRY_ASSIGN(auto v, expr);` declares `v` from the value of `expr`, or passes its error up.
#define WUX_TRY(...)                                              \
  if (auto&& wux_try_r_ = (__VA_ARGS__); !wux_try_r_)             \
    return std::unexpected(std::move(wux_try_r_.error()));       \
  else                                                            \
    (void)0
#define WUX_TRY_CAT_(a, b) a##b
#define WUX_TRY_NAME_(line) WUX_TRY_CAT_(wux_try_v_, line)
#define WUX_TRY_ASSIGN(decl, ...) WUX_TRY_ASSIGN_(WUX_TRY_NAME_(__LINE__), decl, __VA_ARGS__)
#define WUX_TRY_ASSIGN_(tmp, decl, ...)                  \
  auto tmp = (__VA_ARGS__);                              \
  WUX_TRY(tmp);   \
  decl = std::move(*tmp)
