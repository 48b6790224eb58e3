// Writes a text PDF laid out like a manual: embedded Type 1 fonts (the URW base fonts),
// justified body text of several hundred words a page, headings, list items and a footer.
// The words come from a fixed generator, so the same page count gives the same file.
// Usage: pdf_text_gen PAGES OUT.pdf
#define POINTERHOLDER_TRANSITION 4
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFWriter.hh>

#include "text_extract/pdf_fixture.h"

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr const char* kFontDir = "/usr/share/fonts/type1/urw-base35/";

// Ends the program when the file can't be opened, so callers need no error check of their own.
std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) {
    std::fprintf(stderr, "cannot read %s\n", path.c_str());
    std::exit(1);
  }
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

// The AFM widths of the printable ASCII range (WinAnsi agrees with ASCII there but for
// the quote and grave, which the words never use).
struct Font {
  // Serves as the base of the .afm and .t1 file names and as the font's name in the PDF, so it
  // must suit both.
  std::string name;
  // Indexed by character code, in thousandths of the font size; a code without a metrics line
  // stays 0.
  int widths[128] = {};
  // Gives the natural width in points: glyph widths adding up to 2500 at size 10 make 25. Bytes
  // from 128 up count as 500 each.
  double width(const std::string& s, double size) const {
    long w = 0;
    for (unsigned char c : s) w += c < 128 ? widths[c] : 500;
    return w * size / 1000.0;
  }
};

Font read_afm(const std::string& base) {
  Font f;
  f.name = base;
  std::istringstream in(slurp(std::string(kFontDir) + base + ".afm"));
  std::string line;
  while (std::getline(in, line)) {
    int code = -1, wx = 0;
    // Only character metrics lines match both fields. Glyphs outside the encoding carry code -1
    // and are dropped by the range test, which also keeps the index inside the array.
    if (std::sscanf(line.c_str(), "C %d ; WX %d", &code, &wx) == 2 && code >= 0 && code < 128) f.widths[code] = wx;
  }
  return f;
}

// A font dictionary with the font program embedded: the clear part, the encrypted binary
// part and the trailer of zeros, each length given as the format asks.
QPDFObjectHandle embed(QPDF& q, const Font& f) {
  std::string prog = slurp(std::string(kFontDir) + f.name + ".t1");
  std::size_t e = prog.find("eexec");
  // The clear part runs through the word eexec and the line ends after it. If the word was not
  // found, this unsigned sum wraps to 4 and the check below ends the program before the value is
  // used.
  std::size_t len1 = e + 5;
  while (len1 < prog.size() && (prog[len1] == '\r' || prog[len1] == '\n')) ++len1;
  std::size_t tail = prog.rfind("cleartomark");
  // The search starts after the clear part, and a match beyond cleartomark is refused below
  // because the zeros must precede that word.
  std::size_t zeros = prog.find("0000000000", len1);
  if (e == std::string::npos || tail == std::string::npos || zeros == std::string::npos || zeros > tail) {
    std::fprintf(stderr, "unexpected font program %s\n", f.name.c_str());
    std::exit(1);
  }
  while (zeros > len1 && (prog[zeros - 1] == '\r' || prog[zeros - 1] == '\n')) --zeros;
  auto file = QPDFObjectHandle::newStream(&q, prog);
  auto fd = file.getDict();
  // The three lengths must cover the program without gap or overlap. With len1 = 1000, zeros =
  // 9000 and 9500 bytes in all, they are 1000, 8000 and 500. Line ends just before the zeros were
  // moved into the third part.
  fd.replaceKey("/Length1", QPDFObjectHandle::newInteger(static_cast<long long>(len1)));
  fd.replaceKey("/Length2", QPDFObjectHandle::newInteger(static_cast<long long>(zeros - len1)));
  fd.replaceKey("/Length3", QPDFObjectHandle::newInteger(static_cast<long long>(prog.size() - zeros)));
  auto desc = q.makeIndirectObject(QPDFObjectHandle::parse(
      "<< /Type /FontDescriptor /Flags 34 /FontBBox [-200 -300 1100 1000] /ItalicAngle 0 /Ascent 700"
      " /Descent -200 /CapHeight 660 /StemV 80 >>"));
  desc.replaceKey("/FontName", QPDFObjectHandle::newName("/" + f.name));
  desc.replaceKey("/FontFile", file);
  auto widths = QPDFObjectHandle::newArray();
  // Writes 95 entries, for codes 32 to 126, which must agree with FirstChar and LastChar in the
  // font dictionary below.
  for (int c = 32; c < 127; ++c) widths.appendItem(QPDFObjectHandle::newInteger(f.widths[c]));
  auto font = q.makeIndirectObject(
      QPDFObjectHandle::parse("<< /Type /Font /Subtype /Type1 /Encoding /WinAnsiEncoding /FirstChar 32 /LastChar 126 >>"));
  font.replaceKey("/BaseFont", QPDFObjectHandle::newName("/" + f.name));
  font.replaceKey("/Widths", widths);
  font.replaceKey("/FontDescriptor", desc);
  return font;
}

