// The notification panel kit through its four functions, on the simulated desktop and a
// virtual clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <thread>

#include "XNotificationKit/NotificationCardView.h"
#include "tests/xnk/sim_kit.h"

using namespace xnk_test;
using xnk::Rect;
using xnk::View;
using Kind = xnk::View::Kind;

namespace {

constexpr double kX = 1064;    // 1440 − 360 − 16
// On the screen y grows upward and a frame's y is its bottom edge: 715 + 144 + 16 gives 875, the
// top of the visible frame.
constexpr double kTop1 = 715;  // 875 − 144 − 16: a one-file card at the top

// The tolerance is absolute. Checks made in the middle of an animation pass 1e-4, because their
// expected progress values are rounded to six decimals.
void expect_rect(const Rect& r, double x, double y, double w, double h, double tol = 1e-6) {
  EXPECT_NEAR(r.x, x, tol);
  EXPECT_NEAR(r.y, y, tol);
  EXPECT_NEAR(r.width, w, tol);
  EXPECT_NEAR(r.height, h, tol);
}

// The lines the kit wrote to standard error while fn ran.
template <class F>
std::string stderr_of(F fn) {
  // GoogleTest allows one capture of standard error at a time, so fn must not call stderr_of
  // itself.
  testing::internal::CaptureStderr();
  fn();
  return testing::internal::GetCapturedStderr();
}

}  // namespace

// ---------- payloads ----------

TEST_F(KitTest, PayloadsThatDoNotDecodeAreLoggedWithTheRawTextAndShowNothing) {
  // A complete, valid item, so a payload built on it can fail only through what is put around it.
  const std::string good = R"({"id":"1","fileName":"a.pdf","filePath":"/a.pdf","docType":"pdf","extension":"pdf"})";
  // One broken member is enough to refuse the whole payload: the good item followed by 7 shows no
  // card for the good one. Types are not converted either, so the width "380" and the id 1 both
  // fail, and docType must match a known name in its exact case.
  const std::vector<std::string> bad = {
      "not json",
      R"({"files": [)",
      R"([1,2])",
      R"({"subtitle":"x"})",
      R"({"files":null})",
      R"({"files":{"0":1}})",
      R"({"files":[{"id":"1","fileName":"a","filePath":"/a","docType":"docx","extension":"pdf"}]})",
      R"({"files":[{"id":"1","fileName":"a","filePath":"/a","docType":"PDF","extension":"pdf"}]})",
      R"({"files":[{"id":"1","fileName":"a","filePath":"/a","docType":"","extension":"pdf"}]})",
      R"({"files":[{"id":"1","fileName":"a","filePath":"/a","docType":"pdf"}]})",
      R"({"files":[{"id":"1","fileName":"a","filePath":"/a","docType":"pdf","extension":null}]})",
      R"({"files":[{"id":1,"fileName":"a","filePath":"/a","docType":"pdf","extension":"pdf"}]})",
      R"({"files":[)" + good + R"(,7]})",
      R"({"files":[)" + good + R"(],"width":"380"})",
      R"({"files":[)" + good + R"(],"subtitle":5})",
      // Percent signs are written as they are, never read as a format.
      R"({"files":[{"id":"%s%n%d","fileName":"100%.pdf","filePath":"/%x","docType":"docx","extension":"%"}]})",
      // Numbers no double holds, under a known key or any other, and nesting past the reader's bound.
      R"({"files":[)" + good + R"(],"width":1e400})",
      R"({"files":[)" + good + R"(],"other":-1e400})",
      R"({"files":[{"id":"1","fileName":"a","filePath":"/a","docType":"pdf","extension":"pdf","size":1e400}]})",
      std::string(100000, '[') + std::string(100000, ']'),
      R"({"files":[)" + good + R"(],"other":)" + std::string(100000, '[') + std::string(100000, ']') + "}",
  };
  for (const auto& text : bad) {
    SCOPED_TRACE(text);
    const std::string log = stderr_of([&] { show(text); });
    const std::string head = "[XNotificationKit] Failed to decode payload: ";
    const std::string tail = ". Raw: " + text + "\n";
    // The log must be longer than its two fixed ends, which proves that a description stands
    // between them. Ending the test here also keeps the subtraction below from wrapping when the
    // log is too short.
    ASSERT_GT(log.size(), head.size() + tail.size()) << log;
    EXPECT_EQ(log.substr(0, head.size()), head);
    EXPECT_EQ(log.substr(log.size() - tail.size()), tail);
    // The one line break is the one that ends tail, since none of the texts above contains any.
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1);
    EXPECT_TRUE(host->panels().empty());
  }
}

TEST_F(KitTest, PayloadFieldsAsDecoded) {
  // The item is left without its closing brace so that a case can add members to it; each case
  // closes it itself.
  const std::string item = R"({"id":"1","fileName":"a.pdf","filePath":"/a.pdf","docType":"word","extension":"docx")";
  struct Case {
    std::string text;
    double width;
    std::string title;
    std::size_t rows;
  } cases[] = {
      {R"({"files":[)" + item + R"(,"size":12}],"other":true})", 360, "New document detected", 1},
      {R"({"files":[)" + item + R"(}],"width":380})", 380, "New document detected", 1},
      {R"({"files":[)" + item + R"(}],"width":null,"subtitle":null})", 360, "New document detected", 1},
      {R"({"files":[)" + item + R"(}],"subtitle":""})", 360, "", 1},
      {R"({"files":[)" + item + "}," + item + R"(}],"subtitle":"Fresh"})", 360, "Fresh", 2},
      {R"({"files":[)" + item + "}," + item + "}," + item + "}]}", 360, "3 new documents detected", 3},
      // Numbers the reader rounds are numbers like any other.
      {R"({"files":[)" + item + R"(}],"other":[1e-400,18446744073709551616,-99999999999999999999]})", 360,
       "New document detected", 1},
  };
  // A missing or null width gives 360. A missing or null subtitle gives a title made from the
  // number of files, while an empty subtitle counts as given and leaves the title empty.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const std::string log = stderr_of([&] { show(c.text); });
    EXPECT_EQ(log, "");
    auto p = host->panels().back();
    EXPECT_NEAR(p->frame().width, c.width, 1e-9);
    EXPECT_EQ(title(*p), c.title);
    EXPECT_EQ(p->find(Kind::Checkbox).size(), c.rows);
    // The card is gone before the next case: the slide-out takes 250 ms, so 1000 ms leaves no card
    // to count against the stack limit.
    xnk_dismiss_all_notifications();
    clock.advance(1000);
  }
}

