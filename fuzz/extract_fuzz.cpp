// libFuzzer targets for the document readers: one binary per target, chosen at build time.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "src/pdf_ops.h"
#include "src/text_extract/encoding.h"
#include "src/text_extract/rtf.h"
#include "src/text_extract/survey.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
#if defined(WUX_FUZZ_DECODE)
  (void)wux::text_extract::encoding::decode_text("fuzz.txt", bytes);
  // The sample of a long text, at a budget that short inputs exceed.
  (void)wux::text_extract::encoding::Survey(bytes).model_sample(512);
#elif defined(WUX_FUZZ_RTF)
  std::string in = "{\\rtf";
  in.append(bytes);
  (void)wux::text_extract::rtf::extract_text(in);
#elif defined(WUX_FUZZ_PDF_TEXT)
  try {
    (void)wux::pdf_ops::page_texts(bytes, 1, 4);
  } catch (...) {
  }
#endif
  return 0;
}
