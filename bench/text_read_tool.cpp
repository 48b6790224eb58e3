// Fixtures for bench/text_read_compare.sh: one text of mixed CJK and Latin paragraphs made
// three ways. "doc FILE" writes a Word 97-2003 file of about 20 MB (the text in 16-bit
// units, beside a picture stream), "docx FILE" its Office twin, "txt FILE" the text as
// UTF-8 with line feeds. "langs FILE" writes short paragraphs in ten languages and scripts
// as UTF-8 with line feeds, for a word processor to save as its own document. MB (default
// 9) is the size of the text in UTF-8.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "text_extract/legacy/cfb_writer.h"
#include "text_extract/legacy/doc_writer.h"
#include "support/zip_writer.h"

namespace {

// Paragraphs of English words with runs of Chinese characters between them and a number,
// drawn from a fixed seed: varied enough that the .docx compresses about as an ordinary
// document does.
std::vector<std::string> paragraphs(std::size_t utf8_bytes) {
  static const char* words[] = {
      "the",     "quick",   "brown",  "fox",     "jumps",   "over",    "lazy",     "dog",    "river",  "bank",
      "report",  "figures", "were",   "reviewed", "by",     "committee", "before", "meeting", "student", "compared",
      "translation", "with", "original", "manuscript", "note", "on",   "shipping", "invoices", "and",   "warehouse",
      "schedule", "market", "price",  "morning", "evening", "library", "chapter",  "section", "data",   "table",
      "results", "method",  "study",  "teacher", "lesson",  "question", "answer",  "summary"};
  std::uint64_t seed = 0x9E3779B97F4A7C15ull;
  auto next = [&](std::uint32_t n) {
    seed = seed * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<std::uint32_t>((seed >> 33) % n);
  };
  auto cjk = [&](std::string& p, int n) {
    for (int k = 0; k < n; ++k) {
      const std::uint32_t c = 0x4E00 + next(3000);  // common ideographs
      p += static_cast<char>(0xE0 | (c >> 12));
      p += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      p += static_cast<char>(0x80 | (c & 0x3F));
    }
  };
  std::vector<std::string> out;
  std::size_t total = 0;
  for (std::size_t i = 0; total < utf8_bytes; ++i) {
    std::string p = fmt::format("{} {}:", i % 7 == 0 ? "Section" : "Item", i);
    for (int k = 0; k < 10; ++k) (p += ' ') += words[next(48)];
    p += ", ";
    cjk(p, 8);
    p += ";";
    for (int k = 0; k < 6; ++k) (p += ' ') += words[next(48)];
    p += " (";
    cjk(p, 4);
    p += ").";
    total += p.size() + 1;
    out.push_back(std::move(p));
  }
  return out;
}

// Short paragraphs of words in one of ten languages each, some with a phrase of another
// script in them, the way a multilingual glossary or phrase book runs.
std::vector<std::string> language_paragraphs(std::size_t utf8_bytes) {
  struct Language {
    const char* sep;
    std::vector<const char*> words;
  };
  static const Language langs[] = {
      {" ", {"the", "report", "was", "reviewed", "before", "meeting", "student", "library", "answer", "river",
             "market", "price", "morning", "chapter", "results", "table"}},
      {" ", {"der", "Bericht", "wurde", "vor", "der", "Sitzung", "geprüft", "Schüler", "Bücherei", "Antwort",
             "Fluss", "Markt", "Preis", "Morgen", "Kapitel", "Ergebnisse"}},
      {" ", {"le", "rapport", "a", "été", "examiné", "avant", "la", "réunion", "élève", "bibliothèque",
             "réponse", "rivière", "marché", "prix", "matin", "chapitre"}},
      {" ", {"el", "informe", "fue", "revisado", "antes", "de", "la", "reunión", "alumno", "biblioteca",
             "respuesta", "río", "mercado", "precio", "mañana", "capítulo"}},
      {" ", {"отчёт", "был", "проверен", "перед", "встречей", "студент", "библиотека", "ответ", "река", "рынок",
             "цена", "утро", "глава", "результаты", "таблица", "вопрос"}},
      {" ", {"η", "έκθεση", "εξετάστηκε", "πριν", "από", "τη", "συνάντηση", "μαθητής", "βιβλιοθήκη",
             "απάντηση", "ποτάμι", "αγορά", "τιμή", "πρωί", "κεφάλαιο", "πίνακας"}},
      {" ", {"تمت", "مراجعة", "التقرير", "قبل", "الاجتماع", "الطالب", "المكتبة", "الجواب", "النهر", "السوق",
             "السعر", "الصباح", "الفصل", "النتائج", "الجدول", "السؤال"}},
      {" ", {"रिपोर्ट", "की", "समीक्षा", "बैठक", "से", "पहले", "छात्र", "पुस्तकालय", "उत्तर", "नदी", "बाज़ार",
             "कीमत", "सुबह", "अध्याय", "परिणाम", "तालिका"}},
      {"", {"报告", "在", "会议", "之前", "已经", "审阅", "学生", "图书馆", "答案", "河流", "市场", "价格", "早上",
            "章节", "结果", "表格"}},
      {"", {"報告書", "は", "会議", "の", "前に", "確認", "されました", "学生", "図書館", "答え", "川", "市場",
            "値段", "朝", "章", "結果"}},
  };
  std::uint64_t seed = 0x2545F4914F6CDD1Dull;
  auto next = [&](std::uint32_t n) {
    seed = seed * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<std::uint32_t>((seed >> 33) % n);
  };
  auto phrase = [&](std::string& p, const Language& l, int n) {
    for (int k = 0; k < n; ++k) {
      if (k) p += l.sep;
      p += l.words[next(static_cast<std::uint32_t>(l.words.size()))];
    }
  };
  std::vector<std::string> out;
  std::size_t total = 0;
  for (std::size_t i = 0; total < utf8_bytes; ++i) {
    const Language& l = langs[next(10)];
    std::string p = fmt::format("{}. ", i + 1);
    phrase(p, l, 2 + static_cast<int>(next(4)));
    if (next(4) == 0) {
      p += " (";
      phrase(p, langs[next(10)], 2);
      p += ")";
    }
    p += '.';
    total += p.size() + 1;
    out.push_back(std::move(p));
  }
  return out;
}

void save(const char* path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string xml_escaped(std::string_view s) {
  std::string o;
  for (char c : s) {
    if (c == '&') o += "&amp;";
    else if (c == '<') o += "&lt;";
    else o += c;
  }
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: text_read_tool doc|docx|txt|langs FILE [MB]\n");
    return 2;
  }
  const std::string kind = argv[1];
  const auto bytes = static_cast<std::size_t>((argc >= 4 ? std::strtod(argv[3], nullptr) : 9) * (1 << 20));
  if (kind == "langs") {
    std::string t;
    for (const auto& p : language_paragraphs(bytes)) t += p + "\n";
    save(argv[2], t);
    return 0;
  }
  const auto paras = paragraphs(bytes);
  if (kind == "txt") {
    std::string t;
    for (const auto& p : paras) t += p + "\n";
    save(argv[2], t);
  } else if (kind == "doc") {
    std::u16string text;
    for (const auto& p : paras) {
      // The phrases above are all in the Basic Multilingual Plane: one unit a character.
      for (std::size_t k = 0; k < p.size();) {
        const auto b = static_cast<unsigned char>(p[k]);
        const std::size_t n = b < 0x80 ? 1 : b < 0xE0 ? 2 : 3;
        char32_t c = n == 1 ? b : n == 2 ? b & 0x1F : b & 0x0F;
        for (std::size_t j = 1; j < n; ++j) c = (c << 6) | (static_cast<unsigned char>(p[k + j]) & 0x3F);
        text.push_back(static_cast<char16_t>(c));
        k += n;
      }
      text.push_back(u'\r');
    }
    std::string table;
    auto spec = wux::test::simple_doc(text);
    spec.flags = 0x1000;  // fExtChar: the text is in 16-bit units, as Word 97 and later write it
    std::string wd = wux::test::doc_word_stream(spec, &table);
    // The text's bounds in the stream as older readers take them (fcMin, fcMac).
    wux::test::put32(wd, 0x18, 1024);
    wux::test::put32(wd, 0x1C, static_cast<std::uint32_t>(1024 + 2 * text.size()));
    // Pictures and other embedded data take the rest of an ordinary document's bytes.
    std::string data(20'000'000 > wd.size() ? 20'000'000 - wd.size() : 4096, '\0');
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 2654435761u) >> 13);
    save(argv[2], wux::test::write_cfb({{"WordDocument", wd}, {"0Table", table}, {"Data", data}}));
  } else if (kind == "docx") {
    std::string body;
    for (std::size_t i = 0; i < paras.size(); ++i)
      body += fmt::format("<w:p><w:pPr><w:spacing w:after=\"120\"/></w:pPr><w:r><w:rPr><w:lang w:val=\"en-GB\"/></w:rPr>"
                          "<w:t xml:space=\"preserve\">{}</w:t></w:r></w:p>",
                          xml_escaped(paras[i]));
    const char* content_types =
        "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
        "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
        "<Default Extension=\"rels\" ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
        "<Default Extension=\"xml\" ContentType=\"application/xml\"/>"
        "<Override PartName=\"/word/document.xml\" "
        "ContentType=\"application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml\"/>"
        "</Types>";
    const char* rels =
        "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
        "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
        "<Relationship Id=\"rId1\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/"
        "officeDocument\" Target=\"word/document.xml\"/></Relationships>";
    save(argv[2], wux::test::make_zip({{"[Content_Types].xml", content_types},
                                       {"_rels/.rels", rels},
                                       {"word/document.xml", wux::test::docx_document(body + "<w:sectPr/>")}}));
  } else {
    std::fprintf(stderr, "unknown kind %s\n", argv[1]);
    return 2;
  }
  return 0;
}
