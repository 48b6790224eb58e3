#pragma once
// A small Word 97-2003 writer for tests: one piece of text, character runs and paragraph
// list references each on a page of their own, a font table and raw list tables.
#include <cstdint>
#include <string>
#include <vector>

namespace wux::test {

struct DocSpec {
  std::u16string text;  // all parts in CP order
  std::uint32_t ccp_text = 0, ccp_ftn = 0, ccp_hdd = 0, ccp_atn = 0, ccp_edn = 0, ccp_txbx = 0;
  bool compressed = false;
  struct CharRun {
    std::uint32_t cp_start, cp_end;
    std::string sprms;
  };
  std::vector<CharRun> runs;
  std::vector<std::u16string> fonts;
  struct Para {
    std::uint32_t cp_start, cp_end;
    std::int16_t ilfo;
    std::uint8_t ilvl;
  };
  std::vector<Para> paras;
  std::string plf_lst, plf_lfo;
  std::uint16_t nfib = 0x00C1;
  std::uint16_t flags = 0;
  bool clx_raw = false;
  std::string clx;  // used when clx_raw
};

std::string doc_word_stream(const DocSpec& spec, std::string* table_out);
std::string write_doc(const DocSpec& spec);

// ccp_text = the whole text.
DocSpec simple_doc(const std::u16string& text);

std::string sprm(std::uint16_t id, const std::string& operand);
std::string sprm_u8(std::uint16_t id, std::uint8_t v);
std::string sprm_u16(std::uint16_t id, std::uint16_t v);

std::string lvl(std::int32_t start, std::uint8_t nfc, const std::vector<std::uint8_t>& rgbxch,
                const std::u16string& number_text, bool no_restart = false, std::uint8_t restart_limit = 0);
std::string plf_lst(const std::vector<std::pair<std::int32_t, bool>>& lstfs, const std::string& levels);
struct LfoLvl {
  std::int32_t start = 0;
  std::uint8_t index = 0;
  bool start_at = false;
  std::string level;  // an lvl() record for fFormatting, empty otherwise
};
std::string plf_lfo(const std::vector<std::pair<std::int32_t, std::vector<LfoLvl>>>& lfos);

}  // namespace wux::test
