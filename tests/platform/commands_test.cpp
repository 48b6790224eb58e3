/*
 * Checks how one named argument of a command is read out of its JSON, and the exact text of the
 * refusal in both wordings. `decoder<T>()` hides the wanted type behind one function signature, so
 * a single table can mix integers, bytes, lists and optionals. `as_json` turns each decoded value
 * back into JSON, which lets the loop compare every row the same way.
 */
#include <gtest/gtest.h>

#include <functional>

#include "platform/commands.h"
#include "support/harness.h"

namespace wux {
namespace {

using args::Wording;

// The plain overloads stand before the template for optionals: its call on the held value finds
// them by ordinary lookup at that point, since argument-dependent lookup does not search this
// namespace for standard types.
json as_json(const std::string& v) { return v; }
json as_json(std::int64_t v) { return v; }
json as_json(std::uint64_t v) { return v; }
json as_json(const json& v) { return v; }
// Bytes become a binary value, which never equals an array of the same numbers, so the expected
// side has to be built with `json::binary` too.
json as_json(const args::Bytes& v) { return json::binary({v.data.begin(), v.data.end()}); }
json as_json(const std::vector<std::string>& v) { return v; }
template <class T>
json as_json(const std::optional<T>& v) {
  // An empty optional shows as null, which is why the rows for an absent and a null optional
  // expect `nullptr` with no error.
  return v ? as_json(*v) : json(nullptr);
}

// Key `k` of `obj` as `T`: the decoded value as JSON, or the refusal.
template <class T>
std::function<Result<json>(platform::App&, const json&, Wording)> decoder() {
  return [](platform::App& app, const json& obj, Wording w) -> Result<json> {
    // A refusal returns from here with its text, so only a decoded value reaches `as_json`.
    WUX_TRY_ASSIGN(auto v, args::one<T>(app, "cmd", obj, "k", w));
    return as_json(v);
  };
}

// The decoders the services read with, and the two wordings of refusal: the services say
// only what they wanted and take a null as absent; the page commands also name what came.
TEST(CommandArgs, DecodersInBothWordings) {
  test::Harness h;
  // Shared by the refusals that name the key. The plain refusal of arguments that are no object
  // names no key, so its row spells out the whole text.
  const std::string pre = "invalid args `k` for command `cmd`: ";
  struct Case {
    const char* what;
    std::function<Result<json>(platform::App&, const json&, Wording)> decode;
    json args;
    Wording wording;
    json value;         // when decoded
    // Empty means that the row must decode. The loop branches on this, so the `nullptr` value in a
    // refused row is never compared.
    std::string error;  // when refused
  } cases[] = {
      {"i64", decoder<std::int64_t>(), {{"k", -5}}, Wording::Plain, -5, ""},
      {"i64 of a text", decoder<std::int64_t>(), {{"k", "x"}}, Wording::Plain, nullptr,
       pre + "invalid type, expected an integer"},
      {"i64 of a text, typed", decoder<std::int64_t>(), {{"k", "x"}}, Wording::Typed, nullptr,
       pre + "invalid type: string \"x\", expected i64"},
      {"u64 of a negative", decoder<std::uint64_t>(), {{"k", -1}}, Wording::Plain, nullptr,
       pre + "invalid type, expected a non-negative integer"},
      {"u64 of a negative, typed", decoder<std::uint64_t>(), {{"k", -1}}, Wording::Typed, nullptr,
       pre + "invalid type: integer `-1`, expected u64"},
      {"bytes", decoder<args::Bytes>(), {{"k", {0, 1, 255}}}, Wording::Plain, json::binary({0, 1, 255}), ""},
      {"bytes beyond 255", decoder<args::Bytes>(), {{"k", {1, 256}}}, Wording::Plain, nullptr,
       pre + "invalid type, expected a sequence of bytes"},
      {"bytes of a text", decoder<args::Bytes>(), {{"k", "ab"}}, Wording::Plain, nullptr,
       pre + "invalid type, expected a sequence of bytes"},
      {"texts", decoder<std::vector<std::string>>(), {{"k", {"a", "b"}}}, Wording::Plain, {"a", "b"}, ""},
      {"texts with a number", decoder<std::vector<std::string>>(), {{"k", {"a", 1}}}, Wording::Plain, nullptr,
       pre + "invalid type, expected a sequence of strings"},
      {"raw value", decoder<json>(), {{"k", {{"a", 1}}}}, Wording::Plain, {{"a", 1}}, ""},
      {"raw null", decoder<json>(), {{"k", nullptr}}, Wording::Plain, nullptr,
       pre + "command cmd missing required key k"},
      {"null text", decoder<std::string>(), {{"k", nullptr}}, Wording::Plain, nullptr,
       pre + "command cmd missing required key k"},
      {"null text, typed", decoder<std::string>(), {{"k", nullptr}}, Wording::Typed, nullptr,
       pre + "invalid type: null, expected a string"},
      {"absent optional", decoder<std::optional<std::int64_t>>(), json::object(), Wording::Plain, nullptr, ""},
      {"null optional", decoder<std::optional<args::Bytes>>(), {{"k", nullptr}}, Wording::Plain, nullptr, ""},
      {"mistyped optional", decoder<std::optional<std::int64_t>>(), {{"k", true}}, Wording::Plain, nullptr,
       pre + "invalid type, expected an integer"},
      {"no object", decoder<std::string>(), json::array(), Wording::Plain, nullptr,
       "invalid args for command `cmd`: expected a JSON object"},
      {"no object, typed", decoder<std::string>(), json::array(), Wording::Typed, nullptr,
       pre + "expected a JSON object, found a raw request body"},
  };
  for (const auto& c : cases) {
    auto r = c.decode(h.app(), c.args, c.wording);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.what << ": " << r.error();
      EXPECT_EQ(*r, c.value) << c.what;
    } else {
      // The dump is evaluated only when the assertion fails, that is, when there is a value to
      // print.
      ASSERT_FALSE(r) << c.what << ": " << r->dump();
      EXPECT_EQ(r.error(), c.error) << c.what;
    }
  }
}

}  // namespace
}  // namespace wux