TEST_F(KitTest, AFailedPayloadIsLoggedOnOneLineWithItsControlCharactersEscaped) {
  // If a raw line break got through, this text would begin a line and pass for an entry written by
  // the kit.
  const std::string forged = "[XNotificationKit] forged";
  struct Case {
    std::string text;
    std::string logged;  // a part the line must hold
  } cases[] = {
      // Line breaks between tokens of a text that does not decode.
      {"{\"files\":\n[1]}\n" + forged, ". Raw: {\"files\":\\n[1]}\\n" + forged + "\n"},
      {"{\"files\":\r\n7,\t}", ". Raw: {\"files\":\\r\\n7,\\t}\n"},
      {std::string("not json \x1b[2J\x7f\x01"), ". Raw: not json \\x1b[2J\\x7f\\x01\n"},
      // A decoded text that the error names: the escaped line break in the payload becomes
      // a real one in the description, and is escaped again there.
      {R"({"files":[{"id":"1","fileName":"a","filePath":"/a","docType":"x\n)" + forged + R"(","extension":"pdf"}]})",
       "invalid String value x\\n" + forged + ". Raw: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const std::string log = stderr_of([&] { show(c.text); });
    // Searching backwards from position 0 can only match at the very start, so this checks the
    // prefix.
    EXPECT_EQ(log.rfind("[XNotificationKit] Failed to decode payload: ", 0), 0u) << log;
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
    // The forged text may appear in the line, but never straight after a real line break.
    EXPECT_EQ(log.find("\n" + forged), std::string::npos) << log;
    EXPECT_NE(log.find(c.logged), std::string::npos) << log;
    EXPECT_TRUE(host->panels().empty());
  }
}

TEST_F(KitTest, EmptyFileListShowsNothingAndLogsNothing) {
  EXPECT_EQ(stderr_of([&] { show(R"({"files":[]})"); }), "");
  EXPECT_TRUE(host->panels().empty());
}

TEST_F(KitTest, NullPayloadIsIgnoredWithALogLine) {
  const std::string log = stderr_of([&] {
    xnk_show_file_notification(nullptr, 0);
    clock.run();
  });
  EXPECT_EQ(log, "[XNotificationKit] xnk_show_file_notification called with a null payload; ignored\n");
  EXPECT_TRUE(host->panels().empty());
}

TEST_F(KitTest, PayloadIsCopiedBeforeTheCallReturns) {
  std::string buf = payload({{"1", "kept.pdf", "/kept.pdf"}}, std::string("Kept"));
  xnk_show_file_notification(buf.c_str(), 0);
  // The buffer is overwritten before the clock runs the work the call queued. A kit that had kept
  // only the pointer would now decode a row of x's and show no card.
  std::fill(buf.begin(), buf.end(), 'x');
  buf = "garbage";
  clock.run();
  ASSERT_EQ(visible().size(), 1u);
  EXPECT_EQ(title(*visible()[0]), "Kept");
  EXPECT_EQ(name_button(*visible()[0], 0).text, "kept.pdf");
}

TEST_F(KitTest, InvalidUtf8BecomesReplacementCharacters) {
  // A name with a stray byte and a cut-off sequence: both become U+FFFD.
  std::string text = payload({{"1", "aXbY.pdf", "/a.pdf"}});
  text.replace(text.find('X'), 1, "\xff");
  // The byte e2 opens a sequence of three bytes, and the third is missing here. The two that are
  // left become one U+FFFD together, not one each.
  text.replace(text.find('Y'), 1, "\xe2\x82");
  show(text);
  ASSERT_EQ(visible().size(), 1u);
  // The literal is split because b is a hexadecimal digit: written in one piece, the escape \xBD
  // would swallow it.
  EXPECT_EQ(name_button(*visible()[0], 0).text, "a\xEF\xBF\xBD" "b\xEF\xBF\xBD.pdf");
  // In a payload that fails, the raw text is logged with the replacements.
  std::string broken = "{\"files\": \xff}";
  const std::string log = stderr_of([&] { show(broken); });
  EXPECT_NE(log.find(". Raw: {\"files\": \xEF\xBF\xBD}\n"), std::string::npos) << log;
}

// ---------- placement and animation ----------

TEST_F(KitTest, SlideInFadesInWhileMovingLeftAlongEaseOut) {
  show(payload(files(1)));
  auto p = visible().at(0);
  EXPECT_TRUE(p->is_key());
  // Progress runs from 0 to 1 over 300 ms and drives both the place and the opacity. At 75 ms it
  // is 0.378, so x is 1064 + 20 - 7.56 = 1076.44 and the alpha is 0.378.
  struct Step {
    std::int64_t at;
    double progress;
  } steps[] = {{0, 0}, {75, 0.378138}, {150, 0.684643}, {225, 0.906535}, {300, 1}, {400, 1}};
  for (const auto& s : steps) {
    clock.advance_to(s.at);
    SCOPED_TRACE(s.at);
    expect_rect(p->presented_frame(), kX + 20 - 20 * s.progress, kTop1, 360, 144, 1e-4);
    EXPECT_NEAR(p->presented_alpha(), s.progress, 1e-4);
  }
}

TEST_F(KitTest, SlideOutFadesOutWhileMovingRightAlongEaseInThenHides) {
  show(payload(files(1)));
  clock.advance_to(1000);
  auto p = visible().at(0);
  ASSERT_TRUE(host->main_screen_visible_frame());
  EXPECT_TRUE(p->click(close_button(*p)));
  // The action is forwarded at the click and does not wait for the slide-out to end.
  EXPECT_EQ(texts(), std::vector<std::string>{R"({"action":"dismiss"})"});
  struct Step {
    std::int64_t at;
    double progress;
  } steps[] = {{1000, 0}, {1050, 0.062282}, {1100, 0.214861}, {1150, 0.42912}, {1200, 0.691634}, {1249, -1}};
  for (const auto& s : steps) {
    clock.advance_to(s.at);
    SCOPED_TRACE(s.at);
    EXPECT_TRUE(p->is_visible());
    // The step at 1249 has a progress of -1 and checks only that the card is still visible one
    // millisecond before the end.
    if (s.progress < 0) continue;
    expect_rect(p->presented_frame(), kX + 20 * s.progress, kTop1, 360, 144, 1e-4);
    EXPECT_NEAR(p->presented_alpha(), 1 - s.progress, 1e-4);
  }
  clock.advance_to(1250);
  EXPECT_FALSE(p->is_visible());
  EXPECT_TRUE(p->closed());
  // Once hidden, the panel has its full opacity back, while its frame stays where the slide ended,
  // 20 points to the right.
  EXPECT_EQ(p->presented_alpha(), 1.0);
  expect_rect(p->presented_frame(), kX + 20, kTop1, 360, 144);
}

TEST_F(KitTest, CardsStackDownFromTheTopRightAndShareTheRightEdge) {
  show(payload(files(1)));
  show(payload(files(3), std::nullopt, 300.0));
  show(payload(files(8)));
  clock.advance(300);
  auto v = visible();
  ASSERT_EQ(v.size(), 3u);
  expect_rect(v[0]->presented_frame(), kX, kTop1, 360, 144);
  // 1440 − 300 − 16; 715 − 10 − 212
  expect_rect(v[1]->presented_frame(), 1124, 493, 300, 212);
  // 493 − 10 − 280
  expect_rect(v[2]->presented_frame(), kX, 203, 360, 280);
  // Cards of different widths line up on the right: 1064 + 360 and 1124 + 300 both give 1424.
  for (const auto& p : v) EXPECT_EQ(p->presented_frame().max_x(), 1440 - 16);
  // The top card's top edge is 16 below the visible frame's top.
  EXPECT_EQ(v[0]->presented_frame().max_y(), 875 - 16);
}

TEST_F(KitTest, ACardAddedWhileThePreviousMovesGoesBelowTheFrameThatOneHasBeenGiven) {
  show(payload(files(1)));
  show(payload(files(1)));
  clock.advance(300);
  auto v = visible();
  // Dismissing the first makes the second move up; a new card comes while it moves.
  v[0]->click(close_button(*v[0]));
  clock.advance(250 + 125);  // half way through the reflow
  // One place in the stack is 144 + 10 = 154 points. The easing is symmetric, so after 125 of 250
  // ms the card has covered 77 of them and stands at 638.
  EXPECT_NEAR(v[1]->presented_frame().y, kTop1 - 154 + 77, 1e-9);
  show(payload(files(1)));
  auto p = visible().back();
  // The new card is placed from the frame the moving card will end at, 715, and so gets 561.
  // Measured from its place on the way, 638, it would get 484 and leave a gap after the move.
  expect_rect(p->frame(), kX, kTop1 - 154, 360, 144, 1e-9);
  clock.advance(300);
  expect_rect(p->presented_frame(), kX, kTop1 - 154, 360, 144);
}

TEST_F(KitTest, TheFourthCardEvictsTheOldestAndTheRestReflowFromTheTop) {
  // Three cards fill the stack, so the next one makes the oldest leave.
  for (int i = 0; i < 3; ++i) show(payload(files(1, "c" + std::to_string(i))));
  clock.advance(300);
  auto first = visible();
  ASSERT_EQ(first.size(), 3u);
  show(payload(files(1, "d")));
  auto all = visible();
  ASSERT_EQ(all.size(), 4u);  // the oldest is still sliding out
  auto fourth = all.back();
  // Placed below the card shown last before it, which has not moved yet.
  expect_rect(fourth->frame(), kX, kTop1 - 3 * 154, 360, 144);
  clock.advance(249);
  EXPECT_TRUE(first[0]->is_visible());
  clock.advance(1);
  EXPECT_TRUE(first[0]->closed());
  // The reflow: 0.25 s ease-in-ease-out to the places from the top.
  clock.advance(125);
  // The second card rises from 561 to 715 and is at 638 half way.
  expect_rect(first[1]->presented_frame(), kX, kTop1 - 154 + 154 * 0.5, 360, 144, 1e-4);
  clock.advance(125);
  expect_rect(first[1]->presented_frame(), kX, kTop1, 360, 144);
  expect_rect(first[2]->presented_frame(), kX, kTop1 - 154, 360, 144);
  // The fourth card was first given 253, below three others. The reflow starts 250 ms after it was
  // shown, before its own slide-in of 300 ms is over, and must still bring it to 407.
  expect_rect(fourth->presented_frame(), kX, kTop1 - 2 * 154, 360, 144);
}

TEST_F(KitTest, WithoutAMainScreenCardsSlideToTheOriginAndReflowLeavesThem) {
  host->set_main_screen(std::nullopt);
  show(payload(files(1)));
  auto p = visible().at(0);
  // With no screen to measure from, the target is the origin, but the card still starts 20 points
  // to its right.
  expect_rect(p->presented_frame(), 20, 0, 360, 144);
  clock.advance(300);
  expect_rect(p->presented_frame(), 0, 0, 360, 144);
  show(payload(files(2)));
  clock.advance(300);
  p->click(close_button(*p));
  clock.advance(1000);
  // Two files make a height of 144 + 34 = 178. The second card was placed at the origin like the
  // first, and the reflow after the first one's closing has no screen to place it by.
  expect_rect(visible().at(0)->presented_frame(), 0, 0, 360, 178);
}

// ---------- time-outs and routing ----------

TEST_F(KitTest, ACardClosesAfterItsDuration) {
  show(payload(files(1)));
  auto p = visible().at(0);
  clock.advance_to(9999);
  expect_rect(p->presented_frame(), kX, kTop1, 360, 144);
  // Half way through the slide-out, which starts exactly at the time-out.
  clock.advance_to(10000 + 125);
  EXPECT_GT(p->presented_frame().x, kX);  // sliding out
  clock.advance_to(10250);
  EXPECT_TRUE(p->closed());
  EXPECT_TRUE(received.empty());  // a time-out is not an action
}

TEST_F(KitTest, ActionsRestartTheTimeOutAndAreForwardedAsRouted) {
  // The last argument is the time-out in seconds. With 5 here, the 10 s that a reveal gives can be
  // told apart from the ordinary time.
  init(360, 10, 3, 5);
  show(payload(files(2)));
  auto p = visible().at(0);

  // A checkbox toggle at 4 s: keep-alive, 5 s more, not forwarded.
  clock.advance_to(4000);
  ASSERT_TRUE(p->click(control(*p, Kind::Checkbox, 1)));
  EXPECT_TRUE(received.empty());
  // The toggle at 4000 moved the end from 5000 to 9000, so one millisecond before that the card is
  // still in place.
  clock.advance_to(8999);
  EXPECT_TRUE(p->is_visible());
  EXPECT_EQ(p->presented_frame().x, kX);

  // A file name just before that: reveal, 10 s more, forwarded.
  ASSERT_TRUE(p->click(name_button(*p, 0)));
  EXPECT_EQ(texts(), std::vector<std::string>{R"({"action":"reveal","path":"/nonexistent/f0.pdf"})"});
  // The reveal at 8999 moved the end to 18999. The time counts from the action and is not added to
  // what was left.
  clock.advance_to(18998);
  EXPECT_EQ(p->presented_frame().x, kX);
  clock.advance_to(18999 + 250);
  EXPECT_TRUE(p->closed());
}

TEST_F(KitTest, ActionTextsAreRecognisedWithOrWithoutABlankAfterTheColon) {
  init(360, 10, 3, 5);
  struct Case {
    std::string text;
    bool closes;
    std::int64_t restart_ms;  // 0: no restart
    bool forwarded;
  } cases[] = {
      {R"({"action":"dismiss"})", true, 0, true},
      {R"({"action": "dismiss"})", true, 0, true},
      {R"({"action": "add-to-chat","files":[]})", true, 0, true},
      {R"({"action": "reveal","path":"/x"})", false, 10000, true},
      {R"({"action": "keep-alive"})", false, 5000, false},
      {R"({"action":"something-else"})", false, 5000, true},
      {R"({"Action":"dismiss"})", false, 5000, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    received.clear();
    show(payload(files(1)));
    auto p = visible().back();
    // The panel's content keeps the card alive through keep_alive. Casting it back lets the test
    // hand onAction texts that no control of the card sends.
    auto card = std::static_pointer_cast<xnk::NotificationCardView>(p->content()->keep_alive);
    clock.advance(1000);
    const std::int64_t at = clock.now();
    card->onAction(c.text);
    // Only the keep-alive text stays inside the kit. Texts it does not know, such as the one with
    // a capital A in its key, are forwarded and restart the ordinary time-out.
    EXPECT_EQ(received.size(), c.forwarded ? 1u : 0u);
    if (c.closes) {
      clock.advance(250);
      EXPECT_TRUE(p->closed());
      continue;
    }
    // Both sides of the limit are checked: still in place one millisecond before it, and closed
    // once the 250 ms slide-out after it is over.
    clock.advance_to(at + c.restart_ms - 1);
    EXPECT_EQ(p->presented_frame().x, kX);
    clock.advance_to(at + c.restart_ms + 250);
    EXPECT_TRUE(p->closed());
  }
}

TEST_F(KitTest, PersistentCardsNeverCloseOnTheirOwn) {
  show(payload(files(2)), 1);
  auto p = visible().at(0);
  // One hour, far past the time-out of a card that is not persistent.
  clock.advance(3'600'000);
  EXPECT_TRUE(p->is_visible());
  ASSERT_TRUE(p->click(control(*p, Kind::Checkbox, 0)));
  ASSERT_TRUE(p->click(name_button(*p, 1)));
  EXPECT_EQ(texts(), std::vector<std::string>{R"({"action":"reveal","path":"/nonexistent/f1.pdf"})"});
  // A second hour after a toggle and a reveal: actions that restart a time-out must not start one
  // on a card that has none.
  clock.advance(3'600'000);
  EXPECT_TRUE(p->is_visible());
  ASSERT_TRUE(p->click(close_button(*p)));
  clock.advance(250);
  EXPECT_TRUE(p->closed());
}

TEST_F(KitTest, PersistentIsTakenByItsLowBit) {
  // The values 2 and 0xFE are not zero but have the low bit clear, so those cards time out. A test
  // for nonzero would keep them open.
  const std::pair<std::uint8_t, bool> cases[] = {{0, false}, {1, true}, {2, false}, {3, true}, {0xFE, false}, {0xFF, true}};
  for (const auto& [flag, persistent] : cases) {
    SCOPED_TRACE(static_cast<int>(flag));
    show(payload(files(1)), flag);
    auto p = host->panels().back();
    // The time-out of 10 s and the slide-out of 250 ms together; a card that times out is closed
    // exactly now.
    clock.advance(10'250);
    EXPECT_EQ(p->closed(), !persistent);
    // The persistent cards would otherwise stay and fill the stack in later rounds.
    xnk_dismiss_all_notifications();
    clock.advance(250);
  }
}

TEST_F(KitTest, DismissAndAddToChatCloseTheCardAndAreForwarded) {
  show(payload(files(2)));
  show(payload(files(2)));
  clock.advance(300);
  auto v = visible();
  // The lower card is clicked first, so the expected texts show that actions arrive in the order
  // of the clicks, not of the stack.
  ASSERT_TRUE(v[1]->click(add_to_chat(*v[1])));
  ASSERT_TRUE(v[0]->click(close_button(*v[0])));
  EXPECT_EQ(texts(), (std::vector<std::string>{
                         R"({"action":"add-to-chat","files":[{"id":"f0","fileName":"f0.pdf","filePath":"/nonexistent/f0.pdf"},{"id":"f1","fileName":"f1.pdf","filePath":"/nonexistent/f1.pdf"}]})",
                         R"({"action":"dismiss"})"}));
  clock.advance(250);
  EXPECT_TRUE(v[0]->closed());
  EXPECT_TRUE(v[1]->closed());
}

TEST_F(KitTest, AnActionOnACardThatIsSlidingOutIsOnlyForwarded) {
  show(payload(files(2)));
  show(payload(files(1)));
  clock.advance(300);
  auto v = visible();
  ASSERT_TRUE(v[0]->click(close_button(*v[0])));
  clock.advance(100);
  received.clear();
  // The controls still work while the card slides. The second dismissal and the reveal are
  // forwarded, and the toggle's keep-alive stays inside the kit as usual.
  ASSERT_TRUE(v[0]->click(close_button(*v[0])));
  ASSERT_TRUE(v[0]->click(control(*v[0], Kind::Checkbox, 0)));
  ASSERT_TRUE(v[0]->click(name_button(*v[0], 0)));
  EXPECT_EQ(texts(), (std::vector<std::string>{R"({"action":"dismiss"})",
                                               R"({"action":"reveal","path":"/nonexistent/f0.pdf"})"}));
  // This makes 250 ms since the first click: neither the second dismissal nor the restarts have
  // prolonged the slide or called the card back.
  clock.advance(150);
  EXPECT_TRUE(v[0]->closed());
  // The other card keeps its own time-out and moves up once.
  clock.advance(250);
  expect_rect(v[1]->presented_frame(), kX, kTop1, 360, 144);
  // Both cards were shown at 0, so the remaining one still ends at 10 s; the actions on its
  // neighbour did not touch its time-out.
  clock.advance_to(10'000 - 1);
  EXPECT_FALSE(v[1]->closed());
  clock.advance_to(10'250);
  EXPECT_TRUE(v[1]->closed());
}

TEST_F(KitTest, DismissAllSlidesEveryCardOutWithoutReflow) {
  show(payload(files(1)));
  show(payload(files(1)));
  show(payload(files(1)), 1);
  clock.advance(300);
  auto v = visible();
  // An earlier dismissal still sliding out closes on its own completion.
  v[0]->click(close_button(*v[0]));
  clock.advance(100);
  xnk_dismiss_all_notifications();
  clock.run();
  clock.advance(150);
  // Its slide began at 300 and ends at 550, although all cards were dismissed at 400. The other
  // two, one of them persistent, began at 400 and end at 650.
  EXPECT_TRUE(v[0]->closed());
  clock.advance(100);
  for (const auto& p : v) EXPECT_TRUE(p->closed());
  // No reflow: each ends 20 points right of where it was.
  expect_rect(v[1]->presented_frame(), kX + 20, kTop1 - 154, 360, 144);
  expect_rect(v[2]->presented_frame(), kX + 20, kTop1 - 308, 360, 144);
}

TEST_F(KitTest, AfterEachClosingTheCursorIsRefreshedTwice60msApart) {
  host->set_pointer(xnk::Point{1200, 700});
  show(payload(files(1)));
  auto p = visible().at(0);
  clock.advance_to(1000);
  p->click(close_button(*p));
  clock.advance_to(1250);
  host->set_pointer(xnk::Point{5, 5});  // the later moves keep the position learnt first
  clock.advance_to(2000);
  // The card clicked at 1000 closes at 1250. Each round sends the same move twice, once as hid and
  // once as session, and the arrow is set in the first round only.
  const std::vector<std::pair<std::int64_t, std::string>> want = {
      {1250, "arrow"},
      {1250, "mouse-moved 1200,700 hid"},
      {1250, "mouse-moved 1200,700 session"},
      {1310, "mouse-moved 1200,700 hid"},
      {1310, "mouse-moved 1200,700 session"},
  };
  std::vector<std::pair<std::int64_t, std::string>> got;
  for (const auto& c : host->calls()) got.emplace_back(c.at_ms, c.what);
  EXPECT_EQ(got, want);

  // Without a pointer position only the arrow is set.
  host->clear_calls();
  // Without a position there is nowhere to send a move, so both rounds of moves drop out.
  host->set_pointer(std::nullopt);
  show(payload(files(1)));
  visible().at(0)->click(close_button(*visible().at(0)));
  clock.advance(1000);
  ASSERT_EQ(host->calls().size(), 1u);
  EXPECT_EQ(host->calls()[0].what, "arrow");
}

// ---------- card content ----------

TEST_F(KitTest, CardGeometryFollowsTheNumberOfFiles) {
  // The height is 110 plus 34 for each visible row, at most five. Three files give 110 + 102 =
  // 212; eight give 110 + 170 = 280, with all eight rows in a scrolled document of 272.
  struct Case {
    int files;
    double height;
    double list;
    double document;
  } cases[] = {{1, 144, 34, 34}, {3, 212, 102, 102}, {5, 280, 170, 170}, {8, 280, 170, 272}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.files);
    show(payload(files(c.files)));
    auto p = host->panels().back();
    EXPECT_EQ(p->frame().height, c.height);
    // The card without its shadow margin of 10 above and below. Inside the card y grows downward,
    // unlike the frames on the screen: for one file the button's y is 124 - 44 + 10 = 90.
    const double Hc = c.height - 20;
    auto scroll = p->find(Kind::Scroll).at(0);
    // Panel coordinates include the 10-point shadow margin.
    expect_rect(scroll.frame, 10, 10 + 40, 340, c.list);
    EXPECT_EQ(scroll.view->subviews.at(0)->frame.height, c.document);
    EXPECT_EQ(p->find(Kind::Checkbox).size(), static_cast<std::size_t>(c.files));
    // The footer button: 10 below the footer band's top, 12 from the right.
    auto& button = add_to_chat(*p);
    EXPECT_EQ(button.frame.y, Hc - 44 + 10);
    EXPECT_EQ(button.frame.height, 24);
    EXPECT_EQ(button.frame.max_x(), 340 - 12);
    // The text width is rounded up before the padding is added, so the text always fits.
    EXPECT_EQ(button.frame.width, std::ceil(host->measure_text("Add to Chat", {12, xnk::FontWeight::Medium}).width) + 24);
    // Header: the close button and the title.
    expect_rect(close_button(*p).frame, 12, 8, 20, 20);
    EXPECT_EQ(close_button(*p).tooltip, "Dismiss");
    expect_rect(control(*p, Kind::Label, 0).frame, 40, 9, 340 - 12 - 40, 18);
    // Each card is gone before the next is made, so the four cases never reach the stack limit.
    xnk_dismiss_all_notifications();
    clock.advance(250);
  }
}

TEST_F(KitTest, RowsPlaceCheckboxIconNameAndBadge) {
  show(payload({{"1", "report.pdf", "/nonexistent/report.pdf", "pdf"}, {"2", "notes.md", "/n.md", "markdown"}}));
  auto p = visible().at(0);
  auto boxes = p->find(Kind::Checkbox);
  auto icons = p->find(Kind::ImageView);
  ASSERT_EQ(boxes.size(), 2u);
  ASSERT_EQ(icons.size(), 2u);
  // Row i starts at panel y 50 + 34 i (margin 10, list at 40).
  for (int i = 0; i < 2; ++i) {
    // The rows start at 50 and 84.
    const double row = 50 + 34 * i;
    expect_rect(boxes[i].frame, 10 + 12, row + 9, 16, 16);
    EXPECT_EQ(boxes[i].view->state, 1);
    // The tag is the row's index in the payload, by which the card's handlers find the file that a
    // control belongs to.
    EXPECT_EQ(boxes[i].view->tag, i);
    expect_rect(icons[i].frame, 10 + 36, row + 8, 18, 18);
    auto& name = name_button(*p, i);
    EXPECT_EQ(name.tag, i);
    // A control's own frame is relative to its parent, so these values are the same for both rows,
    // while the frames that find returns are in panel coordinates.
    EXPECT_EQ(name.frame.x, 62);
    EXPECT_EQ(name.frame.y, 7);
    EXPECT_EQ(name.frame.height, 20);
    EXPECT_TRUE(name.truncate_tail);
    EXPECT_EQ(name.tooltip, name.text);
  }
  // Badges: 12 wider and 4 taller than their text, 12 from the right, centred; the name
  // ends 8 before its badge.
  auto labels = p->find(Kind::Label);
  ASSERT_EQ(labels.size(), 3u);  // the title and two badge labels
  for (int i = 0; i < 2; ++i) {
    const View& label = *labels[1 + i].view;
    const auto fit = host->measure_text(label.text, {10, xnk::FontWeight::Semibold});
    EXPECT_EQ(label.frame.x, 6);
    EXPECT_EQ(label.frame.y, 2);
    // The badge is worked out from its label, which sits 6 points in and 2 down inside it. That
    // leaves the same 6 and 2 on the other sides: 12 wider and 4 taller in all.
    const Rect badge{labels[1 + i].frame.x - 6, labels[1 + i].frame.y - 2, fit.width + 12, fit.height + 4};
    EXPECT_NEAR(badge.max_x(), 10 + 340 - 12, 1e-9);
    EXPECT_NEAR(badge.y - (50 + 34 * i), (34 - badge.height) / 2, 1e-9);
    // The name's frame is relative to the row and the badge's to the panel, so the margin of 10 is
    // taken off before they are compared.
    EXPECT_NEAR(name_button(*p, i).frame.max_x(), badge.x - 10 - 8, 1e-9);
  }
  EXPECT_EQ(labels[1].view->text, "PDF");
  EXPECT_EQ(labels[2].view->text, "Markdown");
  EXPECT_EQ(labels[1].view->text_color, xnk::Color::srgb(239, 68, 68));
  EXPECT_GT(labels[2].view->frame.width, labels[1].view->frame.width);
}

TEST_F(KitTest, ANarrowRowKeepsTheName40PointsWide) {
  // At a width of 120 the row is 100 wide. The name starts at 62 and leaves 8 before the badge and
  // 12 after it, so it would have 18 points less the badge's width. The minimum of 40 wins.
  show(payload({{"1", "a-rather-long-name.xlsx", "/x", "excel"}}, std::nullopt, 120.0));
  auto p = visible().at(0);
  EXPECT_EQ(name_button(*p, 0).frame.width, 40);
}

TEST_F(KitTest, IconsComeFromTheFileOrTheTypeSymbol) {
  const auto dir = std::filesystem::path(testing::TempDir()) / "xnk-icons";
  std::filesystem::create_directories(dir);
  const std::string there = (dir / "there.pdf").string();
  std::ofstream(there) << "x";
  // A file, a folder and a path with nothing at it. What exists shows its own icon, the folder
  // too, whatever its docType says; only the last falls back to the symbol of its type.
  show(payload({{"1", "there.pdf", there}, {"2", "dir", dir.string(), "text"}, {"3", "gone.pdf", there + ".gone"}}));
  auto icons = visible().at(0)->find(Kind::ImageView);
  ASSERT_EQ(icons.size(), 3u);
  EXPECT_EQ(icons[0].view->image.kind, xnk::Image::Kind::FileIcon);
  EXPECT_EQ(icons[0].view->image.name, there);
  EXPECT_EQ(icons[1].view->image.kind, xnk::Image::Kind::FileIcon);
  EXPECT_EQ(icons[2].view->image.kind, xnk::Image::Kind::Symbol);
  EXPECT_EQ(icons[2].view->image.name, "doc.text.fill");
  EXPECT_EQ(icons[2].view->image.tint, xnk::Color::srgb(239, 68, 68));
  EXPECT_EQ(icons[2].view->image.description, "PDF");
  EXPECT_EQ(icons[2].view->image.size, (xnk::Size{18, 18}));

  // After the file is deleted, a new row for it shows the symbol; without the symbol, an
  // empty image of the size.
  std::filesystem::remove(there);
  show(payload({{"1", "there.pdf", there}}));
  EXPECT_EQ(visible().back()->find(Kind::ImageView).at(0).view->image.kind, xnk::Image::Kind::Symbol);
  host->remove_symbol("doc.text.fill");
  // This is the close button's symbol; without it the button must still be found and clicked.
  host->remove_symbol("xmark");
  show(payload({{"1", "there.pdf", there}}));
  auto p = visible().back();
  EXPECT_EQ(p->find(Kind::ImageView).at(0).view->image.kind, xnk::Image::Kind::Empty);
  // The close button without its symbol has no image and still closes the card.
  EXPECT_EQ(close_button(*p).image.kind, xnk::Image::Kind::None);
  EXPECT_TRUE(p->click(close_button(*p)));
  EXPECT_EQ(received.back().text, R"({"action":"dismiss"})");
  std::filesystem::remove_all(dir);
}

TEST_F(KitTest, AddToChatSendsTheSelectedFilesInPayloadOrderEscaped) {
  show(payload({{"a", "one\t\"two\"\\.pdf", "/p/one"},
                {"b", "skip.pdf", "/p/skip"},
                {"c", std::string("ctl\x1f\x01\b\f\n\r.pdf"), "/p/\xe4\xb8\xad\xe6\x96\x87 \xf0\x9f\x98\x80/x\x7f\xe2\x80\xa8"}}));
  auto p = visible().at(0);
  ASSERT_TRUE(p->click(control(*p, Kind::Checkbox, 1)));
  ASSERT_TRUE(p->click(add_to_chat(*p)));
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].text,
            R"({"action":"add-to-chat","files":[{"id":"a","fileName":"one\t\"two\"\\.pdf","filePath":"/p/one"},)"
            R"({"id":"c","fileName":"ctl\u001f\u0001\b\f\n\r.pdf","filePath":"/p/)"
            "\xe4\xb8\xad\xe6\x96\x87 \xf0\x9f\x98\x80/x\x7f\xe2\x80\xa8\"}]}");
  // The context given at registration comes back unchanged with the action.
  EXPECT_EQ(received[0].context, this);
  // The text parses back to the same names.
  auto j = nlohmann::json::parse(received[0].text);
  EXPECT_EQ(j["files"][0]["fileName"], "one\t\"two\"\\.pdf");
}

