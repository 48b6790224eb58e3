/*
 * Registers the one command that hands a path, URL, grant, name and session id to the live upload
 * and returns its reply unchanged.
 */
#include "src/lib/commands.h"
#include "src/live_upload.h"

namespace wux {

void register_live_upload_commands(CommandTable& t) {
  t.async<std::string, std::string, std::string, std::string, std::string>(
      "live_upload_material", {"path", "url", "grant", "name", "sessionId"},
      [](Call& call, std::string path, std::string url, std::string grant, std::string name,
         std::string session_id) -> Reply { return live_upload::upload(call.app, path, url, grant, name, session_id); });
}

}  // namespace wux
