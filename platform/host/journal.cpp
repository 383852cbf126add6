/*
 * Keeps just enough to undo a power cut on the host: each file's durable page contents and size,
 * each changed folder's durable entries, and hard links that keep removed or renamed-over files
 * alive. Files and folders are keyed by device and inode, so renames don't lose their records. A
 * file's fsync drops its record; a folder's fsync drops its snapshot, settles the renames between
 * folders that involve it, and prunes the attic. cut() writes the saved pages back, truncates each
 * file to its durable size, then rolls folders back, deepest path first, and forgets everything.
 * Until start() gives a root, every hook returns at once.
 */
#include "journal.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

namespace meter::host {

namespace {

// Unit of saved data. With a durable size of 8000, a 10-byte write at offset 4090 saves pages 0
// and 1; with a durable size of 4092 it saves page 0 only.
constexpr off_t kPage = 4096;

}  // namespace

void PowerJournal::start(const std::string &root) {
    // Stopping first closes the descriptors of an earlier start and removes its attic before the
    // new root is taken.
    stop();
    root_ = root;
}

void PowerJournal::stop() {
    for (auto &[key, f] : files_) {
        ::close(f.fd);
    }
    files_.clear();
    folders_.clear();
    moves_.clear();
    if (tracking()) {
        std::error_code ec;
        std::filesystem::remove_all(root_ + "/" + kAttic, ec);
    }
    root_.clear();
}

std::string PowerJournal::attic_path(const Key &key) const {
    return root_ + "/" + kAttic + "/" + std::to_string(key.first) + "-" + std::to_string(key.second);
}

// The record is made at the first change since the last fsync, so the size seen then is the
// durable size. Reopening through /proc gives a read-write descriptor of the same inode, whatever
// mode the program opened it with. If that open fails, the change goes unrecorded.
PowerJournal::FileUndo *PowerJournal::file_record(int fd, const struct stat &st) {
    const Key key{st.st_dev, st.st_ino};
    auto it = files_.find(key);
    if (it != files_.end()) {
        return &it->second;
    }
    // Our own descriptor, so that the file can be restored whatever happens
    // to the program's descriptor and to the file's names.
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    const int own = ::open(self.c_str(), O_RDWR | O_CLOEXEC);
    if (own < 0) {
        return nullptr;
    }
    FileUndo &f = files_[key];
    f.fd = own;
    f.durable_size = st.st_size;
    return &f;
}

void PowerJournal::save_pages(FileUndo &f, off_t from, off_t to) {
    // Bytes past the durable size are never saved; cut() drops them by truncating.
    to = std::min(to, f.durable_size);
    for (off_t page = from / kPage; page * kPage < to; ++page) {
        // The first save of a page holds the durable bytes; a later write before the fsync must
        // not replace them.
        if (f.pages.count(page) != 0) {
            continue;  // already holds the durable bytes
        }
        std::string bytes(kPage, '\0');
        const ssize_t n = ::pread(f.fd, bytes.data(), kPage, page * kPage);
        // At the file's tail a short read keeps only the bytes that exist; a failed read keeps
        // none.
        bytes.resize(n > 0 ? static_cast<size_t>(n) : 0);
        f.pages[page] = std::move(bytes);
    }
}

void PowerJournal::before_write(int fd, size_t count) {
    struct stat st {};
    if (!tracking() || count == 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        return;
    }
    FileUndo *f = file_record(fd, st);
    if (f == nullptr) {
        return;
    }
    const int flags = ::fcntl(fd, F_GETFL);
    // An appending write lands at the end whatever the offset, so the size is where it starts.
    const off_t at = flags >= 0 && (flags & O_APPEND) != 0 ? st.st_size : ::lseek(fd, 0, SEEK_CUR);
    if (at >= 0) {
        save_pages(*f, at, at + static_cast<off_t>(count));
    }
}

// The truncation happens inside the open, so the file is opened here by its path, and every
// durable page is saved before its bytes vanish.
void PowerJournal::before_truncate(const std::string &host_path) {
    if (!tracking()) {
        return;
    }
    const int fd = ::open(host_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return;
    }
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        if (FileUndo *f = file_record(fd, st)) {
            save_pages(*f, 0, f->durable_size);
        }
    }
    ::close(fd);
}

