#pragma once
// The built-in application context: identity, the configured window, plugin settings,
// access tables, start-up scripts and the embedded assets.
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/context.h"

namespace wux::run {

inline constexpr const char* kProductName = "Wux";
inline constexpr const char* kVersion = "0.3.4";
inline constexpr const char* kIdentifier = "com.davrel.wuxagent";
inline constexpr const char* kPackageName = "wux-agent-desktop";

// The service's public pages that the Help menu opens, and the About window's legal line.
inline constexpr const char* kWebsiteUrl = "https://davrel.app/";
inline constexpr const char* kTermsUrl = "https://davrel.app/terms";
inline constexpr const char* kPrivacyUrl = "https://davrel.app/privacy";
inline constexpr const char* kLegalNotice = "© 2026 Davrel. All rights reserved.";

// The one configured window, `main`.
platform::WindowConfig main_window_config();

// The default window icon: 32 x 32 pixels of RGBA.
std::vector<std::uint8_t> default_icon();

// Builds the context; constants only, no file or network access.
std::shared_ptr<platform::Context> inner();

}  // namespace wux::run
