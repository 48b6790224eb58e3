/*
 * Shows a native notification for a version that is ready and leaves the wait for its answer to a
 * detached thread. The sender's callback fulfils a shared promise, and the thread blocks on the
 * matching future, so the caller does not wait for the user. A close is only logged; any other
 * outcome activates the main window and, once that succeeds, emits the clicked event to it. A
 * thread that cannot be started is an error for the caller, while errors inside the listener reach
 * only the log.
 */
#include "src/update_notification.h"

#include <array>
#include <future>
#include <memory>
#include <system_error>
#include <thread>

#include "base/log.h"
#include "base/os_error.h"
#include "base/thread_name.h"
#include "platform/app.h"
#include "platform/notify.h"
#include "src/language.h"
#include "src/notification.h"

namespace wux::update_notification {
namespace {

// The views refer to string literals, which live as long as the process, so copying or returning a
// Texts never leaves them dangling.
struct Texts {
  std::string_view title, body, action;
};

// By AppLanguage.
constexpr std::array<Texts, AppLanguage::kCount> kTexts = {{
    {"Wux Update Available", "Version {version} is ready. Click to update now.", "Update"},
    {"Wux 有可用更新", "版本 {version} 已就绪，点击立即更新。", "更新"},
    {"Wux 有可用更新", "版本 {version} 已就緒，點一下立即更新。", "更新"},
    {"Wux 有得更新", "版本 {version} 準備好喇，撳一下即刻更新。", "更新"},
    {"Wux のアップデートがあります", "バージョン {version} の準備ができました。クリックして今すぐ更新してください。", "更新"},
    {"Wux 업데이트 사용 가능", "버전 {version}이(가) 준비되었습니다. 클릭하여 지금 업데이트하세요.", "업데이트"},
    {"Mise à jour de Wux disponible", "La version {version} est prête. Cliquez pour mettre à jour.", "Mettre à jour"},
    {"Wux-Update verfügbar", "Version {version} ist bereit. Klicken Sie, um jetzt zu aktualisieren.", "Aktualisieren"},
    {"Actualización de Wux disponible", "La versión {version} está lista. Haz clic para actualizar ahora.", "Actualizar"},
}};

// Follows NDEBUG, like assert, and only feeds the log line of a request.
constexpr bool kDevBuild =
#ifdef NDEBUG
    false;
#else
    true;
#endif

// The default argument is evaluated at each call, so a call without one follows the language in
// force at that moment.
const Texts& texts(AppLanguage lang = language::CURRENT.get()) { return kTexts[lang.index()]; }

// The one answer of a notification; a sender that lets the notification go unanswered
// ends the wait with an error.
class Answer {
 public:
  Answer() = default;
  Answer(const Answer&) = delete;
  // Runs when the last shared owner lets go. Without this value the promise's own destructor would
  // store a broken_promise exception, and get() in listen would throw instead of returning an
  // error to log.
  ~Answer() {
    if (!done_) p_.set_value(Err("the notification sender went away without an answer"));
  }
  std::future<Result<platform::notify::Response>> future() { return p_.get_future(); }
  void set(const platform::notify::Response& r) {
    // A promise takes one value; a second set_value would throw, so later responses are dropped.
    if (done_) return;
    done_ = true;
    p_.set_value(r);
  }

