#include "XNotificationKit/FileRowView.h"

#include <algorithm>
#include <filesystem>

#include "XNotificationKit/CardButtons.h"

namespace xnk {

ViewRef FileRowView(Host& host, const FileItem& file, int index, double width, double rowHeight, double leftPad,
                    double rightPad, std::weak_ptr<RowOwner> owner) {
  const double w = width, h = rowHeight, l = leftPad, r = rightPad;
  auto row = FlippedView({0, 0, w, h});

  auto checkbox = std::make_shared<View>();
  checkbox->kind = View::Kind::Checkbox;
  checkbox->state = 1;
  checkbox->tag = index;
  checkbox->frame = {l, (h - 16) / 2, 16, 16};
  checkbox->action = [owner](View& sender) {
    if (auto o = owner.lock()) o->handleCheckboxToggle(sender);
  };

  auto icon = std::make_shared<View>();
  icon->kind = View::Kind::ImageView;
  icon->frame = {checkbox->frame.max_x() + 8, (h - 18) / 2, 18, 18};
  icon->image = FileIconResolver::icon(host, file, 18);

  auto badge = DocTypeBadge::make(host, file.docType);
  const double bw = badge->frame.width, bh = badge->frame.height;
  badge->frame = {w - r - bw, (h - bh) / 2, bw, bh};

  auto name = FileNameButton(file.fileName);
  name->tag = index;
  name->action = [owner](View& sender) {
    if (auto o = owner.lock()) o->handleFileNameClick(sender);
  };
  const double x = icon->frame.max_x() + 8;
  name->frame = {x, (h - 20) / 2, std::max(badge->frame.x - 8 - x, 40.0), 20};

  row->add(checkbox);
  row->add(icon);
  row->add(badge);
  row->add(name);
  return row;
}

ViewRef DocTypeBadge::make(Host& host, DocumentType type) {
  const auto& t = info(type);
  auto label = std::make_shared<View>();
  label->kind = View::Kind::Label;
  label->text = std::string(t.label);
  label->font = {10, FontWeight::Semibold};
  label->text_color = t.color;
  const Size fit = host.measure_text(label->text, label->font);
  label->frame = {6, 2, fit.width, fit.height};

  auto badge = std::make_shared<View>();
  badge->frame = {0, 0, fit.width + 12, fit.height + 4};
  badge->corner_radius = 4;
  badge->background = t.color.with_alpha(0.12);
  badge->add(label);
  return badge;
}

Image FileIconResolver::icon(Host& host, const FileItem& file, double size) {
  std::error_code ec;
  if (!file.filePath.empty() && std::filesystem::exists(std::filesystem::path(file.filePath), ec)) {
    Image img;
    img.kind = Image::Kind::FileIcon;
    img.name = file.filePath;
    img.size = {size, size};
    return img;
  }
  return fallbackIcon(host, file.docType, size);
}

Image FileIconResolver::fallbackIcon(Host& host, DocumentType type, double size) {
  Image img;
  img.size = {size, size};
  if (!host.has_symbol("doc.text.fill")) {
    img.kind = Image::Kind::Empty;
    return img;
  }
  img.kind = Image::Kind::Symbol;
  img.name = "doc.text.fill";
  img.description = std::string(info(type).label);
  img.point_size = size;
  img.weight = FontWeight::Regular;
  img.tint = info(type).color;
  return img;
}

}  // namespace xnk
