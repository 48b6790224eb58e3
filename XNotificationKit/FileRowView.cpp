#include "XNotificationKit/FileRowView.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <linux/magic.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>
#include <unordered_map>

#include "XNotificationKit/CardButtons.h"

namespace xnk {

ItemState itemState(const std::string& path) {
  if (path.empty() || path.find('\0') != std::string::npos) return ItemState::Missing;
  // A folder counts as something there; a link counts as what it leads to.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return ItemState::Missing;
  return S_ISDIR(st.st_mode) ? ItemState::Folder : ItemState::File;
}

namespace {

// A folder holding fewer of the files is cheaper looked up file by file.
constexpr std::size_t kReadFolderFrom = 16;

// Whether a name missing from a folder's listing is missing from the folder: not so where
// names are matched regardless of case.
bool exact_names(int dir) {
  struct statfs fs {};
  if (::fstatfs(dir, &fs) != 0) return false;
  switch (static_cast<unsigned long>(fs.f_type)) {
    case EXT4_SUPER_MAGIC:
    case F2FS_SUPER_MAGIC: {
      // These two may fold case folder by folder.
      int flags = 0;
      return ::ioctl(dir, FS_IOC_GETFLAGS, &flags) == 0 && !(flags & FS_CASEFOLD_FL);
    }
    case BTRFS_SUPER_MAGIC:
    case XFS_SUPER_MAGIC:
    case TMPFS_MAGIC:
    case OVERLAYFS_SUPER_MAGIC:
      return true;
    default:
      return false;
  }
}

// The states of the files `at` (indices into `files`) that share the folder `dir`, from one
// reading of it; false where the folder cannot be read that way (then each is looked up).
bool read_folder(const std::string& dir, const std::vector<FileItem>& files, const std::vector<std::size_t>& at,
                 std::vector<ItemState>& out) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    // Nothing is under a folder that is not there.
    if (errno != ENOENT && errno != ENOTDIR) return false;
    for (std::size_t i : at) out[i] = ItemState::Missing;
    return true;
  }
  DIR* d = exact_names(fd) ? ::fdopendir(fd) : nullptr;
  if (!d) {
    ::close(fd);
    return false;
  }
  // By name, the last of the files (a position in `at`), and before each the one ahead of it.
  constexpr std::size_t none = static_cast<std::size_t>(-1);
  std::unordered_map<std::string_view, std::size_t> wanted;
  wanted.reserve(at.size());
  std::vector<std::size_t> ahead(at.size(), none);
  for (std::size_t k = 0; k < at.size(); ++k) {
    const std::string& p = files[at[k]].filePath;
    const auto [it, fresh] = wanted.try_emplace(std::string_view(p).substr(p.rfind('/') + 1), k);
    if (!fresh) {
      ahead[k] = it->second;
      it->second = k;
    }
  }
  // A folder far bigger than its share of the card costs more to read than the lookups.
  const std::size_t most = std::max<std::size_t>(4096, 64 * at.size());
  std::size_t seen = 0;
  std::vector<std::size_t> linked;  // what a link leads to needs a look of its own
  for (errno = 0; const dirent* e = ::readdir(d); errno = 0) {
    if (++seen > most) break;
    const auto found = wanted.find(e->d_name);
    if (found == wanted.end()) continue;
    for (std::size_t k = found->second; k != none; k = ahead[k]) {
      const std::size_t i = at[k];
      if (e->d_type == DT_DIR)
        out[i] = ItemState::Folder;
      else if (e->d_type == DT_LNK || e->d_type == DT_UNKNOWN)
        linked.push_back(i);
      else
        out[i] = ItemState::File;
    }
  }
  const bool whole = errno == 0 && seen <= most;
  ::closedir(d);
  if (!whole) return false;
  for (std::size_t i : linked) out[i] = itemState(files[i].filePath);
  return true;
}

}  // namespace

std::vector<ItemState> itemStates(const std::vector<FileItem>& files) {
  std::vector<ItemState> out(files.size(), ItemState::Missing);
  // The files by their folder; the others (no folder in the path, or a name such as "." or
  // "..") are looked up one by one.
  std::unordered_map<std::string_view, std::vector<std::size_t>> folders;
  std::vector<std::size_t> alone;
  for (std::size_t i = 0; i < files.size(); ++i) {
    const std::string& p = files[i].filePath;
    const std::size_t slash = p.rfind('/');
    const std::string_view name =
        slash == std::string::npos ? std::string_view() : std::string_view(p).substr(slash + 1);
    if (p.empty() || p.find('\0') != std::string::npos) continue;
    if (name.empty() || name == "." || name == "..")
      alone.push_back(i);
    else
      folders[std::string_view(p).substr(0, slash == 0 ? 1 : slash)].push_back(i);
  }
  for (const auto& [dir, at] : folders) {
    if (at.size() >= kReadFolderFrom && read_folder(std::string(dir), files, at, out)) continue;
    alone.insert(alone.end(), at.begin(), at.end());
  }
  for (std::size_t i : alone) out[i] = itemState(files[i].filePath);
  return out;
}

ViewRef FileRowView(Host& host, const FileItem& file, ItemState state, int index, double width, double rowHeight,
                    double leftPad, double rightPad, std::weak_ptr<RowOwner> owner) {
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
  icon->image = FileIconResolver::icon(host, file, state, 18);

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
  return icon(host, file, itemState(file.filePath), size);
}

Image FileIconResolver::icon(Host& host, const FileItem& file, ItemState state, double size) {
  if (state == ItemState::Missing) return fallbackIcon(host, file.docType, size);
  Image img;
  img.kind = Image::Kind::FileIcon;
  img.name = file.filePath;
  img.size = {size, size};
  img.folder = state == ItemState::Folder;
  return img;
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