// Only the first change since the folder's last fsync takes a snapshot; later ones keep it. An
// unreadable folder is not recorded.
void PowerJournal::before_folder_change(const std::string &host_folder) {
    struct stat st {};
    if (!tracking() || ::stat(host_folder.c_str(), &st) != 0) {
        return;
    }
    const Key key{st.st_dev, st.st_ino};
    if (folders_.count(key) != 0) {
        return;  // its durable entries are kept already
    }
    FolderUndo f{host_folder, {}};
    if (entries_of(host_folder, &f.entries)) {
        folders_[key] = std::move(f);
    }
}

// Only regular files get an attic link. An existing link is kept, so it stays on the inode that
// the durable entry names.
void PowerJournal::before_name_goes(const std::string &host_path) {
    struct stat st {};
    if (!tracking() || ::lstat(host_path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        return;
    }
    const std::string attic = attic_path(Key{st.st_dev, st.st_ino});
    ::mkdir((root_ + "/" + kAttic).c_str(), 0700);
    if (::access(attic.c_str(), F_OK) != 0) {
        ::link(host_path.c_str(), attic.c_str());
    }
}

bool PowerJournal::keeps(const struct stat &st) const {
    return tracking() && ::access(attic_path(Key{st.st_dev, st.st_ino}).c_str(), F_OK) == 0;
}

// A folder's descriptor makes its entries durable. For a file, dropping the record makes its
// current bytes and size the durable ones.
void PowerJournal::fsynced(int fd) {
    struct stat st {};
    if (!tracking() || ::fstat(fd, &st) != 0) {
        return;
    }
    const Key key{st.st_dev, st.st_ino};
    if (S_ISDIR(st.st_mode)) {
        folder_durable(key);
        return;
    }
    auto it = files_.find(key);
    if (it != files_.end()) {
        ::close(it->second.fd);
        files_.erase(it);
    }
}

void PowerJournal::folder_fsynced(const std::string &host_folder) {
    struct stat st {};
    if (tracking() && ::stat(host_folder.c_str(), &st) == 0) {
        folder_durable(Key{st.st_dev, st.st_ino});
    }
}

// Moves that touch neither folder stay pending. For the others, the other folder's snapshot is
// updated as if it had been fsynced too. The source loses the name only while it still names the
// moved inode.
void PowerJournal::folder_durable(const Key &key) {
    // A rename between two folders is one change: durable in both once
    // either is fsynced.
    for (auto it = moves_.begin(); it != moves_.end();) {
        if (it->from_folder != key && it->to_folder != key) {
            ++it;
            continue;
        }
        // The folder being fsynced is skipped: its snapshot is erased below.
        if (auto to = folders_.find(it->to_folder); to != folders_.end() && it->to_folder != key) {
            to->second.entries[it->to_name] = Entry{it->item, it->folder};
        }
        if (auto from = folders_.find(it->from_folder); from != folders_.end() && it->from_folder != key) {
            auto e = from->second.entries.find(it->from_name);
            if (e != from->second.entries.end() && e->second.key == it->item) {
                from->second.entries.erase(e);
            }
        }
        it = moves_.erase(it);
    }
    // The attic is pruned only when a snapshot was really dropped.
    if (folders_.erase(key) != 0) {
        drop_unused_attic();
    }
}

// An attic link is needed while some folder's durable entries name its file.
void PowerJournal::drop_unused_attic() {
    std::set<std::string> needed;
    for (const auto &[key, f] : folders_) {
        for (const auto &[name, e] : f.entries) {
            needed.insert(attic_path(e.key));
        }
    }
    std::error_code ec;
    for (const auto &e : std::filesystem::directory_iterator(root_ + "/" + kAttic, ec)) {
        if (needed.count(e.path().string()) == 0) {
            std::filesystem::remove(e.path(), ec);
        }
    }
}

// Returns false only when the folder can't be opened. Symbolic links are recorded as themselves.
bool PowerJournal::entries_of(const std::string &host_folder, std::map<std::string, Entry> *out) {
    DIR *dir = ::opendir(host_folder.c_str());
    if (dir == nullptr) {
        return false;
    }
    while (const dirent *e = ::readdir(dir)) {
        const std::string name = e->d_name;
        struct stat st {};
        if (name != "." && name != ".." && name != kAttic &&
            ::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
            (*out)[name] = Entry{Key{st.st_dev, st.st_ino}, S_ISDIR(st.st_mode)};
        }
    }
    ::closedir(dir);
    return true;
}

// The durable path of a folder, where the durable entries of some folder
// that the cut rolls back name it; empty when none does.
std::string PowerJournal::durable_home(const Key &key) const {
    for (const auto &[folder, f] : folders_) {
        for (const auto &[name, e] : f.entries) {
            if (e.folder && e.key == key) {
                return f.path + "/" + name;
            }
        }
    }
    return {};
}

// Called after the rename, so the item is looked up at its new name. If any of the three lookups
// fails, the move is not recorded.
void PowerJournal::moved(const std::string &host_from, const std::string &host_to) {
    struct stat item {};
    struct stat from {};
    struct stat to {};
    const auto folder = [](const std::string &p) { return std::filesystem::path(p).parent_path().string(); };
    if (tracking() && ::lstat(host_to.c_str(), &item) == 0 && ::stat(folder(host_from).c_str(), &from) == 0 &&
        ::stat(folder(host_to).c_str(), &to) == 0) {
        moves_.push_back(Move{Key{item.st_dev, item.st_ino}, S_ISDIR(item.st_mode),
                              std::filesystem::path(host_from).filename().string(),
                              std::filesystem::path(host_to).filename().string(), Key{from.st_dev, from.st_ino},
                              Key{to.st_dev, to.st_ino}});
    }
}

// The first pass clears every current name that doesn't match the snapshot by both name and inode.
// The second pass relinks from the attic the durable file names that are missing.
void PowerJournal::roll_back_folder(const FolderUndo &f) {
    std::map<std::string, Entry> now;
    if (!entries_of(f.path, &now)) {
        return;  // gone with a folder above it
    }
    std::error_code ec;
    for (const auto &[name, e] : now) {
        auto durable = f.entries.find(name);
        // Same name, same inode: the entry stays, and its data was rolled back with the files.
        if (durable != f.entries.end() && durable->second.key == e.key) {
            continue;
        }
        // A folder renamed since goes back to its durable name, whole, as a
        // journaled rename does; what took that name since goes.
        if (e.folder) {
            // For example, a folder renamed from a to b since: b is not in the snapshot,
            // durable_home finds a, whatever now holds a goes, and b moves back to a.
            const std::string home = durable_home(e.key);
            if (!home.empty()) {
                std::filesystem::remove_all(home, ec);
                if (::rename((f.path + "/" + name).c_str(), home.c_str()) == 0) {
                    continue;
                }
            }
        }
        // A name created since goes, with everything under it.
        std::filesystem::remove_all(f.path + "/" + name, ec);
    }
    for (const auto &[name, e] : f.entries) {
        auto it = now.find(name);
        // Folders are never relinked, so a removed folder stays gone.
        if (e.folder || (it != now.end() && it->second.key == e.key)) {
            continue;
        }
        ::link(attic_path(e.key).c_str(), (f.path + "/" + name).c_str());
    }
}

void PowerJournal::cut() {
    if (!tracking()) {
        return;
    }
    // Pages are written back first, then the truncation sets the exact durable size. This drops
    // appends and also restores a file shortened since.
    for (auto &[key, f] : files_) {
        for (const auto &[page, bytes] : f.pages) {
            const ssize_t n = ::pwrite(f.fd, bytes.data(), bytes.size(), page * kPage);
            (void)n;
        }
        const int rc = ::ftruncate(f.fd, f.durable_size);
        (void)rc;
        ::close(f.fd);
    }
    files_.clear();
    // Deeper folders first: a folder that its parent's roll-back removes is
    // then already done with.
    std::vector<const FolderUndo *> order;
    for (const auto &[key, f] : folders_) {
        order.push_back(&f);
    }
    // A longer path stands for a deeper folder.
    std::sort(order.begin(), order.end(),
              [](const FolderUndo *a, const FolderUndo *b) { return a->path.size() > b->path.size(); });
    for (const FolderUndo *f : order) {
        roll_back_folder(*f);
    }
    folders_.clear();
    moves_.clear();
    std::error_code ec;
    // The root is kept, so tracking goes on from the state now on disk.
    std::filesystem::remove_all(root_ + "/" + kAttic, ec);
}

}  // namespace meter::host
