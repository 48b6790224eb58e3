#pragma once
// One pass over the whole of a legacy text for the detector: where each multi-byte
// encoding first fails, where each byte value above 0x7F first occurs, and where every
// encoding still possible stands between characters. From it the statistical model is
// given a sample that holds every one of those places and evenly spaced stretches of the
// rest, so that its cost no longer grows with the size of the content.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace wux::text_extract::encoding {

class Survey {
 public:
  // The multi-byte encodings that the detector's models know, by their structure.
  enum Candidate : std::size_t { kUtf8, kShiftJis, kEucJp, kGb18030, kBig5, kEucKr, kEucTw, kCandidates };
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);

  explicit Survey(std::string_view bytes);

  // Offset of the first byte that `c` cannot decode (a cut sequence at the end counts at
  // the content's length), or kNone.
  std::size_t first_fault(Candidate c) const { return fault_[c]; }
  // False when the bytes hold a sequence that the WHATWG decoder of `encoding` replaces
  // for its structure alone; true for encodings not surveyed.
  bool may_decode(std::string_view encoding) const;

  // The bytes that the statistical model is given, about `budget` long: the start and
  // the end, every first fault and first occurrence above, and evenly spaced stretches
  // between, each cut where the encodings still possible are between characters.
  std::string model_sample(std::size_t budget) const;

 private:
  template <std::size_t K>
  unsigned scan(std::size_t& i, std::size_t end, std::uint16_t* rows, unsigned all, std::size_t& checkpoint);
  std::size_t cut_before(std::size_t at) const;
  std::size_t cut_after(std::size_t at) const;

  std::string_view bytes_;
  std::array<std::size_t, kCandidates> fault_;
  std::array<std::size_t, 128> first_high_;
  std::size_t first_escape_ = kNone;
  // For each checkpoint k, the first offset at or after k * kStep where every encoding
  // not yet failed stands between characters (kNone when none does).
  std::vector<std::size_t> sync_;
};

}  // namespace wux::text_extract::encoding