TEST_F(KitTest, UncheckingEverythingDisablesAddToChat) {
  show(payload(files(2)), 1);
  auto p = visible().at(0);
  auto& button = add_to_chat(*p);
  // The button's frame is relative to the card, so the shadow margin of 10 is added, and 2 more to
  // land inside the button.
  const xnk::Point over{button.frame.x + 10 + 2, button.frame.y + 10 + 2};
  EXPECT_TRUE(button.enabled);
  EXPECT_EQ(p->cursor_at(over), "pointing-hand");
  p->click(control(*p, Kind::Checkbox, 0));
  // One file is still selected, and that is enough.
  EXPECT_TRUE(button.enabled);
  p->click(control(*p, Kind::Checkbox, 1));
  EXPECT_FALSE(button.enabled);
  EXPECT_EQ(button.background, xnk::Color::srgb(124, 58, 237, 0.3));
  EXPECT_EQ(button.text_color, xnk::Color::white(1, 0.75));
  EXPECT_EQ(p->cursor_at(over), "arrow");
  // A disabled button refuses the click, so no action with an empty list goes out.
  EXPECT_FALSE(p->click(button));
  // Only the second file is selected again, so the text sent below names f1 alone.
  p->click(control(*p, Kind::Checkbox, 1));
  EXPECT_TRUE(button.enabled);
  EXPECT_EQ(button.background, xnk::Color::srgb(124, 58, 237));
  EXPECT_EQ(button.text_color, xnk::Color::white(1, 1));
  EXPECT_EQ(p->cursor_at(over), "pointing-hand");
  p->click(button);
  EXPECT_EQ(texts(), std::vector<std::string>{
                         R"({"action":"add-to-chat","files":[{"id":"f1","fileName":"f1.pdf","filePath":"/nonexistent/f1.pdf"}]})"});
}

