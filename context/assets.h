#pragma once
// The embedded web assets: the provider over a generated asset table, and the framework's
// URL-scheme handler that serves them to the page. Nothing is decompressed at start and
// nothing is cached: every lookup decompresses its entry into a fresh buffer.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "context/asset_table.h"
#include "platform/context.h"

namespace wux::context {

namespace generated {
// The table made from dist/ at build time.
const AssetTable& dist_assets();
}  // namespace generated

class EmbeddedAssets final : public platform::AssetProvider {
 public:
  explicit EmbeddedAssets(const AssetTable& table) : table_(table) {}
  // The decompressed contents of `key` (a missing leading "/" is added), or nothing; a block
  // that fails to decompress counts as absent.
  std::optional<std::string> get(std::string_view key) const override;
  // Every key with its stored (compressed) contents.
  std::vector<std::pair<std::string_view, std::string_view>> list() const;
  // The script hashes of an HTML page: none are kept, since no content-security policy is set.
  std::vector<std::string> csp_hashes(std::string_view html_path) const { return {}; }
  // Start-up step: nothing to do.
  void setup() const {}
  const AssetTable& table() const { return table_; }

 private:
  const AssetTable& table_;
};

// Brotli-decompresses a whole stream; nothing when it is not a complete, valid stream.
// The buffer starts at the stored length and grows as needed.
std::optional<std::string> brotli_decompress(std::string_view packed);

// Media type from the contents' signature (binary formats only), or empty.
std::string_view sniff_mime(std::string_view contents);
// Media type from the path's extension, or empty when the extension is not known.
std::string_view mime_for_extension(std::string_view path);

// The URL path after the rules of the scheme handler: one trailing "/" removed, then
// percent-decoded (invalid UTF-8 replaced); "" for the index page. Query and fragment dropped.
std::string normalise_request_path(std::string_view url_path);

// Serves one request of the framework's URL scheme from `assets`.
platform::Response serve(const platform::AssetProvider& assets, std::string_view url_path);

}  // namespace wux::context
