/* The notification panel kit's four entry functions. Each may be called from any thread
 * and returns at once; the work runs in order on the main thread. */
#pragma once
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define XNK_EXPORT __attribute__((visibility("default")))

/* Receives the context given at registration and one action text (NUL-terminated UTF-8,
 * valid only during the call); called on the main thread. */
typedef void (*xnk_action_callback)(void* context, const char* action);

/* A new, empty card manager with this configuration replaces the current one. */
XNK_EXPORT void xnk_init_kit(double width, double spacing, int64_t max_stack, double duration);

/* Shows one card for a JSON payload (copied before the call returns). `persistent` is a
 * one-byte flag: its low bit keeps the card until it is dismissed. */
XNK_EXPORT void xnk_show_file_notification(const char* payload, uint8_t persistent);

XNK_EXPORT void xnk_dismiss_all_notifications(void);

/* Replaces the registered callback and context; a null callback switches forwarding off. */
XNK_EXPORT void xnk_set_action_callback(xnk_action_callback callback, void* context);

#ifdef __cplusplus
}
#endif