TEST_F(KitTest, FilesSharingAnIdShareOneSelection) {
  show(payload({{"same", "a.pdf", "/a"}, {"same", "b.pdf", "/b"}}), 1);
  auto p = visible().at(0);
  // The selection is a set of ids, not of rows. Unchecking the first row removes the id that both
  // share, so nothing is selected although the second box still looks checked.
  p->click(control(*p, Kind::Checkbox, 0));
  EXPECT_EQ(control(*p, Kind::Checkbox, 1).state, 1);  // the other row keeps its check mark
  EXPECT_FALSE(add_to_chat(*p).enabled);
  p->click(control(*p, Kind::Checkbox, 1));  // off too: still nothing selected
  p->click(control(*p, Kind::Checkbox, 1));  // on: selects the id for both
  p->click(add_to_chat(*p));
  EXPECT_EQ(texts(), std::vector<std::string>{
                         R"({"action":"add-to-chat","files":[{"id":"same","fileName":"a.pdf","filePath":"/a"},{"id":"same","fileName":"b.pdf","filePath":"/b"}]})"});
}

TEST_F(KitTest, AFileNameRevealsTheFileEvenWithoutACallback) {
  xnk_set_action_callback(nullptr, nullptr);
  clock.run();
  show(payload({{"1", "a.pdf", "/docs/has \"quote\".pdf"}}), 1);
  auto p = visible().at(0);
  p->click(name_button(*p, 0));
  // The kit asks the desktop to reveal the file by itself, with or without a callback. The path
  // arrives as it was in the payload, without the escapes that an action text would have.
  ASSERT_EQ(host->calls().size(), 1u);
  EXPECT_EQ(host->calls()[0].what, "reveal /docs/has \"quote\".pdf");
  EXPECT_TRUE(received.empty());
  // A null callback handles actions inside the kit as usual.
  p->click(close_button(*p));
  clock.advance(250);
  EXPECT_TRUE(p->closed());
  EXPECT_TRUE(received.empty());
}

