#pragma once
// Office Math equations as one run of linear text: "(a+b)/c", "x^(2)", "∑_(i=1)^(n) i".
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/text_extract/ooxml/xml.h"

namespace wux::text_extract::ooxml::math {

// Equations nest at most this many elements deep (oMath itself is level 1); deeper
// elements are left out, which bounds both the render's recursion and its copying.
inline constexpr std::size_t kMaxDepth = 64;

struct Node {
  std::string tag;                 // local name
  std::optional<std::string> val;  // attribute "val", unescaped
  std::vector<Node> children;
  std::string text;

  // The val of the first child `prop` inside the first child `element`.
  std::optional<std::string> prop(std::string_view element, std::string_view prop) const;
  std::vector<const Node*> children_named(std::string_view name) const;
  const Node* first_child(std::string_view name) const;
};

Node node_from(const xml::Tag& tag);
std::string render(const Node& node);
std::string wrap(std::string_view s);
std::string script(std::string_view s);
bool is_parenthesized(std::string_view s);

}  // namespace wux::text_extract::ooxml::math
