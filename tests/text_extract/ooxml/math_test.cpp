/*
 * Checks how Office equations become one line of plain text. The table tests feed small m:
 * fragments through body::to_text, the same entry point that document bodies use, while wrap,
 * script and is_parenthesized, which decide about brackets, are also called directly. The string
 * helpers nest freely, so an expected value can be read next to the structure that produces it.
 */
#include <gtest/gtest.h>

#include "src/text_extract/ooxml/body.h"
#include "src/text_extract/ooxml/math.h"

namespace ooxml = wux::text_extract::ooxml;
namespace math = ooxml::math;

namespace {

// No paragraph surrounds the equation, so the result has no trailing newline and the table can
// hold bare formulas. The null argument means there are no list labels.
std::string eq(std::string_view inner) {
  auto r = ooxml::body::to_text("<m:oMath>" + std::string(inner) + "</m:oMath>", nullptr);
  return r ? *r : "ERR:" + r.error();
}
// The string is raw XML: a row that wants & in the result passes &amp; here.
std::string t(std::string_view s) { return "<m:r><m:t>" + std::string(s) + "</m:t></m:r>"; }
std::string el(std::string_view tag, std::string_view inner) {
  return "<m:" + std::string(tag) + ">" + std::string(inner) + "</m:" + std::string(tag) + ">";
}
std::string e(std::string_view s) { return el("e", t(s)); }
// Builds a property block with a single m:val setting, the form in which accents, operators and
// bar positions are given.
std::string pr(std::string_view tag, std::string_view prop, std::string_view val) {
  return el(tag, "<m:" + std::string(prop) + " m:val=\"" + std::string(val) + "\"/>");
}

// Fraction parts are bracketed only when compound: "a+b" over "2" gives "(a+b)/2", and a missing
// denominator gives "()". Scripts are bracketed even for one character, but "(n)" is not doubled.
// An empty degree counts as no degree. A function puts a space before its argument unless that is
// already bracketed.
TEST(MathRender, Table) {
  // Absent properties fall back to defaults: an integral sign for nary, round brackets and "|" for
  // delimiters, U+0302 for an accent and an upper bar. An empty sepChr is a real value and joins
  // "a" and "b" directly, while begChr without a value still means "(". Text outside m:t is
  // dropped, and a box shows its content only.
  struct Case {
    std::string xml;
    std::string want;
  } cases[] = {
      {el("f", el("num", t("1")) + el("den", t("2"))), "1/2"},
      {el("f", el("num", t("a+b")) + el("den", t("2"))), "(a+b)/2"},
      {el("f", el("num", t("1"))), "1/()"},
      {el("sSup", e("x") + el("sup", t("2"))), "x^(2)"},
      {el("sSup", e("x+1") + el("sup", t("2"))), "(x+1)^(2)"},
      {el("sSup", e("x") + el("sup", t("(n)"))), "x^(n)"},
      {el("sSubSup", e("x") + el("sub", t("i")) + el("sup", t("2"))), "x_(i)^(2)"},
      {el("sPre", el("sub", t("1")) + el("sup", t("2")) + e("X")), "_(1)^(2)X"},
      {el("rad", el("deg", t("3")) + e("x")), "\u221A(3&x)"},
      {el("rad", el("deg", "") + e("x")), "\u221Ax"},
      {el("rad", e("x+1")), "\u221A(x+1)"},
      {el("nary", pr("naryPr", "chr", "\u2211") + el("sub", t("i=1")) + el("sup", t("n")) + e("i")),
       "\u2211_(i=1)^(n) i"},
      {el("nary", e("f")), "\u222B f"},
      {el("d", e("x")), "(x)"},
      {el("d", e("a") + e("b")), "(a|b)"},
      {el("d", el("dPr", "<m:begChr m:val=\"[\"/><m:endChr m:val=\"]\"/>") + e("x")), "[x]"},
      {el("d", pr("dPr", "sepChr", "") + e("a") + e("b")), "(ab)"},
      {el("d", el("dPr", "<m:begChr/>") + e("x")), "(x)"},
      {el("m", el("mr", e("a") + e("b")) + el("mr", e("c") + e("d"))), "[a, b; c, d]"},
      {el("eqArr", e("a=b") + e("c=d")), "a=b; c=d"},
      {el("func", el("fName", t("sin")) + e("x")), "sin x"},
      {el("func", el("fName", t("sin")) + e("(x)")), "sin(x)"},
      {el("func", el("fName", t("sin"))), "sin "},
      {el("acc", e("x")), "x\u0302"},
      {el("acc", pr("accPr", "chr", "\u0303") + e("x")), "x\u0303"},
      {el("bar", e("x")), "x\u0305"},
      {el("bar", pr("barPr", "pos", "bot") + e("x")), "x\u0332"},
      {el("bar", pr("barPr", "pos", "top") + e("x")), "x\u0305"},
      {el("limLow", e("lim") + el("lim", t("n\u2192\u221E"))), "lim_(n\u2192\u221E)"},
      {el("limUpp", e("lim") + el("lim", t("n"))), "lim^(n)"},
      {"<m:r><m:rPr><m:sty m:val=\"p\"/></m:rPr><m:t>x</m:t></m:r>", "x"},
      {el("e", "loose") + t("y"), "y"},
      {t("a&amp;b"), "a&b"},
      {el("box", el("e", t("z"))), "z"},
  };
  for (const auto& c : cases) EXPECT_EQ(eq(c.xml), c.want) << c.xml;
}

// wrap trims its input and leaves it bare if it is made of letters, digits, a decimal point,
// combining marks or number characters such as a half sign, or if one pair of brackets already
// encloses it. "-1" becomes "(-1)" and empty input "()".
TEST(MathWrap, Table) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {{"3.14", "3.14"},   {"\u03B1\u03B2", "\u03B1\u03B2"}, {"-1", "(-1)"},       {" x ", "x"},
               {"(a)+(b)", "((a)+(b))"}, {"(a+b)", "(a+b)"},     {"", "()"},            {"x\u0302", "x\u0302"},
               {"\u00BD", "\u00BD"},  {"\u2167", "\u2167"}};
  for (const auto& c : cases) EXPECT_EQ(math::wrap(c.in), c.want) << c.in;
  // Unlike wrap, script brackets a single letter too.
  EXPECT_EQ(math::script("x"), "(x)");
  EXPECT_EQ(math::script(" (n) "), "(n)");
  EXPECT_EQ(math::script(""), "()");
}

