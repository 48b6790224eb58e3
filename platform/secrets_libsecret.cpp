// Secret Service through libsecret. Each call runs its asynchronous form on a main
// context of its own with a cancellable and a time-out: a locked collection whose
// prompt cannot show, or a daemon that stops answering, must not hang the caller.
#include <libsecret/secret.h>

#include <fmt/format.h>

#include "platform/secrets.h"

namespace wux::platform {
namespace {

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
const SecretSchema kSchema = {
    "com.davrel.wuxagent.Secret",
    SECRET_SCHEMA_NONE,
    {
        {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
    },
};
#pragma GCC diagnostic pop

// One pending call. Heap-held: when the backend never answers even after the
// cancellation, the record and its context are left alive rather than freed under
// a callback that may still come.
struct Pending {
  GAsyncResult* result = nullptr;
  bool done = false;
  bool timed_out = false;
  GCancellable* cancel = nullptr;
};

void on_ready(GObject*, GAsyncResult* res, gpointer p) {
  auto* op = static_cast<Pending*>(p);
  op->result = G_ASYNC_RESULT(g_object_ref(res));
  op->done = true;
}

gboolean on_timeout(gpointer p) {
  auto* op = static_cast<Pending*>(p);
  op->timed_out = true;
  g_cancellable_cancel(op->cancel);
  return G_SOURCE_REMOVE;
}

gboolean on_grace(gpointer p) {
  *static_cast<bool*>(p) = true;
  return G_SOURCE_REMOVE;
}

std::string error_text(GError* e) {
  std::string s = e && e->message ? e->message : "unknown secret service error";
  if (e) g_error_free(e);
  return s;
}

GHashTable* attributes(std::string_view service, std::string_view account) {
  GHashTable* a = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free);
  g_hash_table_insert(a, g_strdup("service"), g_strndup(service.data(), service.size()));
  g_hash_table_insert(a, g_strdup("account"), g_strndup(account.data(), account.size()));
  return a;
}

class LibsecretStore final : public SecretStore {
 public:
  explicit LibsecretStore(std::chrono::milliseconds timeout) : timeout_(timeout) {}

  Result<std::optional<std::string>> get(std::string_view service, std::string_view account) override {
    GHashTable* attrs = attributes(service, account);
    auto r = run([&](GCancellable* c, Pending* op) {
      secret_password_lookupv(&kSchema, attrs, c, on_ready, op);
    });
    g_hash_table_unref(attrs);
    WUX_TRY(r);
    GError* err = nullptr;
    SecretValue* v = secret_password_lookup_binary_finish(*r, &err);
    g_object_unref(*r);
    if (err) return Err(failure(err));
    if (!v) return std::optional<std::string>{};
    gsize len = 0;
    const gchar* bytes = secret_value_get(v, &len);
    std::optional<std::string> out{std::string(bytes, len)};
    secret_value_unref(v);
    return out;
  }

  Status set(std::string_view service, std::string_view account, std::string_view secret) override {
    GHashTable* attrs = attributes(service, account);
    SecretValue* value = secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain");
    const std::string label = fmt::format("{} ({})", service, account);
    auto r = run([&](GCancellable* c, Pending* op) {
      secret_password_storev_binary(&kSchema, attrs, SECRET_COLLECTION_DEFAULT, label.c_str(), value, c, on_ready,
                                    op);
    });
    secret_value_unref(value);
    g_hash_table_unref(attrs);
    WUX_TRY(r);
    GError* err = nullptr;
    const gboolean ok = secret_password_store_finish(*r, &err);
    g_object_unref(*r);
    if (!ok || err) return Err(failure(err));
    return Ok();
  }

  Status remove(std::string_view service, std::string_view account) override {
    GHashTable* attrs = attributes(service, account);
    auto r = run([&](GCancellable* c, Pending* op) { secret_password_clearv(&kSchema, attrs, c, on_ready, op); });
    g_hash_table_unref(attrs);
    WUX_TRY(r);
    GError* err = nullptr;
    secret_password_clear_finish(*r, &err);  // false without an error: nothing to remove
    g_object_unref(*r);
    if (err) return Err(failure(err));
    return Ok();
  }

 private:
  // Starts the call on a private context and iterates that context until the call
  // answers, the time-out cancels it, or a short grace after the cancellation ends.
  template <class Start>
  Result<GAsyncResult*> run(Start start) {
    GMainContext* ctx = g_main_context_new();
    g_main_context_push_thread_default(ctx);
    auto* op = new Pending;
    op->cancel = g_cancellable_new();
    start(op->cancel, op);

    GSource* timer = g_timeout_source_new(static_cast<guint>(timeout_.count()));
    g_source_set_callback(timer, on_timeout, op, nullptr);
    g_source_attach(timer, ctx);

    bool grace_over = false;
    GSource* grace = nullptr;
    while (!op->done && !grace_over) {
      g_main_context_iteration(ctx, TRUE);
      if (op->timed_out && !grace) {
        grace = g_timeout_source_new(1000);
        g_source_set_callback(grace, on_grace, &grace_over, nullptr);
        g_source_attach(grace, ctx);
      }
    }
    g_source_destroy(timer);
    g_source_unref(timer);
    if (grace) {
      g_source_destroy(grace);
      g_source_unref(grace);
    }
    g_main_context_pop_thread_default(ctx);

    const auto ms = timeout_.count();
    if (!op->done) {
      // The backend ignored the cancellation: leave op and ctx to the late callback.
      return Err(fmt::format("{} {} ms", kNoAnswerText, ms));
    }
    GAsyncResult* res = op->result;
    const bool timed_out = op->timed_out;
    g_object_unref(op->cancel);
    delete op;
    g_main_context_unref(ctx);
    last_timed_out_ = timed_out;
    return res;
  }

  // A cancelled call reports the time-out rather than the cancellation.
  std::string failure(GError* e) const {
    if (last_timed_out_ && e && g_error_matches(e, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
      g_error_free(e);
      return fmt::format("{} {} ms", kNoAnswerText, timeout_.count());
    }
    return error_text(e);
  }

  std::chrono::milliseconds timeout_;
  // Calls run on their caller's thread; the flag is read right after run() on that thread.
  thread_local static inline bool last_timed_out_ = false;
};

}  // namespace

std::shared_ptr<SecretStore> make_libsecret_store(std::chrono::milliseconds timeout) {
  return std::make_shared<LibsecretStore>(timeout);
}

}  // namespace wux::platform