 private:
  std::promise<Result<platform::notify::Response>> p_;
  bool done_ = false;
};

std::string close_reason(platform::notify::CloseReason r) {
  using R = platform::notify::CloseReason;
  // Every reason other than Expired reads as dismissed.
  return r == R::Expired ? "expired" : "dismissed";
}

std::string describe(const platform::notify::Response& r) {
  using O = platform::notify::Outcome;
  switch (r.outcome) {
    case O::Clicked: return "clicked";
    case O::Action: return "action " + r.action_id;
    case O::Replied: return "replied";
    case O::Closed: return "closed " + close_reason(r.reason);
  }
  return "unknown";
}

// Blocks until there is an answer, so it needs a thread of its own. The future comes by value
// because get() can be called on it only once.
void listen(platform::App& app, std::future<Result<platform::notify::Response>> answer) {
  log::info(kTarget, "[update-notification] waiting for native notification action");
  auto r = answer.get();
  if (!r) {
    log::error(kTarget, "[update-notification] failed to wait for native response: {}", r.error());
  } else {
    log::info(kTarget, "[update-notification] native response received: response={}", describe(*r));
    // Clicked, Action and Replied all count as an activation; the action's id appears only in the
    // log.
    if (r->outcome == platform::notify::Outcome::Closed) {
      log::info(kTarget, "[update-notification] notification closed without activation: reason={}",
                close_reason(r->reason));
    } else {
      log::info(kTarget, "[update-notification] activating main window");
      if (auto st = notification::activate_main_window_handle(app); !st) {
        log::error(kTarget, "[update-notification] failed to activate main window: {}", st.error());
      } else {
        log::info(kTarget, "[update-notification] main window activation returned successfully");
        if (auto e = app.emit_to("main", "app:update-notification-clicked", nullptr); !e)
          log::error(kTarget, "[update-notification] failed to emit clicked event: {}", e.error());
        else
          log::info(kTarget, "[update-notification] clicked event emitted to main window");
      }
    }
  }
  log::info(kTarget, "[update-notification] stopped waiting for native notification action");
}

}  // namespace

std::string markup_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // Each input character is looked at once, so the ampersand that begins an inserted entity is not
  // escaped again. R&D grows from 3 to 7 characters.
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string body_text(std::string_view version) {
  constexpr std::string_view kPlaceholder = "{version}";
  // The page's text would otherwise be read as markup (tags, links) by the server.
  const std::string inserted = markup_escape(version);
  const std::string_view tpl = texts().body;
  std::string out;
  std::size_t from = 0;
  // The search goes on in the template behind the placeholder and never looks at inserted text, so
  // a version that itself contains the placeholder cannot loop. In the English body the
  // placeholder stands at 8, and the next search starts at 8 + 9 = 17.
  for (std::size_t at; (at = tpl.find(kPlaceholder, from)) != std::string_view::npos; from = at + kPlaceholder.size()) {
    out.append(tpl.substr(from, at - from));
    out += inserted;
  }
  out.append(tpl.substr(from));
  return out;
}

Status show_update_notification(platform::App& app, std::string_view version) {
  const std::string& identifier = app.identifier();
  log::info(kTarget, "[update-notification] show requested: version={}, identifier={}, dev={}", version, identifier,
            kDevBuild);
  auto notifier = platform::notify::notifier(app);
  // A failure here is only logged; the notification is still attempted.
  if (auto st = notifier->set_application(identifier); st)
    log::info(kTarget, "[update-notification] macOS notification application set: {}", identifier);
  else
    log::warn(kTarget, "[update-notification] failed to set macOS notification application: {}", st.error());

  const AppLanguage lang = language::CURRENT.get();
  const Texts& t = texts(lang);
  platform::notify::Notification n;
  n.title = std::string(t.title);
  n.body = body_text(version);
  n.click_label = std::string(lang.open_label());
  n.action_id = "update";
  n.action_label = std::string(t.action);
  auto answer = std::make_shared<Answer>();
  // Taken while this function still holds the Answer, because its own reference is given up below.
  auto future = answer->future();
  // The callback holds a share of the Answer, which therefore lives as long as the sender keeps
  // the callback.
  auto shown = notifier->show(n, [answer](const platform::notify::Response& r) { answer->set(r); });
  WUX_TRY(shown);
  // From here only the callback's copies own the Answer, so the sender dropping them ends the
  // listener's wait.
  answer.reset();
  log::info(kTarget, "[update-notification] native notification shown: version={}", version);

  // Each notification has its own listener, and each stays answerable beside the others
  // until the user answers it or the process ends.
  platform::App* a = &app;
  try {
    // The lambda is mutable because moving the future out changes the closure.
    std::thread([a, future = std::move(future)]() mutable {
      // Linux keeps 15 bytes of a thread's name.
      set_thread_name(kListenerThread);
      // An exception that left the thread's function would end the whole process through
      // std::terminate.
      try {
        listen(*a, std::move(future));
      } catch (...) {
      }
    }).detach();
  } catch (const std::system_error& e) {
    return Err(os_error_text(e.code().value()));
  }
  log::info(kTarget, "[update-notification] native action listener thread started");
  return Ok();
}

}  // namespace wux::update_notification