// A fixed sequence of words: a small linear congruential generator over a vocabulary.
struct Words {
  // Starts from a constant so that runs repeat. Adding, removing or reordering a draw changes all
  // the text that follows it.
  std::uint64_t state = 0x2545F4914F6CDD1DULL;
  std::vector<std::string> vocab;
  Words() {
    const char* list =
        "the of and to in is for on with as by that this are be or from at it an not can each which "
        "device setting press button select menu screen display power cable port battery charge mode "
        "network connection wireless signal adjust value default option enable disable configure system "
        "firmware update restart manual warning caution note step procedure install remove replace cover "
        "panel indicator light status error message check ensure before after during while until when "
        "temperature humidity voltage current frequency channel volume level sensor calibration accuracy "
        "maintenance cleaning storage transport operation safety instructions hazard protective ground "
        "connector terminal interface protocol address password account profile schedule timer alarm "
        "(see chapter) section table figure page appendix index glossary description model serial "
        "number version release compatible supported optional accessory warranty service support contact "
        "information 12 V 230 3.5 mm 100 kHz 2.4 GHz 5 % 40 C";
    // Splitting at white space makes "(see" and "chapter)" two separate entries, which is why text
    // may hold lone parentheses and has to be escaped before it goes into a PDF string.
    std::istringstream in(list);
    std::string w;
    while (in >> w) vocab.push_back(w);
  }
  // The multiplication wraps modulo 2^64, and the top 31 bits are returned because the low bits of
  // such a generator repeat with short periods. The result fits a signed int.
  std::uint32_t next() {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<std::uint32_t>(state >> 33);
  }
  // Returns a copy, so the caller may capitalize it or add punctuation without touching the
  // vocabulary.
  std::string word() { return vocab[next() % vocab.size()]; }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s PAGES OUT.pdf\n", argv[0]);
    return 2;
  }
  const int pages = std::atoi(argv[1]);
  const Font body = read_afm("NimbusRoman-Regular");
  const Font bold = read_afm("NimbusSans-Bold");
  const Font mono = read_afm("NimbusMonoPS-Regular");
  QPDF q;
  q.emptyPDF();
  auto fonts = QPDFObjectHandle::newDictionary();
  // The keys F1, F2 and F3 are the names text_line puts into the page content, so the two must
  // stay in step.
  fonts.replaceKey("/F1", embed(q, body));
  fonts.replaceKey("/F2", embed(q, bold));
  fonts.replaceKey("/F3", embed(q, mono));
  // As an indirect object, this dictionary is shared by the pages instead of being repeated in
  // each.
  auto resources = q.makeIndirectObject(QPDFObjectHandle::newDictionary());
  resources.replaceKey("/Font", fonts);
  QPDFPageDocumentHelper dh(q);
  Words words;
  // Positions are in points from the lower left corner, so y falls as the page fills. The column
  // is 540 - 72 = 468 points wide.
  const double left = 72, right = 540, top = 720, bottom = 80, size = 10, leading = 12.2;
  int section = 0;
  for (int p = 1; p <= pages; ++p) {
    std::ostringstream c;
    c.setf(std::ios::fixed);
    c.precision(2);
    double y = top;
    // Draws at the current y, captured by reference, and leaves moving it to the caller. Each line
    // has its own BT and ET, so Td counts from the page origin. Tw is written each time because
    // word spacing outlasts a text object.
    auto text_line = [&](const char* font, double fs, double x, const std::string& s, double tw) {
      c << "BT /" << font << ' ' << fs << " Tf " << tw << " Tw " << x << ' ' << y << " Td (" << wux::test::pdf_string_escape(s) << ") Tj ET\n";
    };
    // A running header on every page.
    text_line("F1", 8, left, "Operating manual - chapter " + std::to_string(section + 1), 0);
    y -= 2 * leading;
    while (y > bottom) {
      const std::uint32_t kind = words.next() % 10;
      // A heading needs more than 4 * 12.2 = 48.8 points above the bottom margin, so that text can
      // follow it. Lower down, kind 0 falls through and becomes a plain paragraph.
      if (kind == 0 && y > bottom + 4 * leading) {
        ++section;
        y -= leading / 2;
        text_line("F2", 13, left, std::to_string(section) + ". " + words.word() + " " + words.word(), 0);
        y -= 1.6 * leading;
        continue;
      }
      if (kind == 1) {
        // A command line in the fixed-pitch face.
        text_line("F3", 9, left + 18, "$ setup --" + words.word() + " " + std::to_string(words.next() % 1000), 0);
        y -= leading;
        continue;
      }
      // A paragraph (or a list item), justified but for its last line.
      const bool item = kind == 2 || kind == 3;
      const double x0 = item ? left + 14 : left;
      if (item) text_line("F1", size, left + 4, "-", 0);
      const int count = 30 + static_cast<int>(words.next() % 70);
      std::vector<std::string> line;
      double width = 0;
      const double space = body.width(" ", size);
      // Joins the collected words and spreads the slack over the gaps: ten words measuring 459
      // points in a 468 point column get 9 / 9 = 1 point of extra space each. The last line and a
      // line of one word keep their natural spacing. An empty line returns early without moving y.
      auto flush = [&](bool last) {
        if (line.empty()) return;
        std::string s;
        for (std::size_t i = 0; i < line.size(); ++i) s += (i ? " " : "") + line[i];
        double tw = 0;
        if (!last && line.size() > 1) tw = (right - x0 - body.width(s, size)) / static_cast<double>(line.size() - 1);
        text_line("F1", size, x0, s, tw);
        y -= leading;
        line.clear();
        width = 0;
      };
      // A paragraph that reaches the bottom margin is cut there, not carried to the next page. The
      // word that forced the break is still drawn by the final flush, less than one leading below
      // the margin and so clear of the footer at 50.
      for (int i = 0; i < count && y > bottom; ++i) {
        std::string w = words.word();
        if (i == 0) w[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(w[0])));
        if (i + 1 == count) w += ".";
        else if (words.next() % 11 == 0) w += ",";
        const double ww = body.width(w, size);
        // The test comes before the word is added, so the full line goes out without it and the
        // word opens the next one. A word on an empty line is accepted whatever its width.
        if (!line.empty() && width + space + ww > right - x0) flush(false);
        width += (line.empty() ? 0 : space) + ww;
        line.push_back(w);
      }
      flush(true);
      y -= leading / 2;
    }
    // The footer's coordinates are whole numbers, so dropping the decimals loses nothing.
    c.precision(0);
    y = 50;
    text_line("F1", 9, 290, std::to_string(p) + " / " + std::to_string(pages), 0);
    auto page = q.makeIndirectObject(QPDFObjectHandle::parse("<< /Type /Page /MediaBox [0 0 612 792] >>"));
    // The content is copied out of the stream here, so everything on the page, footer included,
    // must be drawn before this.
    page.replaceKey("/Contents", QPDFObjectHandle::newStream(&q, c.str()));
    page.replaceKey("/Resources", resources);
    // The false argument appends the page at the end, which keeps page order equal to footer
    // numbers.
    dh.addPage(page, false);
  }
  auto info = q.makeIndirectObject(QPDFObjectHandle::parse("<< /Title (Operating manual) /Producer (pdf_text_gen) >>"));
  q.getTrailer().replaceKey("/Info", info);
  QPDFWriter w(q, argv[2]);
  // A fixed file ID in place of a generated one, needed for equal input to give equal files.
  w.setStaticID(true);
  w.setCompressStreams(true);
  w.setObjectStreamMode(qpdf_o_generate);
  w.write();
  return 0;
}
