/*
 * Checks how a language code or locale becomes one of nine app languages, and how the user's
 * choice is kept in the device store under the key "language". The first tests call the lookup and
 * parsing functions alone; the fixture tests go through set, get and clear. Two states are watched
 * side by side: the stored row, which may be absent or broken, and language::CURRENT, which
 * follows a switch even when nothing is stored. Log records and the tray and quit hook counters
 * show whether a switch took place.
 */
#include "store/store_fixture.h"

namespace wux::test {
namespace {

TEST(AppLanguageCodes, ExactCodesOnly) {
  const char* codes[] = {"en", "zh-CN", "zh-TW", "yue", "ja", "ko", "fr", "de", "es"};
  for (std::size_t i = 0; i < 9; ++i) {
    auto l = AppLanguage::from_code(codes[i]);
    ASSERT_TRUE(l) << codes[i];
    // The index is the position in this list, so reordering the languages breaks the test.
    EXPECT_EQ(l->index(), i);
    EXPECT_EQ(l->code(), codes[i]);
  }
  // No case folding, trimming or prefix match here: "zh" is refused, although language::resolve
  // turns it into zh-CN.
  for (const char* bad : {"zh-cn", "EN", "zh", " en", ""}) EXPECT_FALSE(AppLanguage::from_code(bad)) << bad;
  EXPECT_EQ(AppLanguage(AppLanguage::Ja).quit_label(), "Wux を終了");
  EXPECT_EQ(AppLanguage(AppLanguage::Fr).quit_label(), "Quitter Wux");
}

// Resolving ignores case, takes "_" like "-" and falls back to en. For Chinese the region can
// outweigh the script: zh-Hans alone gives zh-CN, but zh-Hans-MO gives zh-TW. "zha" giving zh-CN
// shows that the start of the text is enough.
TEST(LanguageResolve, LocalesAndCodes) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {{"zh-CN", "zh-CN"}, {"zh-Hant-HK", "zh-TW"}, {"zh_TW", "zh-TW"}, {"ZH-MO", "zh-TW"},
               {"zh-Hans-MO", "zh-TW"}, {"zh-Hans", "zh-CN"}, {"zh", "zh-CN"},     {"zha", "zh-CN"},
               {"yue-Hant-HK", "yue"},  {"Yue", "yue"},       {"fr-CA", "fr"},     {"FR_fr", "fr"},
               {"pt-BR", "en"},         {"en-GB", "en"},      {"x", "en"},         {"", "en"},
               {"ja_JP", "ja"},         {"de", "de"}};
  for (const auto& c : cases) EXPECT_EQ(language::resolve(c.in).code(), c.out) << c.in;
}

// Unknown keys are skipped and a missing "explicit" reads as false, but a repeated key, a wrong
// type, a missing language or trailing text rejects the whole state. The code itself is not
// checked at this stage, so "pt" passes.
TEST(LanguageState, ReadLenientlyAsToKeysStrictlyOtherwise) {
  struct Case {
    const char* text;
    std::optional<std::pair<std::string, bool>> state;
  } cases[] = {
      {R"({"language":"de","explicit":true})", std::pair<std::string, bool>{"de", true}},
      {R"({"language":"de"})", std::pair<std::string, bool>{"de", false}},
      {R"({"language":"pt","explicit":true,"other":1})", std::pair<std::string, bool>{"pt", true}},
      {R"( {"language":"de"}  )", std::pair<std::string, bool>{"de", false}},
      {R"({"language":"de","language":"fr"})", std::nullopt},
      {R"({"language":"de","explicit":"yes"})", std::nullopt},
      {R"({"explicit":true})", std::nullopt},
      {R"({"language":"de"} x)", std::nullopt},
      {R"(["de"])", std::nullopt},
      {"not json", std::nullopt},
  };
  for (const auto& c : cases) {
    auto st = language::parse_state(c.text);
    // Stops on a mismatch, because c.state is dereferenced below whenever st has a value.
    ASSERT_EQ(st.has_value(), c.state.has_value()) << c.text;
    if (st) {
      EXPECT_EQ(st->language, c.state->first);
      EXPECT_EQ(st->explicit_choice, c.state->second);
    }
  }
}

using Language = StoreTest;

TEST_F(Language, PersistedChoiceIsCompactAndAnswered) {
  language::set_app_language(app(), "de", true);
  EXPECT_EQ(dev("language"), std::optional<std::string>(R"({"language":"de","explicit":true})"));
  EXPECT_EQ(language::get_app_language(app()), "de");
  EXPECT_EQ(language::CURRENT.get().code(), "de");
  EXPECT_TRUE(logs.has("[language] persisted language: de"));
  EXPECT_TRUE(logs.has("[language] switched to de"));
  EXPECT_EQ(hooks->trays, 1);
  EXPECT_EQ(hooks->quits, 1);
}

// Relies on the fixture starting in en: the choice is written, but the hooks stay silent.
TEST_F(Language, SameLanguageAgainPersistsButDoesNotSwitch) {
  language::set_app_language(app(), "en", true);
  EXPECT_TRUE(logs.has("[language] persisted language: en"));
  EXPECT_EQ(logs.count_containing("switched to"), 0u);
  EXPECT_EQ(hooks->trays + hooks->quits, 0);
}

TEST_F(Language, WithoutPersistOnlyThisRunChanges) {
  language::set_app_language(app(), "fr", true);
  language::set_app_language(app(), "ja-JP", false);
  EXPECT_EQ(language::CURRENT.get().code(), "ja");
  EXPECT_EQ(language::get_app_language(app()), "fr");
  // Both calls switched, en to fr and fr to ja, though only the first was stored.
  EXPECT_EQ(hooks->trays, 2);
}

// An answer needs an explicit choice of a supported language; anything else reads as no choice.
// The raw state stays readable through read_persisted_state.
TEST_F(Language, StoredStatesThatAnswerNull) {
  for (const char* stored : {R"({"language":"de","explicit":false})", R"({"language":"de"})",
                             R"({"language":"pt","explicit":true})", "not json"}) {
    set_dev("language", stored);
    EXPECT_EQ(language::get_app_language(app()), std::nullopt) << stored;
  }
  set_dev("language", R"({"language":"de","explicit":false})");
  EXPECT_EQ(language::read_persisted_state(app())->language, "de");
}

TEST_F(Language, ClearForgetsTheChoiceButNotTheCurrentLanguage) {
  language::set_app_language(app(), "ko", true);
  ASSERT_TRUE(language::clear_app_language(app()));
  EXPECT_TRUE(logs.has("[language] persisted language cleared (follow system)"));
  EXPECT_EQ(language::get_app_language(app()), std::nullopt);
  EXPECT_EQ(language::CURRENT.get().code(), "ko");
  // Clearing when nothing is stored succeeds too.
  ASSERT_TRUE(language::clear_app_language(app()));
}

TEST_F(Language, BrokenStoreStillSwitches) {
  std::filesystem::create_directories(root());
  // 4096 bytes of x carry no SQLite header, so the database cannot be read. Setting only logs the
  // failure and get answers null, while clear hands the error to its caller.
  write_file(root() + "/device.db", std::string(4096, 'x'));
  language::set_app_language(app(), "es", true);
  EXPECT_EQ(language::CURRENT.get().code(), "es");
  EXPECT_TRUE(logs.has("[language] failed to persist language: file is not a database"));
  EXPECT_EQ(language::get_app_language(app()), std::nullopt);
  auto r = language::clear_app_language(app());
  ASSERT_FALSE(r);
  EXPECT_TRUE(logs.has("[language] failed to clear persisted language: file is not a database"));
}

}  // namespace
}  // namespace wux::test
