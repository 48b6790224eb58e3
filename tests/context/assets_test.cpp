// The asset table made from tests/fixtures/assets and the serving rules of the URL scheme.
#include <gtest/gtest.h>

#include <brotli/encode.h>

#include <set>

#include "context/assets.h"

namespace wux::context {
namespace generated {
// Checks the asset table built from the fixture files, from raw lookup up to whole responses. A
// request path is normalised, matched against the table's keys, unpacked from its Brotli block and
// given a media type; the tests take these stages one at a time and then together through serve().
// Lookup itself is exact, and the fallback to the index page belongs to serve() alone. Most tests
// share one fixture table, while a hand-built table supplies the broken blocks that a generated
// one would not hold.
const AssetTable& fixture_assets();
}
namespace {

// Must equal the fixture's index.html byte for byte, final newline included.
const std::string kIndex = "<!doctype html>\n<html><head><title>fixture index</title></head><body>index</body></html>\n";

class AssetsTest : public testing::Test {
 protected:
  EmbeddedAssets assets{generated::fixture_assets()};
};

TEST_F(AssetsTest, KeysAreSlashPathsAndLookupIsExact) {
  std::set<std::string> keys;
  for (auto& [k, v] : assets.list()) keys.insert(std::string(k));
  // The eleven keys are the files these tests name. The set would merge a repeated key, so a
  // duplicate in the table also lowers this count; files that share a block still count
  // separately.
  EXPECT_EQ(keys.size(), 11u);
  EXPECT_TRUE(keys.count("/index.html"));
  EXPECT_TRUE(keys.count("/fonts/Noto Sans.woff2"));
  EXPECT_TRUE(keys.count("/playground/cheatsheet/calc-bc.html"));
  EXPECT_EQ(assets.get("/index.html"), kIndex);
  EXPECT_EQ(assets.get("index.html"), kIndex);  // the leading "/" is added
  EXPECT_EQ(assets.get("/Index.html"), std::nullopt);
  EXPECT_EQ(assets.get("/index.htm"), std::nullopt);
  // With the slash added this becomes "/", which is no key. Only serve() turns it into the index
  // page.
  EXPECT_EQ(assets.get(""), std::nullopt);
  // A folder that holds entries is not an entry itself.
  EXPECT_EQ(assets.get("/assets"), std::nullopt);
}

TEST_F(AssetsTest, IdenticalContentsShareOneBlock) {
  const AssetEntry* a = find_asset(assets.table(), "/strokes/a.json");
  const AssetEntry* b = find_asset(assets.table(), "/strokes/b.json");
  ASSERT_TRUE(a && b);
  // Two keys, one stored block: equal offset and size mean the packed bytes exist once in the
  // blob.
  EXPECT_EQ(a->offset, b->offset);
  EXPECT_EQ(a->size, b->size);
  EXPECT_EQ(assets.get("/strokes/a.json"), "{\"strokes\":[1,2,3]}\n");
  EXPECT_EQ(assets.get("/strokes/a.json"), assets.get("/strokes/b.json"));
  // Blocks of different contents do not overlap.
  const AssetEntry* i = find_asset(assets.table(), "/index.html");
  EXPECT_NE(i->offset, a->offset);
}

TEST_F(AssetsTest, StoredBlocksAreBrotli) {
  for (auto& [k, packed] : assets.list()) {
    // list() hands out the packed bytes and get() the unpacked ones, so unpacking by hand must
    // give the same contents.
    auto raw = brotli_decompress(packed);
    ASSERT_TRUE(raw) << k;
    EXPECT_EQ(*raw, *assets.get(k)) << k;
  }
}

TEST(Assets, ABlockThatDoesNotDecompressIsAbsent) {
  static const unsigned char blob[] = {0xde, 0xad, 0xbe, 0xef, 0x00, 0x11};
  // Each entry is key, offset and size within the six-byte blob. The last one claims bytes 4 to
  // 104, far past the end, and must be refused before it is read.
  static const AssetEntry entries[] = {{"/bad.js", 0, 6}, {"/cut.js", 0, 2}, {"/past-end.js", 4, 100}};
  std::uint32_t slots[8] = {};
  for (std::uint32_t n = 0; n < 3; ++n) {
    // The home slot is the low three bits of the hash; a taken slot moves on to the next, wrapping
    // from 7 to 0. Three entries in eight slots leave free ones, so the probe ends.
    std::size_t s = asset_key_hash(entries[n].key) & 7;
    while (slots[s]) s = (s + 1) & 7;
    // Zero marks an empty slot, so the entry index is stored plus one.
    slots[s] = n + 1;
  }
  const AssetTable t{blob, sizeof blob, entries, 3, slots, 8};
  EmbeddedAssets a(t);
  EXPECT_EQ(a.get("/bad.js"), std::nullopt);
  EXPECT_EQ(a.get("/cut.js"), std::nullopt);
  EXPECT_EQ(a.get("/past-end.js"), std::nullopt);
  // With no index page at all the request fails with the error response.
  EXPECT_EQ(serve(a, "/").status, 404);
}

std::string pack(const std::string& raw) {
  std::string out(BrotliEncoderMaxCompressedSize(raw.size()) + 16, '\0');
  // Goes in as the room available and comes back as the number of bytes written, hence the resize
  // below.
  std::size_t n = out.size();
  // EXPECT rather than ASSERT, because ASSERT returns without a value and this function returns a
  // string.
  EXPECT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, raw.size(),
                                    reinterpret_cast<const std::uint8_t*>(raw.data()), &n,
                                    reinterpret_cast<std::uint8_t*>(out.data())));
  out.resize(n);
  return out;
}