TEST(KitCard, ACardWithoutFilesHasOneEmptyRowAndNothingToAdd) {
  VirtualScheduler clock;
  auto host = make_host(clock);
  auto card = xnk::NotificationCardView::make(*host, {}, 360);
  std::vector<std::string> sent;
  // The card is used without a manager, so its actions come straight to the test and nothing times
  // it out.
  card->onAction = [&](const std::string& t) { sent.push_back(t); };
  auto panel = host->make_panel({0, 0, 360, xnk::NotificationCardView::requiredHeight({}, 360)}, card->takeView());
  auto* p = static_cast<xnk::SimPanel*>(panel.get());
  panel->make_key_and_order_front();
  // The height is that of a card with one file, so the list keeps the room of one row.
  EXPECT_EQ(p->presented_frame().height, 144);
  EXPECT_EQ(p->find_control(Kind::Label, "New document detected") != nullptr, true);
  EXPECT_TRUE(p->find(Kind::Checkbox).empty());
  View* button = p->find_control(Kind::Button, "Add to Chat");
  ASSERT_NE(button, nullptr);
  EXPECT_FALSE(button->enabled);
  // Called directly, past the disabled button, the handler itself must also send nothing.
  card->handleAddToChatMulti();
  EXPECT_TRUE(sent.empty());
  // A tag outside the list is ignored.
  View stray;
  // With an empty list even tag 0 is outside it, so both handlers must check the range before they
  // look up a file.
  stray.tag = 0;
  card->handleFileNameClick(stray);
  card->handleCheckboxToggle(stray);
  EXPECT_TRUE(sent.empty());
  EXPECT_TRUE(host->calls().empty());
}

