/*
 * Renders an equation tree as linear text. node_from makes single nodes that the caller links into
 * a tree, and render walks it recursively, choosing a notation by element name. Operands pass
 * through wrap, which adds parentheses only where they are needed, and raised or lowered parts
 * through script, which puts them in parentheses even when they are a single character.
 */
#include "src/text_extract/ooxml/math.h"

#include <unicode/uchar.h>

#include "base/utf8.h"
#include "src/text_extract/ooxml/package.h"
#include "src/text_extract/text_extract.h"

namespace wux::text_extract::ooxml::math {
namespace {

// Characters that can stand in an operand without parentheses. Combining marks count, so an
// accented letter made by the "acc" case, such as x followed by U+0302, stays unwrapped when it is
// used in a fraction.
bool plain_operand_char(char32_t c) {
  if (c == '.' || (c >= 0x300 && c <= 0x36F)) return true;
  UChar32 u = static_cast<UChar32>(c);
  if (u_hasBinaryProperty(u, UCHAR_ALPHABETIC)) return true;
  auto t = u_charType(u);
  return t == U_DECIMAL_DIGIT_NUMBER || t == U_LETTER_NUMBER || t == U_OTHER_NUMBER;
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

std::string render_at(const Node& n, std::size_t depth);

// A missing child gives an empty string, which wrap and script turn into "()": a fraction with
// numerator x and no denominator becomes "x/()".
std::string r_at(const Node& n, std::string_view name, std::size_t depth) {
  const Node* c = n.first_child(name);
  return c ? render_at(*c, depth + 1) : std::string();
}

std::vector<std::string> all_at(const Node& n, std::string_view name, std::size_t depth) {
  std::vector<std::string> out;
  for (const Node* c : n.children_named(name)) out.push_back(render_at(*c, depth + 1));
  return out;
}

std::string render_at(const Node& n, std::size_t depth) {
  // Trees built from a part are bounded by kMaxDepth; this guards hand-built ones too.
  if (depth > kMaxDepth) return {};
  const std::string& tag = n.tag;
  auto r = [&](std::string_view name) { return r_at(n, name, depth); };
  auto all = [&](std::string_view name) { return all_at(n, name, depth); };
  if (tag == "t") return n.text;
  // Property elements are read through prop by their parent and must not add text of their own.
  if (tag.size() >= 2 && tag.ends_with("Pr")) return {};
  if (tag == "f") return wrap(r("num")) + "/" + wrap(r("den"));
  if (tag == "rad") {
    // A root with a degree becomes "√(3&x)"; without one the operand is wrapped, giving "√x" or
    // "√(a+b)".
    std::string deg = r("deg");
    if (!deg.empty()) return "\u221A(" + deg + "&" + r("e") + ")";
    return "\u221A" + wrap(r("e"));
  }
  if (tag == "sSup") return wrap(r("e")) + "^" + script(r("sup"));
  if (tag == "sSub") return wrap(r("e")) + "_" + script(r("sub"));
  if (tag == "sSubSup") return wrap(r("e")) + "_" + script(r("sub")) + "^" + script(r("sup"));
  if (tag == "sPre") return "_" + script(r("sub")) + "^" + script(r("sup")) + wrap(r("e"));
  if (tag == "nary") {
    // value_or covers each way the property can be missing: no "naryPr", no "chr" in it, or a
    // "chr" without a val. An integral sign is then used. Limits that render empty are left out
    // instead of showing as "()".
    std::string out = n.prop("naryPr", "chr").value_or("\u222B");
    std::string sub = r("sub"), sup = r("sup");
    if (!sub.empty()) out += "_" + script(sub);
    if (!sup.empty()) out += "^" + script(sup);
    return out + " " + r("e");
  }
  if (tag == "d") {
    return n.prop("dPr", "begChr").value_or("(") + join(all("e"), n.prop("dPr", "sepChr").value_or("|")) +
           n.prop("dPr", "endChr").value_or(")");
  }
  if (tag == "m") {
    std::vector<std::string> rows;
    // The cells lie two levels below the matrix, so depth + 1 is passed for the row and all_at
    // adds the other. Two rows of two give "[a, b; c, d]".
    for (const Node* row : n.children_named("mr")) rows.push_back(join(all_at(*row, "e", depth + 1), ", "));
    return "[" + join(rows, "; ") + "]";
  }
  if (tag == "eqArr") return join(all("e"), "; ");
  if (tag == "func") {
    std::string e = r("e");
    // The space keeps name and argument apart, "sin x", and is not needed before a parenthesis,
    // "sin(x)".
    return r("fName") + (e.starts_with("(") ? "" : " ") + e;
  }
  // A combining mark applies to the character before it, so it is written after the operand.
  if (tag == "acc") return wrap(r("e")) + n.prop("accPr", "chr").value_or("\u0302");
  if (tag == "bar") {
    auto pos = n.prop("barPr", "pos");
    return wrap(r("e")) + (pos && *pos == "bot" ? "\u0332" : "\u0305");
  }
  if (tag == "limLow") return r("e") + "_" + script(r("lim"));
  if (tag == "limUpp") return r("e") + "^" + script(r("lim"));
  // Other elements, such as the root, runs and the operand containers, are transparent: their
  // children are joined in order, and text held directly by them is ignored.
  std::string out;
  for (const Node& c : n.children) out += render_at(c, depth + 1);
  return out;
}

}  // namespace

const Node* Node::first_child(std::string_view name) const {
  for (const Node& c : children)
    if (c.tag == name) return &c;
  return nullptr;
}

// The pointers refer into `children` and are valid only while that vector is not changed.
std::vector<const Node*> Node::children_named(std::string_view name) const {
  std::vector<const Node*> out;
  for (const Node& c : children)
    if (c.tag == name) out.push_back(&c);
  return out;
}

std::optional<std::string> Node::prop(std::string_view element, std::string_view name) const {
  const Node* e = first_child(element);
  if (!e) return std::nullopt;
  const Node* p = e->first_child(name);
  if (!p) return std::nullopt;
  return p->val;
}

Node node_from(const xml::Tag& tag) {
  Node n;
  std::string_view local = tag.local_name();
  n.tag = utf8::valid(local) ? std::string(local) : utf8::lossy(local);
  n.val = attr(tag, "val");
  return n;
}

std::string render(const Node& node) { return render_at(node, 1); }

bool is_parenthesized(std::string_view s) {
  if (s.empty() || s.front() != '(' || s.back() != ')') return false;
  long depth = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '(') ++depth;
    else if (s[i] == ')') --depth;
    // Back at depth 0 before the last character means the first parenthesis does not enclose the
    // whole string: "(a)(b)" fails at its third character, while "((a)(b))" passes.
    if (depth == 0 && i + 1 < s.size()) return false;
  }
  return depth == 0;
}

// "x", "12" and "3.14" stay as they are, "a+b" becomes "(a+b)", and text already enclosed gets no
// second pair.
std::string wrap(std::string_view s) {
  std::string_view t = trim_ws(s);
  if (t.empty()) return "()";
  bool plain = true;
  for (std::size_t i = 0; i < t.size() && plain;) plain = plain_operand_char(next_code_point(t, i));
  if (plain || is_parenthesized(t)) return std::string(t);
  return "(" + std::string(t) + ")";
}

std::string script(std::string_view s) {
  std::string_view t = trim_ws(s);
  if (is_parenthesized(t)) return std::string(t);
  return "(" + std::string(t) + ")";
}

}  // namespace wux::text_extract::ooxml::math