TEST(Assets, DecompressionRoundTripsAndRefusesDamage) {
  const std::string big(1 << 20, 'a');  // packs into a few bytes: the buffer grows many times
  const std::string packed = pack(big);
  EXPECT_LT(packed.size(), 100u);
  EXPECT_EQ(brotli_decompress(packed), big);
  // An empty file is a valid stream that unpacks to an empty string, which differs from the
  // nullopt of a failure.
  EXPECT_EQ(brotli_decompress(pack("")), std::string());
  EXPECT_EQ(brotli_decompress(std::string_view()), std::nullopt);               // no stream at all
  EXPECT_EQ(brotli_decompress(std::string_view(packed).substr(0, packed.size() - 1)), std::nullopt);  // cut short
  EXPECT_EQ(brotli_decompress(packed + "x"), std::nullopt);                     // bytes after the end
}

struct ServeCase {
  const char* path;
  // Kept apart from the type, since the two can come from different places: "/assets/missing.js"
  // gets the index page's body but a script's type.
  const char* expect_key;  // the entry whose contents are served
  const char* mime;
};

TEST_F(AssetsTest, ServingRules) {
  const ServeCase cases[] = {
      {"/", "/index.html", "text/html"},
      {"", "/index.html", "text/html"},
      {"/index.html", "/index.html", "text/html"},
      {"/assets/app-3f9a1c.js", "/assets/app-3f9a1c.js", "text/javascript"},
      {"/assets/app-3f9a1c.js/", "/assets/app-3f9a1c.js", "text/javascript"},
      {"assets/style.css", "/assets/style.css", "text/css"},
      {"/assets/style.css?v=3#top", "/assets/style.css", "text/css"},
      {"/settings/profile", "/index.html", "text/html"},        // a page route
      {"/playground/cheatsheet/calc-bc", "/playground/cheatsheet/calc-bc.html", "text/html"},
      {"/guide", "/guide/index.html", "text/html"},
      {"/guide/", "/guide/index.html", "text/html"},
      {"/fonts/Noto%20Sans.woff2", "/fonts/Noto Sans.woff2", "font/woff2"},
      {"/assets/gr%C3%BC%C3%9Fe.txt", "/assets/grüße.txt", "text/plain"},
      {"/assets/icon.bin", "/assets/icon.bin", "image/png"},   // signature over extension
      {"/assets/notes.xyz", "/assets/notes.xyz", "text/html"},  // unknown extension
      {"/strokes/b.json", "/strokes/b.json", "application/json"},
      {"/Index.html", "/index.html", "text/html"},              // case variant: no entry, index page
      {"/assets/%ZZ", "/index.html", "text/html"},
      {"/assets/missing.js", "/index.html", "text/javascript"},  // type from the requested path
  };
  for (const auto& c : cases) {
    const platform::Response r = serve(assets, c.path);
    // A path without an entry still answers 200, because the index page stands in for it. The 404
    // needs a table without that page.
    EXPECT_EQ(r.status, 200) << c.path;
    EXPECT_EQ(r.body, *assets.get(c.expect_key)) << c.path;
    EXPECT_EQ(r.mime, c.mime) << c.path;
  }
}

TEST(Assets, RequestPathNormalisation) {
  // Request and expected result. The query is dropped, one trailing slash is removed ("//" keeps
  // its first) and escapes are decoded; an incomplete escape such as "%4" stays as written.
  const std::pair<const char*, const char*> cases[] = {
      {"/", ""},
      {"//", "/"},
      {"/a/b/", "/a/b"},
      {"/a%2Fb", "/a/b"},
      {"/%E2%82%AC", "/\xE2\x82\xAC"},
      {"/%FF", "/\xEF\xBF\xBD"},  // invalid UTF-8 replaced
      {"/%4", "/%4"},
      {"/100%", "/100%"},
      {"/a%20b?x=%20", "/a b"},
  };
  for (auto& [in, out] : cases) EXPECT_EQ(normalise_request_path(in), out) << in;
}

TEST(Assets, MediaTypes) {
  // The explicit length matters: as a plain C string this literal would end at its first byte, a
  // NUL.
  EXPECT_EQ(sniff_mime(std::string_view("\0asm\1\0\0\0", 8)), "application/wasm");
  EXPECT_EQ(sniff_mime(std::string_view("glTF\2\0\0\0", 8)), "model/gltf-binary");
  // The RIFF tag alone does not name the format; "WEBP" stands at byte 8, after the four size
  // bytes.
  EXPECT_EQ(sniff_mime(std::string_view("RIFF\x10\0\0\0WEBPVP8 ", 16)), "image/webp");
  // Empty means that no signature matched, which leaves the choice to the extension.
  EXPECT_EQ(sniff_mime("<!doctype html>"), "");
  EXPECT_EQ(sniff_mime(""), "");
  EXPECT_EQ(mime_for_extension("a/b.WOFF"), "font/woff");
  EXPECT_EQ(mime_for_extension("x.mjs"), "text/javascript");
  // The dot belongs to the folder name; only the part after the last slash can give an extension.
  EXPECT_EQ(mime_for_extension("dir.d/file"), "");
  EXPECT_EQ(mime_for_extension("noext"), "");
}

}  // namespace
}  // namespace wux::context
