#pragma once
// Plays the page of every window over a Unix socket, one JSON object per line, so the
// whole process can be driven without a display. It carries a local page's rights.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/page_messages.h"
#include "platform/sim/line_client.h"
#include "platform/sim/sim_app.h"

namespace wux::platform::sim {

class PageSocket {
 public:
  PageSocket(SimApp& app, std::string path);
  ~PageSocket();
  // Binds (mode 0600) and starts serving.
  Status start();

 private:
  void handle_line(const std::shared_ptr<LinePeer>& c, std::string line);
  void handle_request(const std::shared_ptr<LinePeer>& c, std::string_view line, Result<json> req);

  SimApp& app_;
  std::unique_ptr<LineServer> server_;
  int observer_ = 0;
};

// The text of the top-level member `key` of a JSON object text as it was written, without
// reading the rest; nothing when the text is not an object or has no such member.
std::optional<std::string_view> raw_member(std::string_view text, std::string_view key);

}  // namespace wux::platform::sim
