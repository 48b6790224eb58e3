#pragma once
// libcurl as the HTTP client uses it: loaded with the client's first call rather than by the
// dynamic loader at start (the library brings a dozen TLS, LDAP and SSH libraries, none of
// which a start needs). Included in place of <curl/curl.h>; the calls read as libcurl's own.
#include <curl/curl.h>

#define WUX_CURL_FUNCTIONS(X)                                                                          \
  X(curl_easy_cleanup) X(curl_easy_getinfo) X(curl_easy_init) X(curl_easy_perform) X(curl_easy_reset)  \
  X(curl_easy_setopt) X(curl_easy_strerror) X(curl_free) X(curl_global_init) X(curl_mime_addpart)      \
  X(curl_mime_data) X(curl_mime_data_cb) X(curl_mime_filename) X(curl_mime_free) X(curl_mime_init)     \
  X(curl_mime_name) X(curl_mime_type) X(curl_multi_add_handle) X(curl_multi_cleanup)                   \
  X(curl_multi_info_read) X(curl_multi_init) X(curl_multi_perform) X(curl_multi_poll)                  \
  X(curl_multi_remove_handle) X(curl_multi_setopt) X(curl_multi_wakeup) X(curl_slist_append)           \
  X(curl_slist_free_all) X(curl_url) X(curl_url_cleanup) X(curl_url_get) X(curl_url_set)               \
  X(curl_url_strerror)

namespace wux::platform::curl_lib {

struct Api {
#define WUX_CURL_MEMBER(name) decltype(&::name) name;
  WUX_CURL_FUNCTIONS(WUX_CURL_MEMBER)
#undef WUX_CURL_MEMBER
};

// The library's functions, loaded on the first call. A library that cannot be loaded ends
// the process, as a missing one ended it at start before.
const Api& api();

}  // namespace wux::platform::curl_lib

#ifndef WUX_CURL_LIB_LOADER
#undef curl_easy_setopt
#undef curl_easy_getinfo
#undef curl_multi_setopt
#define WUX_CURL_CALL(name) (::wux::platform::curl_lib::api().name)
#define curl_easy_cleanup WUX_CURL_CALL(curl_easy_cleanup)
#define curl_easy_getinfo WUX_CURL_CALL(curl_easy_getinfo)
#define curl_easy_init WUX_CURL_CALL(curl_easy_init)
#define curl_easy_perform WUX_CURL_CALL(curl_easy_perform)
#define curl_easy_reset WUX_CURL_CALL(curl_easy_reset)
#define curl_easy_setopt WUX_CURL_CALL(curl_easy_setopt)
#define curl_easy_strerror WUX_CURL_CALL(curl_easy_strerror)
#define curl_free WUX_CURL_CALL(curl_free)
#define curl_global_init WUX_CURL_CALL(curl_global_init)
#define curl_mime_addpart WUX_CURL_CALL(curl_mime_addpart)
#define curl_mime_data WUX_CURL_CALL(curl_mime_data)
#define curl_mime_data_cb WUX_CURL_CALL(curl_mime_data_cb)
#define curl_mime_filename WUX_CURL_CALL(curl_mime_filename)
#define curl_mime_free WUX_CURL_CALL(curl_mime_free)
#define curl_mime_init WUX_CURL_CALL(curl_mime_init)
#define curl_mime_name WUX_CURL_CALL(curl_mime_name)
#define curl_mime_type WUX_CURL_CALL(curl_mime_type)
#define curl_multi_add_handle WUX_CURL_CALL(curl_multi_add_handle)
#define curl_multi_cleanup WUX_CURL_CALL(curl_multi_cleanup)
#define curl_multi_info_read WUX_CURL_CALL(curl_multi_info_read)
#define curl_multi_init WUX_CURL_CALL(curl_multi_init)
#define curl_multi_perform WUX_CURL_CALL(curl_multi_perform)
#define curl_multi_poll WUX_CURL_CALL(curl_multi_poll)
#define curl_multi_remove_handle WUX_CURL_CALL(curl_multi_remove_handle)
#define curl_multi_setopt WUX_CURL_CALL(curl_multi_setopt)
#define curl_multi_wakeup WUX_CURL_CALL(curl_multi_wakeup)
#define curl_slist_append WUX_CURL_CALL(curl_slist_append)
#define curl_slist_free_all WUX_CURL_CALL(curl_slist_free_all)
#define curl_url WUX_CURL_CALL(curl_url)
#define curl_url_cleanup WUX_CURL_CALL(curl_url_cleanup)
#define curl_url_get WUX_CURL_CALL(curl_url_get)
#define curl_url_set WUX_CURL_CALL(curl_url_set)
#define curl_url_strerror WUX_CURL_CALL(curl_url_strerror)
#endif
