// The fixed product data the shell takes once at start: the identifier, the
// window icon and the fallback page; and where the product's page is on its
// server. It defines no window, sets no content-security policy and
// grants pages none of the shell's commands.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"
#include "platform/shell.h"

namespace quillmere {

struct Asset {
  std::string key;  // "/index.html"
  std::string content_type;
  std::string_view compressed;  // Brotli, as stored in the program
};

struct AppConfig {
  std::string identifier;
  platform::RgbaImage default_window_icon;  // icons/32x32.png, decoded
  std::vector<Asset> assets;
  // Nothing here defines a window, a content-security policy, or a command
  // that pages may call: the interface talks to the product server only.
};

// Builds the configuration; fails when an embedded image cannot be decoded.
Result<AppConfig> app_config();
// The identifier of the build: the launch agent's label and file stem.
std::string app_identifier();
// The product's page on the server at the base address: the base followed
// by "/demo". The window and Chrome both open it.
std::string page_address(std::string_view base);
// An asset's content as served, decompressed.
Result<std::string> asset_content(const Asset& asset);

}  // namespace quillmere