// The first bracket must close at the very last character. In "(a)+(b)" it closes after "a", so
// the ends look right but the answer is no; in "((a)" it never closes.
TEST(MathIsParenthesized, Table) {
  EXPECT_TRUE(math::is_parenthesized("(a+b)"));
  EXPECT_TRUE(math::is_parenthesized("((a))"));
  EXPECT_FALSE(math::is_parenthesized("(a)+(b)"));
  EXPECT_FALSE(math::is_parenthesized("((a)"));
  EXPECT_FALSE(math::is_parenthesized(""));
  EXPECT_FALSE(math::is_parenthesized("a"));
}

// A hostile equation nested far deeper than any real one renders within bounded depth
// and neither overflows the stack nor takes quadratic time.
TEST(MathRender, DeepNestingIsBounded) {
  // Each round opens two elements, so the equation ends up 400,000 elements deep. The closing
  // string can be built by appending because the rounds are identical.
  std::string open, close;
  for (int i = 0; i < 200000; ++i) {
    open += "<m:f><m:num>";
    close += "</m:num></m:f>";
  }
  auto r = ooxml::body::to_text("<m:oMath>" + open + t("x") + close + "</m:oMath>after", nullptr);
  ASSERT_TRUE(r) << r.error();
  // The outer numerator is itself a fraction and so compound, which puts a bracket first.
  EXPECT_TRUE(r->starts_with("(")) << r->substr(0, 20);
  // A rendered level adds five characters, two brackets and "/()", so rendering the full depth
  // would give about a million. Staying under 1000 shows that fewer than about 200 levels were
  // written out.
  EXPECT_LT(r->size(), 1000u);
}

}  // namespace
