/*
 * Picks the microphone by name and reports whether the caller's preference or the system default
 * decided it. The choose function drives the rest: it tries the preferred name, falls back to the
 * default input id, and then checks the transport type only to decide what to log. The property
 * reads go through get_bytes, which device_id and the built-in lookup turn into ids and words.
 * Nothing is cached between calls. The digest helpers stand apart and only derive a tag from a
 * name.
 */
#include "base/debug_text.h"
#include "src/mic/select.h"

#include <openssl/evp.h>

#include <cstring>

#include <fmt/format.h>

#include "base/log.h"
#include "base/utf8.h"

namespace wux::mic {
namespace audio = platform::audio;

// Two digits per byte keep leading zeros, so byte 10 becomes "0a" and the 16-byte digest gives 32
// characters.
std::string md5_hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_md5(), nullptr);
  std::string out;
  for (unsigned i = 0; i < len; ++i) out += fmt::format("{:02x}", digest[i]);
  return out;
}

// The prefix takes 6 characters, so cutting at 14 leaves 8 hex digits.
std::string capture::device_tag(std::string_view name) { return ("input-" + md5_hex(name)).substr(0, 14); }

namespace select {

// Asks for the size first and then for the data. The property may shrink in between, so the buffer
// is cut to what arrived: size 12 with 8 bytes delivered gives 8. A property of size 0 that reads
// well gives an empty vector, not none.
std::optional<std::vector<std::uint8_t>> coreaudio::get_bytes(audio::AudioSystem& sys, audio::ObjectId object,
                                                               std::uint32_t selector, std::uint32_t scope) {
  auto size = sys.property_size(object, selector, scope);
  if (!size) return std::nullopt;
  std::vector<std::uint8_t> buf(*size, 0);
  auto got = sys.property_data(object, selector, scope, buf.data(), *size);
  if (!got) return std::nullopt;
  buf.resize(std::min<std::size_t>(*got, buf.size()));
  return buf;
}

std::optional<audio::ObjectId> coreaudio::device_id(audio::AudioSystem& sys, std::uint32_t selector) {
  auto b = get_bytes(sys, audio::kSystemObject, selector, audio::scope::kGlobal);
  if (!b || b->size() != 4) return std::nullopt;
  audio::ObjectId id;
  std::memcpy(&id, b->data(), 4);
  return id;
}

namespace {

std::optional<std::uint32_t> word_of(const std::optional<std::vector<std::uint8_t>>& b) {
  if (!b || b->size() != 4) return std::nullopt;
  std::uint32_t v;
  std::memcpy(&v, b->data(), 4);
  return v;
}

// The built-in input's name by its properties: transport built-in, input buffers, and a
// name that fits 255 bytes and is UTF-8 up to its first NUL.
std::optional<std::string> builtin_by_properties(audio::AudioSystem& sys) {
  auto list = coreaudio::get_bytes(sys, audio::kSystemObject, audio::selector::kDevices, audio::scope::kGlobal);
  if (!list) return std::nullopt;
  // Only whole ids are read: a list of 10 bytes gives two, and the last 2 bytes are ignored.
  for (std::size_t off = 0; off + 4 <= list->size(); off += 4) {
    audio::ObjectId id;
    std::memcpy(&id, list->data() + off, 4);
    auto tran = word_of(coreaudio::get_bytes(sys, id, audio::selector::kTransportType, audio::scope::kGlobal));
    // An empty optional never equals a value, so a device whose transport query failed is skipped
    // here too.
    if (tran != audio::transport::kBuiltIn) continue;
    auto cfg = coreaudio::get_bytes(sys, id, audio::selector::kStreamConfiguration, audio::scope::kInput);
    if (!cfg || cfg->size() < 4) continue;
    std::uint32_t buffers;
    std::memcpy(&buffers, cfg->data(), 4);
    if (buffers == 0) continue;
    auto name = coreaudio::get_bytes(sys, id, audio::selector::kName, audio::scope::kGlobal);
    if (!name || name->size() > 255) continue;
    // The zeroed 256th byte guarantees a terminator even for a name of 255 bytes, which strlen
    // relies on.
    char buf[256] = {};
    if (!name->empty()) std::memcpy(buf, name->data(), name->size());
    const std::string_view text(buf, std::strlen(buf));
    if (!utf8::valid(text)) continue;
    return std::string(text);
  }
  return std::nullopt;
}

// Fallback for when the property scan finds nothing: the first input device whose name contains
// one of the marks, compared case-sensitively.
std::optional<std::string> builtin_by_name(audio::AudioSystem& sys) {
  auto devices = sys.devices();
  if (!devices) return std::nullopt;
  for (auto& d : *devices) {
    if (!d->supports_input()) continue;
    auto n = d->name();
    if (!n) continue;
    for (std::string_view mark : {"MacBook", "Built-in", "内建", "內建", "iMac"})
      if (n->find(mark) != std::string::npos) return *n;
  }
  return std::nullopt;
}

}  // namespace

// A failed device listing is an error only when a preference was given. A preference that is
// merely absent from the list falls through to the default input.
Result<Choice> choose(audio::AudioSystem& sys, const std::optional<std::string>& preferred) {
  if (preferred && !preferred->empty()) {
    auto devices = sys.devices();
    if (!devices) return Err("native_devices_unavailable");
    for (auto& d : *devices) {
      if (!d->supports_input()) continue;
      auto n = d->name();
      if (!n) continue;
      if (*n == *preferred) return Choice{*preferred, "user"};
    }
    log::warn(kTarget, "[mic-native] preferred input missing; using the system default input");
  }
  auto id = coreaudio::device_id(sys, audio::selector::kDefaultInputDevice);
  if (!id) return Err("native_no_input_device");
  auto dev = sys.device(*id);
  if (!dev) return Err("native_device_name_failed");
  auto name = (*dev)->name();
  if (!name) return Err("native_device_name_failed");

  bool bluetooth;
  auto again = coreaudio::device_id(sys, audio::selector::kDefaultInputDevice);
  std::optional<std::uint32_t> tran;
  if (again) tran = word_of(coreaudio::get_bytes(sys, *again, audio::selector::kTransportType, audio::scope::kGlobal));
  // A failed transport query is not an error; the name then decides, so "AirPods Pro" counts as
  // Bluetooth.
  if (!tran) {
    log::warn(kTarget, "[mic-native] transport type query failed; using name heuristic");
    bluetooth = name->find("AirPods") != std::string::npos || name->find("Beats") != std::string::npos ||
                name->find("Bluetooth") != std::string::npos;
  } else {
    bluetooth = *tran == audio::transport::kBluetooth || *tran == audio::transport::kBluetoothLE;
  }
  // This branch only feeds the log line. The result stays the default input whether or not a
  // built-in one is found.
  if (bluetooth) {
    auto builtin = builtin_by_properties(sys);
    if (!builtin) builtin = builtin_by_name(sys);
    if (builtin)
      log::info(kTarget, "[mic-native] default input is bluetooth (built-in {} available); keeping the default input",
                debug_quoted(*builtin));
  }
  return Choice{std::move(*name), "default"};
}

}  // namespace select
}  // namespace wux::mic