// ---------- managers and callbacks ----------

TEST_F(KitTest, ASecondInitGivesANewEmptyManager) {
  for (int i = 0; i < 3; ++i) show(payload(files(1)));
  clock.advance(300);
  auto old = visible();
  // The old stack holds 3 cards and the limit is 3. If the new manager counted them, the next card
  // would evict one and go below the rest; instead it takes the top place over the first old card.
  init(360, 10, 3, 10);
  show(payload(files(1, "n")));
  // The old cards stay on screen and do not count against the new stack.
  EXPECT_EQ(visible().size(), 4u);
  for (const auto& p : old) EXPECT_TRUE(p->is_visible());
  auto fresh = visible().back();
  expect_rect(fresh->frame(), kX, kTop1, 360, 144);
  // Nothing manages the old ones any more: their time-outs and buttons do nothing.
  clock.advance(5000);
  old[0]->click(close_button(*old[0]));
  EXPECT_TRUE(received.empty());
  // More than 25 s after they were shown, the old cards have outlived their 10 s, because their
  // time-outs went with the old manager.
  clock.advance(20'000);
  for (const auto& p : old) EXPECT_TRUE(p->is_visible());
  // The new card's actions still reach the registered callback.
  EXPECT_TRUE(fresh->closed());
  show(payload(files(1, "m")));
  visible().back()->click(close_button(*visible().back()));
  EXPECT_EQ(texts(), std::vector<std::string>{R"({"action":"dismiss"})"});
}

namespace {
// Only its address matters: it must come back as the context.
int g_second_tag;
// The callbacks are plain function pointers and cannot capture, so they record what they receive
// here.
std::vector<std::pair<int, void*>> g_calls;
void first_cb(void* ctx, const char*) { g_calls.emplace_back(1, ctx); }
void second_cb(void* ctx, const char*) { g_calls.emplace_back(2, ctx); }
}  // namespace

TEST_F(KitTest, OnlyTheLastRegistrationReceivesActions) {
  int first_tag = 0;
  g_calls.clear();
  xnk_set_action_callback(first_cb, &first_tag);
  xnk_set_action_callback(second_cb, &g_second_tag);
  clock.run();
  show(payload(files(1)));
  visible().at(0)->click(close_button(*visible().at(0)));
  EXPECT_EQ(g_calls, (std::vector<std::pair<int, void*>>{{2, &g_second_tag}}));
  EXPECT_TRUE(received.empty());
}

namespace {
// A context that knows which callback it was registered with: 1 for tagged_a, 2 for tagged_b. A
// callback that receives the other one's context counts a mismatch.
struct Tagged {
  int which;
  std::atomic<int>* mismatches;
};
void tagged_a(void* ctx, const char*) {
  auto* t = static_cast<Tagged*>(ctx);
  if (t->which != 1) t->mismatches->fetch_add(1);
}
void tagged_b(void* ctx, const char*) {
  auto* t = static_cast<Tagged*>(ctx);
  if (t->which != 2) t->mismatches->fetch_add(1);
}
}  // namespace

TEST_F(KitTest, ARegistrationFromAnotherThreadNeverMixesCallbackAndContext) {
  // A persistent card, because it must stay open for clicks until the other thread has finished.
  show(payload(files(1)), 1);
  auto p = visible().at(0);
  std::atomic<int> mismatches{0};
  Tagged a{1, &mismatches}, b{2, &mismatches};
  std::atomic<bool> done{false};
  std::thread other([&] {
    for (int i = 0; i < 20000; ++i) {
      xnk_set_action_callback(tagged_a, &a);
      xnk_set_action_callback(tagged_b, &b);
    }
    done = true;
  });
  // Clicks go on until the other thread is done, and for 2000 rounds at least, so actions are sent
  // while registrations change. Each click is a reveal, which is forwarded and leaves the card
  // open.
  for (int i = 0; !done.load() || i < 2000; ++i) {
    p->click(name_button(*p, 0));
    if (i % 256 == 0) clock.run();
  }
  // After the join no registration can follow, and the last run handles what is still queued
  // before the count is read.
  other.join();
  clock.run();
  EXPECT_EQ(mismatches.load(), 0);
}

// ---------- bounds ----------

TEST_F(KitTest, AStackLimitBelowOneKeepsOnlyTheNewestCard) {
  // The smallest 64-bit value is included because subtracting from it, or negating it, would
  // overflow.
  for (std::int64_t limit : {std::int64_t{0}, std::int64_t{-5}, std::numeric_limits<std::int64_t>::min()}) {
    SCOPED_TRACE(limit);
    init(360, 10, limit, 10);
    for (int i = 0; i < 3; ++i) show(payload(files(1)));
    // Enough for the evicted cards to slide out in 250 ms and for the last one to move to the top
    // in another 250.
    clock.advance(600);
    ASSERT_EQ(visible().size(), 1u);
    expect_rect(visible()[0]->presented_frame(), kX, kTop1, 360, 144);
    xnk_dismiss_all_notifications();
    clock.advance(300);
  }
}

TEST_F(KitTest, DurationsAreBounded) {
  // NaN compares false with every number, so an ordinary clamp lets it through; it needs a rule of
  // its own.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // NaN and negative close at once; past the longest wait they wait the longest.
  struct Case {
    double duration;
    bool closes_at_once;
  } cases[] = {{nan, true}, {-1, true}, {-inf, true}, {0, true}, {1e10, false}, {1.9e10, false}, {1e300, false}, {inf, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.duration);
    init(360, 10, 3, c.duration);
    show(payload(files(1)));
    auto p = visible().back();
    // Only the length of the slide-out, so a card closed by now began to leave the moment it was
    // shown.
    clock.advance(250);
    EXPECT_EQ(p->closed(), c.closes_at_once);
    if (!c.closes_at_once) {
      // In seconds this is 1e9, a tenth of 1e10, the shortest of the long durations, so none of
      // them may have ended. The values 1e300 and infinity fit no integer and must be limited
      // before they are converted.
      clock.advance(1'000'000'000'000);  // about 31 years
      EXPECT_FALSE(p->closed());
    }
    xnk_dismiss_all_notifications();
    clock.advance(250);
  }
}

// A long card makes the rows of its first two screenfuls; later rows are made on first ask,
// in whatever order, and take their place in row order with the frame, tag and icon a row
// made with the card would have had.
TEST(KitCard, ALongCardMakesItsRowsOnFirstAskInRowOrder) {
  VirtualScheduler clock;
  auto host = make_host(clock);
  const auto dir = std::filesystem::path(testing::TempDir()) / "xnk-late-rows";
  std::filesystem::create_directories(dir);
  xnk::FileNotificationPayload payload;
  for (int i = 0; i < 1000; ++i) {
    const std::string name = "r" + std::to_string(i) + ".pdf";
    payload.files.push_back({"id" + std::to_string(i), name, (dir / name).string(), xnk::DocumentType::pdf, "pdf"});
  }
  // An earlier run may have left the file behind, and it must be missing when the card is made.
  std::filesystem::remove(dir / "r700.pdf");
  auto card = xnk::NotificationCardView::make(*host, payload, 360);
  auto root = card->takeView();
  auto panel = host->make_panel({0, 0, 360, xnk::NotificationCardView::requiredHeight(payload, 360)}, root);
  auto* p = static_cast<xnk::SimPanel*>(panel.get());
  panel->make_key_and_order_front();
  // Five rows are visible at a time, so two screenfuls are rows 0 to 9.
  EXPECT_EQ(p->find(Kind::Checkbox).size(), 10u);
  auto scroll = p->find(Kind::Scroll).at(0);
  View& doc = *scroll.view->subviews.at(0);
  // The document has its full height from the start, 1000 rows of 34, so the scroll range does not
  // change as rows are made.
  EXPECT_EQ(doc.frame.height, 34000);
  ASSERT_EQ(doc.rows.get(), card.get());
  // made_row only looks and never makes a row, while row makes it if needed. unmade tells the
  // title and check state of a row that has no views yet.
  EXPECT_EQ(card->made_row(700), nullptr);
  EXPECT_EQ(card->unmade(700).title, "r700.pdf");
  EXPECT_EQ(card->unmade(700).state, 1);

  std::ofstream(dir / "r700.pdf") << "x";  // there by the time its row is made, not before
  // The order is mixed on purpose, and 700 is asked for twice: the second time must give the same
  // row and not add another.
  for (std::size_t i : {700u, 11u, 999u, 700u}) ASSERT_NE(card->row(i), nullptr) << i;
  EXPECT_EQ(card->row(1000), nullptr);
  EXPECT_EQ(card->made_row(700), card->row(700));
  std::vector<double> ys;
  for (const auto& r : doc.subviews) ys.push_back(r->frame.y);
  // The 10 first rows and 3 late ones.
  ASSERT_EQ(ys.size(), 13u);
  // Sorted positions mean each late row was inserted at its place among its neighbours, not
  // appended: 11 was asked for after 700 and still comes before it.
  EXPECT_TRUE(std::is_sorted(ys.begin(), ys.end()));
  EXPECT_EQ(ys.back(), 999 * 34);
  auto boxes = p->find(Kind::Checkbox);
  auto icons = p->find(Kind::ImageView);
  ASSERT_EQ(boxes.size(), 13u);
  for (std::size_t k = 0; k < boxes.size(); ++k)
    expect_rect(boxes[k].frame, 10 + 12, 50 + ys[k] + 9, 16, 16);
  // Position 10 holds row 11, so position 11 holds row 700, and its tag is the index in the
  // payload, not the position among the rows made.
  EXPECT_EQ(boxes[11].view->tag, 700);
  // Not there when the card was made.
  EXPECT_EQ(icons[11].view->image.kind, xnk::Image::Kind::Symbol);

  // A late row acts like any other.
  std::vector<std::string> sent;
  card->onAction = [&](const std::string& t) { sent.push_back(t); };
  ASSERT_TRUE(p->click(*boxes[11].view));
  // The selection covers rows that have no views as well: all 1000 ids were selected, and
  // unchecking one leaves 999.
  EXPECT_FALSE(card->selectedIdsSnapshot().contains("id700"));
  EXPECT_EQ(card->selectedIdsSnapshot().size(), 999u);
  EXPECT_EQ(sent, (std::vector<std::string>{R"({"action":"keep-alive"})"}));

  // Once the card's views are gone, it has no rows to give, made or not.
  panel->close();
  panel.reset();
  // The test holds the view separately from the panel, so both must let go of it. The card itself
  // is still held here, and its rows must come back null rather than point at views that are gone.
  root.reset();
  EXPECT_EQ(card->row(5), nullptr);
  EXPECT_EQ(card->row(500), nullptr);
  EXPECT_EQ(card->made_row(700), nullptr);
}

// What was at a file's path when the card was made decides the icon of its row, whenever the
// row is made: a row made late shows what the same file's row made with the card shows, and
// never an empty slot.
TEST(KitCard, ALateRowShowsTheFileAsItWasWhenTheCardWasMade) {
  VirtualScheduler clock;
  auto host = make_host(clock);
  const auto dir = std::filesystem::path(testing::TempDir()) / "xnk-late-icons";
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  enum class At { nothing, file, folder, link };
  // One path with its state at two times. The expected icon follows from before alone; folder
  // tells whether it is a folder's icon.
  struct Case {
    const char* name;
    At before;     // what is at the path when the card is made
    At after;      // and when the late row is made
    xnk::Image::Kind icon;
    bool folder;
  };
  const Case cases[] = {
      {"kept.pdf", At::file, At::file, xnk::Image::Kind::FileIcon, false},
      {"deleted.pdf", At::file, At::nothing, xnk::Image::Kind::FileIcon, false},
      {"missing.pdf", At::nothing, At::nothing, xnk::Image::Kind::Symbol, false},
      {"created.pdf", At::nothing, At::file, xnk::Image::Kind::Symbol, false},
      {"folder", At::folder, At::nothing, xnk::Image::Kind::FileIcon, true},
      {"made-a-folder", At::nothing, At::folder, xnk::Image::Kind::Symbol, false},
      {"link.pdf", At::link, At::nothing, xnk::Image::Kind::FileIcon, false},
      {"link-to-a-folder", At::link, At::file, xnk::Image::Kind::FileIcon, true},
  };
  // The targets of the links stay in place throughout; only the links themselves come and go.
  std::filesystem::create_directories(dir / "elsewhere");
  std::ofstream(dir / "elsewhere" / "target.pdf") << "x";
  const auto put = [&](const Case& c, At what) {
    const auto path = dir / c.name;
    // For a link this removes the link and not what it points to.
    std::filesystem::remove_all(path);
    if (what == At::file) std::ofstream(path) << "x";
    if (what == At::folder) std::filesystem::create_directory(path);
    // For a link, the folder flag also chooses the target: the folder elsewhere or the file in it.
    if (what == At::link)
      std::filesystem::create_symlink(c.folder ? dir / "elsewhere" : dir / "elsewhere" / "target.pdf", path);
  };
  const auto item = [&](const std::string& name, const std::string& path) {
    return xnk::FileItem{name, name, path, xnk::DocumentType::pdf, "pdf"};
  };
  // The long card has the cases far down its list, in a folder with many more of its files;
  // the short one has them in its first view.
  constexpr std::size_t kFar = 600;
  xnk::FileNotificationPayload longer, shorter;
  for (std::size_t i = 0; i < kFar; ++i) {
    const std::string name = "n" + std::to_string(i) + ".pdf";
    // These files are never created; they only push the cases far past the rows made with the
    // card.
    longer.files.push_back(item(name, (dir / name).string()));
  }
  for (const Case& c : cases) {
    put(c, c.before);
    longer.files.push_back(item(c.name, (dir / c.name).string()));
    shorter.files.push_back(item(c.name, (dir / c.name).string()));
  }
  // And a path with a NUL in it, whose first part is a file: it names no file.
  const std::string nul = (dir / "kept.pdf").string() + std::string(1, '\0') + "/x.pdf";
  longer.files.push_back(item("nul", nul));
  // With this one the short card has 9 rows, within the 10 made at once, so none of its rows is
  // late.
  shorter.files.push_back(item("nul", nul));

  auto late = xnk::NotificationCardView::make(*host, longer, 360);
  auto early = xnk::NotificationCardView::make(*host, shorter, 360);
  // Held as a panel holds them: each card goes with its view.
  const auto late_view = late->takeView(), early_view = early->takeView();
  // The paths change after both cards are made and before any late row is asked for. A row that
  // looked at the disk now would differ, for example for deleted.pdf.
  for (const Case& c : cases) put(c, c.after);

  const auto icon_of = [](View* row) -> const xnk::Image& {
    for (const auto& v : row->subviews)
      if (v->kind == Kind::ImageView) return v->image;
    ADD_FAILURE() << "a row without an icon";
    // The function returns a reference, so the fallback must outlive the call; a local that is not
    // static would dangle.
    static const xnk::Image none;
    return none;
  };
  // The loop runs one past the cases to take in the path with the NUL, which expects the symbol.
  for (std::size_t k = 0; k <= std::size(cases); ++k) {
    const std::string name = k < std::size(cases) ? cases[k].name : "nul";
    SCOPED_TRACE(name);
    ASSERT_NE(early->made_row(k), nullptr);
    // The two checks make sure the comparison means something: one row was made with its card, the
    // other does not exist until the call to row below.
    ASSERT_EQ(late->made_row(kFar + k), nullptr);
    const xnk::Image& made_early = icon_of(early->made_row(k));
    const xnk::Image& made_late = icon_of(late->row(kFar + k));
    EXPECT_EQ(made_late, made_early);
    EXPECT_EQ(made_late.kind, k < std::size(cases) ? cases[k].icon : xnk::Image::Kind::Symbol);
    // The link to a folder is a plain file by now, and its late row must still show a folder.
    EXPECT_EQ(made_late.folder, k < std::size(cases) && cases[k].folder);
  }
  std::filesystem::remove_all(dir);
}

// The one-pass reader of the usual payloads and the tree reader end with the same payload or
// the same error for every text, at the edges of the usual shape and past them.
TEST(KitPayload, TheOnePassReaderEndsAsTheTreeReaderDoes) {
  const std::string a = R"({"id":"a","fileName":"a.pdf","filePath":"/d/a.pdf","docType":"pdf","extension":"pdf"})";
  // The name holds an escaped quote, a backslash, a tab, a NUL and a surrogate pair, so both
  // readers must decode every kind to the same bytes.
  const std::string b = R"({"id":"b","fileName":"b\"\\\t\u0000\ud83d\ude00.md","filePath":"/d/b","docType":"markdown","extension":"md"})";
  // Changes the first occurrence in a copy of the item. The text must occur in it: otherwise find
  // gives npos and replace throws.
  const auto with = [](std::string item, std::string_view from, std::string_view to) {
    item.replace(item.find(from), from.size(), to);
    return item;
  };
  // The texts cover repeated keys, at the top and inside an item, unknown keys before and after
  // the known ones, numbers at the limits of 64 bits and of a double, wrong types, missing
  // members, and texts cut short or followed by more.
  std::vector<std::string> texts = {
      "{\"files\":[" + a + "]}",
      "{\"files\":[" + a + "," + b + "],\"subtitle\":\"S\",\"width\":300}",
      "{\"subtitle\":null,\"width\":null,\"files\":[" + b + "]}",
      "{\"files\":[]}",
      "{\"files\":[" + a + "],\"width\":-0.5}",
      "{\"files\":[" + a + "],\"width\":18446744073709551615}",
      "{\"files\":[" + a + "],\"width\":-9223372036854775808}",
      "{\"files\":[" + a + "],\"width\":1e308}",
      "{\"files\":[" + a + "],\"width\":1e400}",
      "{\"files\":[" + a + "],\"width\":\"300\"}",
      "{\"files\":[" + a + "],\"width\":true}",
      "{\"files\":[" + a + "],\"subtitle\":7}",
      "{\"files\":[" + a + "],\"subtitle\":\"one\",\"subtitle\":\"two\"}",
      "{\"files\":[" + a + "],\"subtitle\":\"one\",\"subtitle\":null}",
      "{\"files\":[" + a + "],\"files\":[" + b + "]}",
      "{\"files\":[" + a + "],\"files\":null}",
      "{\"files\":[" + a + "],\"other\":1,\"more\":\"x\",\"flag\":false,\"none\":null}",
      "{\"files\":[" + a + "],\"other\":[1e-400,18446744073709551616],\"nested\":{\"files\":5}}",
      "{\"files\":[" + a + "],\"other\":-1e400}",
      "{\"files\":[" + with(a, "{", R"({"size":12,"tags":["x"],"when":null,)") + "]}",
      "{\"files\":[" + with(a, "{", R"({"size":12,"flag":true,"note":"n",)") + "]}",
      "{\"files\":[" + with(a, R"("id":"a")", R"("id":"first","id":"a")") + "]}",
      "{\"files\":[" + with(a, R"("id":"a")", R"("id":null,"id":"a")") + "]}",
      "{\"files\":[" + with(a, R"("id":"a")", R"("id":"a","id":null)") + "]}",
      "{\"files\":[" + with(a, R"("id":"a")", R"("id":5)") + "]}",
      "{\"files\":[" + with(a, R"("id":"a",)", "") + "]}",
      "{\"files\":[" + with(a, R"(,"extension":"pdf")", "") + "]}",
      "{\"files\":[" + with(a, R"("pdf","ext)", R"("PDF","ext)") + "]}",
      "{\"files\":[" + with(a, R"("pdf","ext)", R"("gif","docType":"excel","ext)") + "]}",
      "{\"files\":[" + a + ",null]}",
      "{\"files\":[" + a + ",7]}",
      "{\"files\":[" + a + ",[]]}",
      "{\"files\":{}}",
      "{\"files\":null}",
      "{\"files\":\"x\"}",
      "{\"subtitle\":\"no files\"}",
      "{}",
      "[]",
      "\"text\"",
      "null",
      "{\"files\":[" + a + "]} trailing",
      "{\"files\":[" + a + "]",
      "{\"files\":[" + a + "],}",
      "",
      "{\"files\":[" + a + "],\"deep\":" + std::string(300, '[') + std::string(300, ']') + "}",
      " \n{\"files\" : [ " + a + " ] }\t",
  };
  for (const auto type : {"pdf", "word", "markdown", "text", "ppt", "excel", "csv"})
    texts.push_back("{\"files\":[" + with(a, R"("pdf","ext)", std::string("\"") + type + "\",\"ext") + "]}");
  for (const auto& text : texts) {
    // The trace is cut short because one text nests 300 brackets deep.
    SCOPED_TRACE(text.substr(0, 300));
    const auto one_pass = xnk::FileNotificationPayload::decode(text);
    const auto tree = xnk::FileNotificationPayload::decodeTree(text);
    // Only one side can hold an error when this fails, so the message takes it from the reader
    // that refused the text.
    ASSERT_EQ(one_pass.has_value(), tree.has_value()) << (tree ? one_pass.error().description : tree.error().description);
    // Only agreement is checked here. Which payloads are valid and what they decode to is settled
    // by the tests that show cards.
    if (tree)
      EXPECT_TRUE(*one_pass == *tree);
    else
      EXPECT_EQ(one_pass.error().description, tree.error().description);
  }
}
