/*
 * Builds the bytes of a binary Word file from a DocSpec, so that a test can state exactly what a
 * reader will meet. doc_word_stream fills two buffers side by side: the main stream with header,
 * text and formatting pages, and the table stream with the structures the header points to. Each
 * structure's offset is the table's size just before it is appended, so set_pair has to run before
 * the matching append. write_doc wraps both streams in a compound file. The list helpers return
 * raw bytes that a test stores in plf_lst and plf_lfo.
 */
#include "text_extract/legacy/doc_writer.h"

#include "text_extract/legacy/cfb_writer.h"

namespace wux::test {

std::string sprm(std::uint16_t id, const std::string& operand) {
  std::string b;
  add16(b, id);
  return b + operand;
}
std::string sprm_u8(std::uint16_t id, std::uint8_t v) { return sprm(id, std::string(1, static_cast<char>(v))); }
std::string sprm_u16(std::uint16_t id, std::uint16_t v) {
  std::string o;
  add16(o, v);
  return sprm(id, o);
}

// The two property-list sizes at bytes 24 and 25 stay zero, which is why the number text may
// follow the 28 fixed bytes directly. Entries of rgbxch after the ninth are dropped, because byte
// 15 already belongs to another field.
std::string lvl(std::int32_t start, std::uint8_t nfc, const std::vector<std::uint8_t>& rgbxch,
                const std::u16string& number_text, bool no_restart, std::uint8_t restart_limit) {
  std::string b(28, '\0');
  put32(b, 0, static_cast<std::uint32_t>(start));
  b[4] = static_cast<char>(nfc);
  b[5] = no_restart ? 0x08 : 0;
  for (std::size_t i = 0; i < rgbxch.size() && i < 9; ++i) b[6 + i] = static_cast<char>(rgbxch[i]);
  b[26] = static_cast<char>(restart_limit);
  add16(b, static_cast<std::uint16_t>(number_text.size()));
  for (char16_t c : number_text) add16(b, c);
  return b;
}

// Nothing checks levels against lstfs: the caller joins the lvl() records in list order, one for a
// simple list and nine for any other.
std::string plf_lst(const std::vector<std::pair<std::int32_t, bool>>& lstfs, const std::string& levels) {
  std::string b;
  add16(b, static_cast<std::uint16_t>(lstfs.size()));
  for (const auto& [lsid, simple] : lstfs) {
    std::string l(28, '\0');
    put32(l, 0, static_cast<std::uint32_t>(lsid));
    l[26] = simple ? 1 : 0;
    b += l;
  }
  return b + levels;
}

// Takes two passes because all the 16-byte entries must stand together before the first override.
// Byte 12 of an entry tells the reader how many overrides to take for it from the second part.
std::string plf_lfo(const std::vector<std::pair<std::int32_t, std::vector<LfoLvl>>>& lfos) {
  std::string b;
  add32(b, static_cast<std::uint32_t>(lfos.size()));
  for (const auto& [lsid, lv] : lfos) {
    std::string l(16, '\0');
    put32(l, 0, static_cast<std::uint32_t>(lsid));
    l[12] = static_cast<char>(lv.size());
    b += l;
  }
  for (const auto& [lsid, lv] : lfos) {
    add32(b, 0);
    for (const auto& o : lv) {
      add32(b, static_cast<std::uint32_t>(o.start));
      // Index 2 with a new start and a level record gives 0x02 | 0x10 | 0x20 = 0x32. The 0x20 bit
      // must agree with whether level bytes follow, or the reader loses its place.
      add32(b, (o.index & 0x0Fu) | (o.start_at ? 0x10u : 0) | (o.level.empty() ? 0 : 0x20u));
      b += o.level;
    }
  }
  return b;
}

DocSpec simple_doc(const std::u16string& text) {
  DocSpec d;
  d.text = text;
  d.ccp_text = static_cast<std::uint32_t>(text.size());
  return d;
}

// table_out must not be null; its old content is replaced.
std::string doc_word_stream(const DocSpec& s, std::string* table_out) {
  std::string wd(1024, '\0');
  put16(wd, 0, 0xA5EC);
  put16(wd, 2, s.nfib);
  put16(wd, 0x0A, s.flags);
  put16(wd, 0x20, 14);
  put16(wd, 0x3E, 22);
  const std::uint32_t lw[6][2] = {{3, s.ccp_text}, {4, s.ccp_ftn}, {5, s.ccp_hdd},
                                  {7, s.ccp_atn},  {8, s.ccp_edn}, {9, s.ccp_txbx}};
  for (const auto& [i, v] : lw) put32(wd, 0x40 + 4 * i, v);
  put16(wd, 0x98, 93);
  auto set_pair = [&](std::size_t index, std::uint32_t fc, std::uint32_t lcb) {
    put32(wd, 0x9A + 8 * index, fc);
    put32(wd, 0x9A + 8 * index + 4, lcb);
  };
  // Must equal the header size given to wd above, since the text is appended right behind it.
  const std::uint32_t text_at = 1024;
  for (char16_t c : s.text) {
    if (s.compressed) wd.push_back(static_cast<char>(c));
    else add16(wd, c);
  }
  // Turns a character position into a byte offset in wd: position 10 is at 1034 when compressed
  // and at 1044 otherwise.
  auto fc_of = [&](std::uint32_t cp) { return text_at + (s.compressed ? cp : 2 * cp); };
  // Formatting pages are addressed by number, offset / 512, so the text is padded to a full page
  // first: 1034 bytes become 1536 and the next page is number 3.
  wd.resize((wd.size() + 511) / 512 * 512, '\0');

  std::string table;
  // Clx: one piece over the whole text.
  std::string clx;
  if (s.clx_raw) {
    clx = s.clx;
  } else {
    clx.push_back(2);
    // Two 4-byte positions and one 8-byte piece descriptor make 16.
    add32(clx, 16);
    add32(clx, 0);
    add32(clx, static_cast<std::uint32_t>(s.text.size()));
    add16(clx, 0);
    // A compressed piece stores twice its offset plus a flag bit, here 2048 | 0x40000000.
    add32(clx, s.compressed ? (text_at * 2) | 0x40000000u : text_at);
    add16(clx, 0);
  }
  set_pair(33, static_cast<std::uint32_t>(table.size()), static_cast<std::uint32_t>(clx.size()));
  table += clx;

  // One CHPX page per run.
  if (!s.runs.empty()) {
    std::string plc;
    std::vector<std::uint32_t> pns;
    for (const auto& r : s.runs) {
      std::string page(512, '\0');
      put32(page, 0, fc_of(r.cp_start));
      put32(page, 4, fc_of(r.cp_end));
      const std::size_t at = 256;
      // The page stores offsets in 2-byte units, so 256 is written as 128. The sprms start at byte
      // 257 and may take at most 254 bytes before they reach the run count in byte 511.
      page[8] = static_cast<char>(at / 2);
      page[at] = static_cast<char>(r.sprms.size());
      page.replace(at + 1, r.sprms.size(), r.sprms);
      page[511] = 1;
      pns.push_back(static_cast<std::uint32_t>(wd.size() / 512));
      wd += page;
    }
    for (std::size_t i = 0; i <= pns.size(); ++i) add32(plc, 0);
    for (auto pn : pns) add32(plc, pn);
    set_pair(12, static_cast<std::uint32_t>(table.size()), static_cast<std::uint32_t>(plc.size()));
    table += plc;
  }
  if (!s.fonts.empty()) {
    std::string sttb;
    add16(sttb, static_cast<std::uint16_t>(s.fonts.size()));
    add16(sttb, 0);
    for (const auto& f : s.fonts) {
      std::string e(40, '\0');
      // The length byte doesn't count itself: a five-letter name gives 39 + 12 = 51 for an entry
      // of 52 bytes. Names of up to 107 characters fit.
      e[0] = static_cast<char>(39 + 2 * (f.size() + 1));
      for (char16_t c : f) add16(e, c);
      add16(e, 0);
      sttb += e;
    }
    set_pair(15, static_cast<std::uint32_t>(table.size()), static_cast<std::uint32_t>(sttb.size()));
    table += sttb;
  }
  if (!s.paras.empty()) {
    std::string plc;
    std::vector<std::uint32_t> pns;
    for (const auto& p : s.paras) {
      std::string page(512, '\0');
      put32(page, 0, fc_of(p.cp_start));
      put32(page, 4, fc_of(p.cp_end));
      const std::size_t at = 256;
      page[8] = static_cast<char>(at / 2);
      std::string papx;
      add16(papx, 0);  // istd
      papx += sprm_u8(0x260A, p.ilvl);
      papx += sprm_u16(0x460B, static_cast<std::uint16_t>(p.ilfo));
      papx.push_back('\0');  // pads to 2*cb-1
      // Style index and sprms take 2 + 3 + 4 = 9 bytes, which the format expresses as 2 * 5 - 1;
      // the division yields that 5.
      page[at] = static_cast<char>((papx.size() + 1) / 2);
      page.replace(at + 1, papx.size(), papx);
      page[511] = 1;
      pns.push_back(static_cast<std::uint32_t>(wd.size() / 512));
      wd += page;
    }
    for (std::size_t i = 0; i <= pns.size(); ++i) add32(plc, 0);
    for (auto pn : pns) add32(plc, pn);
    set_pair(13, static_cast<std::uint32_t>(table.size()), static_cast<std::uint32_t>(plc.size()));
    table += plc;
  }
  if (!s.plf_lst.empty()) {
    set_pair(73, static_cast<std::uint32_t>(table.size()), static_cast<std::uint32_t>(s.plf_lst.size()));
    table += s.plf_lst;
  }
  if (!s.plf_lfo.empty()) {
    set_pair(74, static_cast<std::uint32_t>(table.size()), static_cast<std::uint32_t>(s.plf_lfo.size()));
    table += s.plf_lfo;
  }
  *table_out = table;
  return wd;
}

std::string write_doc(const DocSpec& spec) {
  std::string table;
  std::string wd = doc_word_stream(spec, &table);
  // The same flag bit in the header tells a reader which table stream to open, so the name has to
  // follow it.
  const bool one = (spec.flags & 0x0200) != 0;
  return write_cfb({{"WordDocument", wd}, {one ? "1Table" : "0Table", table}});
}

}  // namespace wux::test
