#pragma once
// One file row of a card (checkbox, icon, name, type badge), the coloured type badge and
// the file icon. The row's controls send their clicks to the card that owns them, with the
// row's index as the control's tag.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "XNotificationKit/FileNotificationPayload.h"
#include "XNotificationKit/Host.h"

namespace xnk {

// What a row's controls call: the card.
class RowOwner {
 public:
  virtual ~RowOwner() = default;
  virtual void handleCheckboxToggle(View& sender) = 0;
  virtual void handleFileNameClick(View& sender) = 0;
};

// What was at a file's path when it was looked at: what decides the file's icon. A path
// holding a NUL names no file (the system would read only the part before it).
enum class ItemState : std::uint8_t { Missing, File, Folder };
ItemState itemState(const std::string& path);
// The same for every file of a list at once, cheaply: a folder that many of the files share
// is read once rather than each file looked up.
std::vector<ItemState> itemStates(const std::vector<FileItem>& files);

// The row for `file` at `index`, with frame (0, 0, width, rowHeight); the checkbox starts on.
// `state` is what was at the file's path when the card was made.
ViewRef FileRowView(Host& host, const FileItem& file, ItemState state, int index, double width, double rowHeight,
                    double leftPad, double rightPad, std::weak_ptr<RowOwner> owner);

namespace DocTypeBadge {
// A badge of the type's label on the type's colour, 12 wider and 4 taller than its text.
ViewRef make(Host& host, DocumentType type);
}

namespace FileIconResolver {
// The desktop's icon when something exists at the file's path, else the type's fallback.
Image icon(Host& host, const FileItem& file, double size);
// The same for what was at the path when it was looked at.
Image icon(Host& host, const FileItem& file, ItemState state, double size);
// The "doc.text.fill" symbol in the type's colour; an empty image without the symbol.
Image fallbackIcon(Host& host, DocumentType type, double size);
}  // namespace FileIconResolver

}  // namespace xnk
